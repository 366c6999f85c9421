#include "routes/backups/restore_apply.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "crypto/crypto.h"
#include "files/folder_walk.h"
#include "diagnostics/step_clock.h"
#include "error/api_error.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_snapshot.h"
#include "routes/backups/ledger_soundness.h"
#include "routes/backups/restore_search_index.h"
#include "routes/backups/restore_table_stage.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "state/book_company_integrity.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "state/derived_trust.h"
#include "state/file_descriptor.h"
#include "state/search_index.h"
#include "state/schema.h"
#include "state/startup_error.h"
#include "state/timestamps.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

// A kept set comes over from the backup when the backup holds each of its tables with the
// live columns.
struct KeptCopy {
    const DerivedTables* tables;
    std::vector<std::pair<std::string, std::string>> columns;  // table, its column list
};

// What a restore does with one table: copy the columns both sides share, or skip it.
struct RestorePlan {
    std::string_view table;
    std::set<std::string> columns;
    const char* skip_reason = nullptr;
};

namespace {

// Every table that belongs to the books, each after the tables it refers to; emptied in
// the reverse order. Everything else (companies, tokens, the schema's bookkeeping, the
// kept tables) keeps its live rows, except the stored answers, which are emptied.
constexpr std::array<std::string_view, 53> kRestoredTables = {
    "books",
    "book_preset_applications",
    "book_policies",
    "fiscal_years",
    "accounts",
    "dimensions",
    "dimension_values",
    "customers",
    "vendors",
    "tax_codes",
    "inventory_items",
    "items",
    "recurring_templates",
    "recurring_template_runs",
    "journal_entries",
    "journal_lines",
    "recognition_schedules",
    "recognition_schedule_lines",
    "inventory_adjustments",
    "employees",
    "payroll_runs",
    "payroll_run_components",
    "fixed_assets",
    "fixed_asset_depreciation_runs",
    "invoices",
    "bills",
    "purchase_receipts",
    "sales_receipts",
    "customer_refunds",
    "receipts",
    "expenses",
    "vendor_refunds",
    "payments",
    "receipt_applications",
    "payment_applications",
    "document_source_lines",
    "bank_statement_lines",
    "settlements",
    "bank_line_matches",
    "bank_reconciliations",
    "periods",
    "close_runs",
    "fx_remeasurement_runs",
    "tax_returns",
    "tax_posting_runs",
    "document_sequences",
    "attachments",
    "document_links",
    "approval_requests",
    "approval_events",
    "approval_grants",
    "approval_consumptions",
    "audit_log",
};

constexpr std::array<std::string_view, 10> kAppendOnlyTriggers = {
    "trg_audit_log_block_update",
    "trg_audit_log_block_delete",
    "trg_journal_entries_block_delete_finalized",
    "trg_journal_entries_block_update_finalized",
    "trg_journal_lines_block_update_finalized",
    "trg_journal_lines_block_delete_finalized",
    "trg_approval_events_block_update",
    "trg_approval_events_block_delete",
    "trg_approval_consumptions_block_update",
    "trg_approval_consumptions_block_delete",
};

template <typename Work>
void database_step(Work&& work) {
    try {
        work();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// A step that writes the backup's rows: a row the live tables' rules refuse is the backup's
// fault, not the service's.
template <typename Work>
void copy_step(Work&& work) {
    try {
        work();
    } catch (const db::DbError& e) {
        if ((e.code() & 0xff) == SQLITE_CONSTRAINT)
            throw ApiError::validation("backup_path", "INVALID_BACKUP",
                                       std::string("backup rows break the ledger's rules: ") + e.what());
        throw internal_db(e);
    }
}

std::string join_columns(const std::set<std::string>& columns) {
    std::string list;
    for (const std::string& column : columns) list += (list.empty() ? "" : ", ") + column;
    return list;
}

std::set<std::string> backup_table_names(db::Connection& conn) {
    std::set<std::string> names;
    database_step([&] {
        auto select = conn.prepare(std::string("SELECT name FROM ") + kRestoreSourceSchema +
                                   ".sqlite_master WHERE type = 'table'");
        while (select.step()) names.insert(select.column_text(0));
    });
    return names;
}

struct SetAsideObject {
    std::string name;
    std::string sql;
};

std::string restored_table_list() {
    std::string tables;
    for (std::string_view table : kRestoredTables) tables += (tables.empty() ? "'" : ", '") + std::string(table) + "'";
    return tables;
}

std::vector<std::string> kept_table_names() {
    std::vector<std::string> names;
    for (const DerivedTables* tables : kept_table_sets()) std::ranges::move(derived_table_names(*tables), std::back_inserter(names));
    return names;
}

// Drops the objects the query names (name, sql) and keeps their SQL to make them again.
std::vector<SetAsideObject> set_aside(db::Connection& conn, const char* kind, const std::string& query) {
    std::vector<SetAsideObject> objects;
    database_step([&] {
        auto select = conn.prepare(query);
        while (select.step()) objects.push_back({select.column_text(0), select.column_text(1)});
        for (const SetAsideObject& object : objects) conn.exec(std::string("DROP ") + kind + " main." + object.name);
    });
    return objects;
}

// Every index and trigger of the live schema, to be put back where the restore lost one: a
// kept table made afresh comes back without the indexes the schema adds on it at start.
std::vector<SetAsideObject> live_indexes_and_triggers(db::Connection& conn) {
    std::vector<SetAsideObject> objects;
    database_step([&] {
        auto select = conn.prepare(
            "SELECT name, sql FROM main.sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
            "ORDER BY rowid");
        while (select.step()) objects.push_back({select.column_text(0), select.column_text(1)});
    });
    return objects;
}

void restore_missing_schema_objects(db::Connection& conn, const std::vector<SetAsideObject>& objects) {
    auto exists = conn.prepare("SELECT 1 FROM main.sqlite_master WHERE name = ?1");
    for (const SetAsideObject& object : objects) {
        exists.reset();
        exists.bind_all(object.name);
        if (!exists.step()) conn.exec(object.sql);
    }
}

// The other triggers of the restored and the kept tables (the search index's and the kept
// tables' upkeep, the guards against a REPLACE) fire once per row; set aside, the emptying
// is a truncation and the copy writes only the tables and their indexes. What they would
// have kept is taken from the backup or made afresh in bulk after the copy.
std::vector<SetAsideObject> set_aside_row_triggers(db::Connection& conn) {
    std::string kept;
    for (const std::string& table : kept_table_names()) kept += ", '" + table + "'";
    return set_aside(conn, "TRIGGER",
                     "SELECT name, sql FROM main.sqlite_master WHERE type = 'trigger' AND sql IS NOT NULL "
                     "AND tbl_name IN (" + restored_table_list() + kept + ") ORDER BY rowid");
}

// The companies that restored books name and the live file lacks (a fresh installation, or
// one whose company was deleted since), taken from the backup as they were there, into a
// temporary table while the backup's schema is still untrusted. Added once the live triggers
// are back, so that they index them; what a backup lacks is made from the books afterwards.
class MissingCompanies {
public:
    MissingCompanies(db::Connection& conn, const std::set<std::string>& backup_tables) : conn_(conn) {
        if (!backup_tables.contains("companies")) return;
        std::set<std::string> shared;
        const std::set<std::string> backup = table_columns(conn, kRestoreSourceSchema, "companies");
        for (const std::string& column : table_columns(conn, "main", "companies"))
            if (backup.contains(column)) shared.insert(column);
        if (!shared.contains("id")) return;
        columns_ = join_columns(shared);
        database_step([&] {
            conn.exec("CREATE TEMP TABLE " + std::string(kTable) + " AS SELECT " + columns_ + " FROM " +
                      kRestoreSourceSchema + ".companies WHERE id IN (SELECT company_id FROM main.books) " +
                      "AND id NOT IN (SELECT id FROM main.companies)");
        });
    }
    // A row the live table refuses (a name missing) is left to the books' own details.
    void add() {
        if (columns_.empty()) return;
        database_step([&] {
            conn_.exec("INSERT OR IGNORE INTO main.companies (" + columns_ + ") SELECT " + columns_ + " FROM temp." +
                       kTable + "; DROP TABLE temp." + kTable);
        });
    }

private:
    static constexpr const char* kTable = "restore_missing_companies";
    db::Connection& conn_;
    std::string columns_;
};

std::vector<KeptCopy> plan_kept_copies(db::Connection& conn, const std::set<std::string>& backup_tables) {
    std::vector<KeptCopy> plans;
    for (const DerivedTables* tables : kept_table_sets()) {
        KeptCopy plan{tables, {}};
        const std::vector<std::string> names = derived_table_names(*tables);
        for (const std::string& table : names) {
            const std::set<std::string> columns = table_columns(conn, "main", table);
            if (columns.empty() || !backup_tables.contains(table) ||
                table_columns(conn, kRestoreSourceSchema, table) != columns)
                break;
            plan.columns.emplace_back(table, join_columns(columns));
        }
        if (plan.columns.size() != names.size()) plan.columns.clear();
        plans.push_back(std::move(plan));
    }
    return plans;
}

// The kept tables were kept from exactly the rows restored, so each set the backup holds in
// the live shape comes over as it is; readers leave all of them until the check that
// follows the restore has proved them against those rows (a start does the same). Answers
// the sets the backup lacks, holds in another shape or holds rows of that the live tables
// refuse, to be made afresh from the restored rows.
std::vector<const DerivedTables*> copy_kept_tables(db::Connection& conn, const std::vector<KeptCopy>& plans) {
    distrust_derived_tables(conn);
    std::vector<const DerivedTables*> to_rebuild;
    for (const KeptCopy& plan : plans) {
        if (plan.columns.empty()) {
            to_rebuild.push_back(plan.tables);
            continue;
        }
        database_step([&] { conn.exec("SAVEPOINT restore_kept_set"); });
        try {
            for (const auto& [table, columns] : plan.columns) {
                conn.exec("DELETE FROM main." + table);
                conn.exec("INSERT INTO main." + table + " (" + columns + ") SELECT " + columns + " FROM " +
                          kRestoreSourceSchema + "." + table);
            }
        } catch (const db::DbError& e) {
            spdlog::warn("a restore makes kept tables afresh instead of taking the backup's: {}", e.what());
            database_step([&] { conn.exec("ROLLBACK TO restore_kept_set"); });
            to_rebuild.push_back(plan.tables);
        }
        database_step([&] { conn.exec("RELEASE restore_kept_set"); });
    }
    return to_rebuild;
}

// The non-unique indexes of the restored tables: kept up row by row, most of them in an
// order other than the rows', they make a large copy write all over the file; made again
// after the copy, each is built from one sorted pass. The unique ones stay, so that each
// row is still refused as it comes if it repeats a key.
std::vector<SetAsideObject> set_aside_plain_indexes(db::Connection& conn) {
    return set_aside(conn, "INDEX",
                     "SELECT m.name, m.sql FROM main.sqlite_master AS m WHERE m.type = 'index' AND m.sql IS NOT NULL "
                     "AND m.tbl_name IN (" + restored_table_list() + ") AND NOT EXISTS (SELECT 1 FROM "
                     "pragma_index_list(m.tbl_name, 'main') AS l WHERE l.name = m.name AND l.\"unique\") "
                     "ORDER BY m.rowid");
}

// A restore's log grows by about the backup's size before its commit syncs it: its pages
// are handed to the disk while it grows, beside the copy, so that the commit waits only for
// the last of them. Without the log's file it does nothing.
class LogWriteback {
public:
    explicit LogWriteback(db::Connection& conn) : log_(open_log(conn)) {
        if (!log_.valid()) return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            spdlog::warn("a restore writes its log at the commit only: {}", e.what());
        }
    }
    ~LogWriteback() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        stop_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    LogWriteback(const LogWriteback&) = delete;
    LogWriteback& operator=(const LogWriteback&) = delete;

private:
    static int open_log(db::Connection& conn) {
        const char* file = sqlite3_db_filename(conn.raw(), "main");
        const char* log = file && *file ? sqlite3_filename_wal(file) : nullptr;
        return log ? ::open(log, O_RDONLY | O_CLOEXEC) : -1;
    }
    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopped_; })) {
            lock.unlock();
            // Starts the writing of what is not on its way yet, without waiting for it.
            ::sync_file_range(log_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            lock.lock();
        }
    }

    FileDescriptor log_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace

std::span<const std::string_view> restored_book_tables() { return kRestoredTables; }

std::set<std::string> table_columns(db::Connection& conn, const std::string& schema, const std::string& table) {
    std::set<std::string> columns;
    database_step([&] {
        auto info = conn.prepare("PRAGMA " + schema + ".table_info(" + table + ")");
        while (info.step()) columns.insert(info.column_text(1));
    });
    return columns;
}

void enable_audit_log_append_only_triggers(db::Connection& conn) {
    static const std::string script = [] {
        // Each trigger as the schema script writes it, through the END of its body.
        const std::string_view schema = schema_script();
        std::string text;
        for (std::string_view trigger : kAppendOnlyTriggers) {
            const std::string head = "\nCREATE TRIGGER IF NOT EXISTS " + std::string(trigger) + "\n";
            const std::size_t start = schema.find(head);
            const std::size_t end = start == std::string_view::npos ? start : schema.find("\nEND;", start);
            if (end == std::string_view::npos) throw std::logic_error("schema script lacks trigger " + std::string(trigger));
            text += std::string(schema.substr(start + 1, end + 5 - start)) + "\n";
        }
        return text;
    }();
    database_step([&] { conn.exec(script); });
}

struct BackupRestore::Work {
    db::Connection& conn;
    StepClock clock;
    std::vector<RestorePlan> plans;
    std::vector<KeptCopy> kept_copies;
    std::unique_ptr<RestoreTableStage> stage;
    std::unique_ptr<RestoreSearchBuild> search_build;
    std::set<std::string> backup_tables;
};

BackupRestore::BackupRestore(db::Connection& conn, const fs::path& backup_database)
    : work_(std::make_unique<Work>(Work{conn, {}, {}, {}, nullptr, nullptr, {}})) {
    // Immutable: no journal of the backup's is rolled back and nothing is created beside
    // it. The backup's schema stays untrusted for as long as anything reads it; the copy
    // reads only its plain stored columns (table_info lists no generated ones), so none of
    // its expressions run. The live schema is trusted again only after the last read, for
    // the live search triggers, which write a full-text table that SQLite refuses to an
    // untrusted schema.
    database_step([&] { conn.exec("PRAGMA trusted_schema = OFF"); });
    try {
        auto attach = conn.prepare(std::string("ATTACH DATABASE ?1 AS ") + kRestoreSourceSchema);
        attach.bind(1, backup_database_uri(backup_database));
        attach.run();
    } catch (const db::DbError& e) {
        throw ApiError::validation("backup_path", "INVALID_BACKUP",
                                   std::string("failed to attach backup database: ") + e.what());
    }

    // Before anything else is made from it: a backup the ledger would refuse is refused whole.
    if (auto problem = backup_soundness_problem(conn, kRestoreSourceSchema))
        throw ApiError::validation("backup_path", "INVALID_BACKUP", *problem);

    work_->backup_tables = backup_table_names(conn);
    const std::set<std::string>& backup_tables = work_->backup_tables;
    for (std::string_view table : kRestoredTables) {
        RestorePlan plan{table, {}, nullptr};
        if (!backup_tables.contains(std::string(table))) {
            plan.skip_reason = "missing in backup";
        } else {
            const std::set<std::string> live = table_columns(conn, "main", std::string(table));
            const std::set<std::string> backup = table_columns(conn, kRestoreSourceSchema, std::string(table));
            for (const std::string& column : live)
                if (backup.contains(column)) plan.columns.insert(column);
            if (plan.columns.empty()) plan.skip_reason = "no compatible columns";
        }
        work_->plans.push_back(std::move(plan));
    }
    work_->kept_copies = plan_kept_copies(conn, backup_tables);
    // Both read only the backup, so they run beside the guard snapshot, the emptying and
    // each other.
    std::vector<StagedTableCopy> staged;
    for (const RestorePlan& plan : work_->plans)
        if (!plan.skip_reason) staged.push_back({std::string(plan.table), join_columns(plan.columns)});
    database_step([&] { work_->stage = RestoreTableStage::start(conn, backup_database, staged); });
    work_->search_build = RestoreSearchBuild::start(conn, backup_database);
    work_->clock.lap("schema");
}

BackupRestore::~BackupRestore() = default;

json BackupRestore::apply() {
    db::Connection& conn = work_->conn;
    StepClock& clock = work_->clock;
    const std::vector<RestorePlan>& plans = work_->plans;
    const std::unique_ptr<RestoreTableStage>& stage = work_->stage;
    const std::unique_ptr<RestoreSearchBuild>& search_build = work_->search_build;
    clock.skip();
    const LogWriteback log_writeback(conn);
    const std::vector<SetAsideObject> live_schema = live_indexes_and_triggers(conn);

    std::string drop_append_only;
    for (std::string_view trigger : kAppendOnlyTriggers) drop_append_only += "DROP TRIGGER IF EXISTS main." + std::string(trigger) + ";\n";
    database_step([&] { conn.exec(drop_append_only); });
    try {
        drop_book_company_integrity_triggers(conn);
    } catch (const StartupError& e) {
        throw ApiError::internal(e.message());
    }
    const std::vector<SetAsideObject> row_triggers = set_aside_row_triggers(conn);

    database_step([&] {
        for (auto table = kRestoredTables.rbegin(); table != kRestoredTables.rend(); ++table)
            conn.exec("DELETE FROM main." + std::string(*table));
        conn.exec("DELETE FROM main.idempotency_keys");
    });
    // Dropped once the tables are empty, when there is little of them to free. The staged
    // tables come with their indexes.
    std::vector<SetAsideObject> plain_indexes;
    if (!stage) plain_indexes = set_aside_plain_indexes(conn);
    clock.lap("emptying");

    // The kept tables and the search index's rows and data are taken while a table is
    // still being staged.
    if (search_build) database_step([&] { search_build->prepare(conn); });
    std::optional<std::vector<const DerivedTables*>> kept_to_rebuild;
    std::map<std::string, int64_t> staged_rows;
    if (stage)
        copy_step([&] {
            staged_rows = stage->take_all(conn, [&] {
                if (!kept_to_rebuild) kept_to_rebuild = copy_kept_tables(conn, work_->kept_copies);
                if (search_build && !search_build->ready()) return false;
                if (search_build) search_build->take(conn);
                return true;
            });
        });
    json restored = json::array();
    json skipped = json::array();
    for (const RestorePlan& plan : plans) {
        const std::string table(plan.table);
        if (plan.skip_reason) {
            skipped.push_back({{"reason", plan.skip_reason}, {"table", table}});
            continue;
        }
        int64_t rows = 0;
        if (stage) {
            rows = staged_rows.at(table);
        } else {
            const std::string columns = join_columns(plan.columns);
            copy_step([&] {
                conn.exec("INSERT INTO main." + table + " (" + columns + ") SELECT " + columns + " FROM " +
                          kRestoreSourceSchema + "." + table);
                rows = sqlite3_changes64(conn.raw());
            });
        }
        restored.push_back({{"rows", rows}, {"table", table}});
    }
    clock.lap(stage ? "copy (staged beside)" : "copy");

    database_step([&] {
        for (const SetAsideObject& index : plain_indexes) conn.exec(index.sql);
    });
    clock.lap("indexes");
    if (!kept_to_rebuild) kept_to_rebuild = copy_kept_tables(conn, work_->kept_copies);
    clock.lap("kept tables");
    MissingCompanies missing_companies(conn, work_->backup_tables);
    database_step([&] {
        conn.exec("PRAGMA trusted_schema = ON");
        for (const SetAsideObject& trigger : row_triggers) conn.exec(trigger.sql);
    });
    missing_companies.add();

    std::string now;
    try {
        now = now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
    try {
        reconcile_book_company_integrity(conn, now);
    } catch (const StartupError& e) {
        throw ApiError::internal(e.message());
    }
    enable_audit_log_append_only_triggers(conn);
    clock.lap("triggers");

    // What the set-aside triggers would have kept and the backup did not bring is made afresh
    // in bulk, in the transaction, so that it commits with the rows.
    database_step([&] {
        bool built_beside = false;
        if (search_build)
            built_beside = search_build->finish(conn, now);
        else
            rebuild_global_search_index(conn, now);
        clock.lap(built_beside ? "search index (built beside)" : "search index");
        for (const DerivedTables* tables : *kept_to_rebuild) conn.exec(tables->rebuild_script);
        if (!kept_to_rebuild->empty()) clock.lap("kept tables made afresh");
        restore_missing_schema_objects(conn, live_schema);
    });
    spdlog::info("restore steps: {}", clock.text());
    return {{"restored_tables", std::move(restored)}, {"skipped_tables", std::move(skipped)}};
}

}  // namespace corvane
