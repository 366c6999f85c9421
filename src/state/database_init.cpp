#include "state/database_init.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "files/durable_file.h"
#include "state/account_day_balances.h"
#include "state/cash_flow_totals.h"
#include "state/ledger_day_counts.h"
#include "state/dimension_day_totals.h"
#include "state/link_set_day_totals.h"
#include "state/book_company_integrity.h"
#include "state/bootstrap_token.h"
#include "resources/resources.h"
#include "state/cash_list_orders.h"
#include "state/journal_resource_list_counts.h"
#include "state/journal_resource_list_orders.h"
#include "state/clean_stop.h"
#include "state/kept_day_digests.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "state/derived_trust.h"
#include "state/document_search_texts.h"
#include "state/tax_usage_days.h"
#include "state/entry_list_order.h"
#include "state/entry_search_texts.h"
#include "state/file_descriptor.h"
#include "state/list_row_counts.h"
#include "state/migrations.h"
#include "state/runtime_dirs.h"
#include "state/schema.h"
#include "state/search_index.h"
#include "state/startup_error.h"
#include "state/timestamps.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr int kIdempotencyRetentionDays = 30;

std::string clock_now() {
    try {
        return now_rfc3339();
    } catch (const ClockError& e) {
        throw StartupError(e.what());
    }
}

bool holds_application_data(db::Connection& conn) {
    try {
        return conn.query_int64(R"(
            SELECT EXISTS (
                SELECT 1 FROM sqlite_master
                WHERE type = 'table'
                  AND name NOT LIKE 'sqlite_%'
                  AND name NOT IN ('schema_metadata', 'schema_migrations'))
        )").value_or(0) == 1;
    } catch (const std::exception& e) {
        throw StartupError("failed to inspect application schema", e);
    }
}

// Copies the database file into migration-backups and returns the copy's path. Everything
// in that folder goes through its descriptor; SQLite writes the copy by a path through it.
std::string take_migration_guard_backup(db::Connection& conn, const std::string& db_path, int64_t from_version,
                                        RuntimeFolders* folders) {
    run_step("failed to checkpoint database before migration", [&] {
        auto checkpoint = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        checkpoint.step();
        // A busy checkpoint leaves committed pages in the log, which a copy of the main
        // file alone would miss.
        if (checkpoint.column_int64(0) != 0) {
            throw std::runtime_error("the write-ahead log could not be fully checkpointed (database busy)");
        }
    });

    const fs::path folder_path = resolve_migration_backup_dir_for(db_path);
    HeldFolder folder;
    try {
        folder = folders ? folders->hold(RuntimeFolder::migration_backups) : HeldFolder::open_path(folder_path, true);
    } catch (const ApiError& e) {
        throw StartupError("failed to create migration backup directory " + folder_path.string(), e.message());
    }
    if (!folder.valid())
        throw StartupError("failed to create migration backup directory " + folder_path.string(), std::strerror(errno));

    std::string time = clock_now();
    std::replace(time.begin(), time.end(), ':', '-');
    std::string id = crypto::uuid_v4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    const std::string name = "corvane-schema-v" + std::to_string(from_version) + "-to-v" +
                             std::to_string(kCurrentSchemaVersion) + "-" + time + "-" + id + ".db";
    const fs::path destination = folder.path() / name;
    auto failure = [&](const std::string& cause) {
        return StartupError("failed to create migration guard backup at " + destination.string(), cause);
    };

    struct stat status {};
    if (::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) throw failure("the file already exists");
    if (errno != ENOENT) throw failure(std::strerror(errno));
    try {
        db::copy_database_into(conn, folder.path_through(name));
    } catch (const db::DbError& e) {
        throw failure(e.what());
    }
    // The copy is written without syncs; the migration that relies on it must not outlive it.
    FileDescriptor copy(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy.valid() || !sync_file_and_folder(copy.get(), folder.fd())) throw failure(std::strerror(errno));
    return destination.string();
}

// Switches foreign-key enforcement off and legacy renames on for the life of the object,
// when a table rebuild is due. Both pragmas are ignored inside a transaction, so this must
// be in place before BEGIN.
class RebuildPragmas {
public:
    RebuildPragmas(db::Connection& conn, bool active) : conn_(conn), active_(active) {
        if (!active_) return;
        foreign_keys_ = conn_.query_int64("PRAGMA foreign_keys").value_or(1);
        legacy_alter_table_ = conn_.query_int64("PRAGMA legacy_alter_table").value_or(0);
        conn_.exec("PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON;");
    }
    ~RebuildPragmas() {
        if (!active_) return;
        try {
            conn_.exec("PRAGMA foreign_keys = " + std::to_string(foreign_keys_) +
                       "; PRAGMA legacy_alter_table = " + std::to_string(legacy_alter_table_) + ";");
        } catch (...) {
            // A connection that cannot take a pragma is beyond repair here; the start fails anyway.
        }
    }
    RebuildPragmas(const RebuildPragmas&) = delete;
    RebuildPragmas& operator=(const RebuildPragmas&) = delete;

private:
    db::Connection& conn_;
    bool active_;
    int64_t foreign_keys_ = 1;
    int64_t legacy_alter_table_ = 0;
};

// With enforcement off for a rebuild, nothing else stops a dangling reference from being
// committed, so the whole file is checked before COMMIT.
void ensure_no_foreign_key_violations(db::Connection& conn) {
    run_step("foreign key check failed after table rebuild", [&] {
        auto check = conn.prepare("PRAGMA foreign_key_check");
        if (check.step()) {
            throw std::runtime_error("row " + std::to_string(check.column_int64(1)) + " of " + check.column_text(0) +
                                     " references a missing row of " + check.column_text(2));
        }
    });
}

void record_schema_migration(db::Connection& conn, int64_t from_version, const std::string& applied_at,
                             const std::optional<std::string>& backup_path) {
    run_step("failed to record schema migration", [&] {
        auto stmt = conn.prepare(R"(
            INSERT OR REPLACE INTO schema_migrations (version, name, from_version, applied_at, backup_path, notes)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6))");
        stmt.bind_all(kCurrentSchemaVersion, kSchemaMigrationName, from_version, applied_at, backup_path,
                      "Applied schema bootstrap and guarded additive migrations to version " +
                          std::to_string(kCurrentSchemaVersion));
        stmt.run();
    });
}

void run_migration_steps(db::Connection& conn, int64_t from_version, const std::string& applied_at,
                         const std::optional<std::string>& backup_path, bool rebuild_due) {
    run_step("failed to initialize schema", [&] { conn.exec(schema_script()); });
    apply_guarded_migration_steps(conn);
    reconcile_book_company_integrity(conn, applied_at);
    install_global_search_index_schema(conn);
    rebuild_global_search_index(conn, applied_at);
    upsert_schema_version(conn, applied_at);
    record_schema_migration(conn, from_version, applied_at, backup_path);
    if (rebuild_due) ensure_no_foreign_key_violations(conn);
}

void apply_schema_migration(db::Connection& conn, int64_t from_version, const std::optional<std::string>& backup_path) {
    std::string applied_at = clock_now();
    try {
        bool rebuild_due = recurring_template_run_rebuild_due(conn) || book_report_export_language_rebuild_due(conn);
        RebuildPragmas pragmas(conn, rebuild_due);

        run_step("failed to begin schema migration transaction", [&] { conn.exec("BEGIN IMMEDIATE;"); });
        try {
            run_migration_steps(conn, from_version, applied_at, backup_path, rebuild_due);
            run_step("failed to commit schema migration transaction", [&] { conn.exec("COMMIT;"); });
        } catch (...) {
            // A failed COMMIT can leave the transaction open as well; either way nothing
            // of the migration may remain.
            if (conn.in_transaction()) {
                try {
                    conn.exec("ROLLBACK;");
                } catch (...) {
                }
            }
            throw;
        }
    } catch (const std::exception& e) {
        std::string message = "database migration to schema version " + std::to_string(kCurrentSchemaVersion) +
                              " failed; " +
                              (backup_path ? "restore from " + *backup_path : "no migration guard backup was required");
        throw StartupError(message, e);
    }
}

void prune_idempotency_keys_on_startup(db::Connection& conn) {
    std::string cutoff;
    try {
        cutoff = rfc3339_days_ago(kIdempotencyRetentionDays);
    } catch (const ClockError& e) {
        throw StartupError(e.what());
    }
    // Without the index the delete reads every stored answer, and start-up grows with them.
    ensure_idempotency_created_at_index(conn);
    int64_t pruned = prune_expired_idempotency_keys(conn, cutoff);
    if (pruned != 0) spdlog::info("pruned {} expired idempotency cache rows on startup", pruned);
}

// Every index the service relies on, whatever wrote the file last: the schema script's,
// those of the migration steps, and the lists' and reports' own.
void ensure_every_index(db::Connection& conn) {
    run_step("failed to create the indexes", [&] {
        ensure_indexes(conn, schema_script());
        ensure_indexes(conn, migration_index_script());
        ensure_indexes(conn, company_index_script());
        ensure_indexes(conn, resources::text("schema/search_index.sql"));
    });
    ensure_entry_list_order_indexes(conn);
    ensure_cash_list_order_indexes(conn);
    ensure_journal_resource_list_order_indexes(conn);
    ensure_report_indexes(conn);
    ensure_open_work_indexes(conn);
    ensure_idempotency_created_at_index(conn);
}

}  // namespace

void initialize_database(db::Pool& pool, const std::string& db_path, bool existed, RuntimeFolders* folders) {
    db::PooledConnection conn;
    try {
        conn = pool.checkout();
    } catch (const db::PoolError& e) {
        throw StartupError("failed to acquire SQLite connection", e.cause());
    }

    int64_t current = detect_schema_version(*conn);
    // Before anything of ours writes: the record of a clean stop is taken by any write.
    bool carried_over = false;
    run_step("failed to take away the record of the last stop", [&] { carried_over = take_clean_stop(*conn); });
    std::optional<std::string> backup_path;
    if (existed && current < kCurrentSchemaVersion && holds_application_data(*conn)) {
        backup_path = take_migration_guard_backup(*conn, db_path, current, folders);
    }
    if (current < kCurrentSchemaVersion) apply_schema_migration(*conn, current, backup_path);
    loosen_journal_line_functional_check(*conn);
    ensure_global_search_full_text(*conn);
    // Kept tables are trusted again once built afresh here or checked after the start.
    distrust_derived_tables(*conn);
    ensure_account_day_balances(*conn);
    ensure_cash_flow_totals(*conn);
    ensure_ledger_day_counts(*conn);
    ensure_dimension_day_totals(*conn);
    ensure_link_set_day_totals(*conn);
    ensure_list_row_counts(*conn);
    ensure_entry_search_texts(*conn);
    ensure_document_search_texts(*conn);
    ensure_tax_usage_days(*conn);
    ensure_journal_resource_list_counts(*conn);
    run_step("failed to create the table of the kept tables' digests", [&] { ensure_kept_day_digests(*conn); });
    if (carried_over)
        for (const DerivedTableCheck& check : derived_table_checks())
            if (!derived_table_awaits_fill(*conn, check.table)) trust_derived_table(*conn, check.table);
    ensure_every_index(*conn);

    seed_bootstrap_token(*conn);
    prune_idempotency_keys_on_startup(*conn);
}

}  // namespace corvane
