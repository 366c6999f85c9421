// The administration console: service settings, storage status, database maintenance,
// the retention policy and the cleanup routes.
#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "error/api_error.h"
#include "routes/admin_console/admin_write_frame.h"
#include "routes/admin_console/cleanup_service.h"
#include "routes/admin_console/leftover_sweep.h"
#include "routes/admin_console/storage_status.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_settings.h"
#include "routes/discovery/discovery_manifest.h"
#include "routes/handlers.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/derived_table_check.h"
#include "state/runtime_dirs.h"
#include "state/schema.h"
#include "state/search_index.h"
#include "state/startup_error.h"
#include "state/timestamps.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kService = "corvane-core";
constexpr const char* kMode = "local-desktop-service";
// 16 MiB (16 * 1024 * 1024). It is both the figure the settings report and the limit maintenance
// sets when the request names none.
constexpr int64_t kJournalSizeLimitBytes = 16777216;

// Joins the causes in order, so "cannot open" and "disk I/O error" become "cannot open: disk I/O
// error". The separator depends on the text gathered so far, so none leads the result. An error
// without causes falls back to its own message, which keeps the answer from ending in a bare
// colon.
std::string causes_of(const StartupError& e) {
    std::string text;
    for (const std::string& cause : e.causes()) text += (text.empty() ? "" : ": ") + cause;
    return text.empty() ? e.message() : text;
}

// No record gives JSON null in place of the whole object. For a record that exists, all six keys
// are present and only `backup_path` and `notes` can be null, so a reader can tell "no migration"
// from "a migration without a backup".
json migration_to_json(const std::optional<SchemaMigrationRecord>& record) {
    if (!record) return nullptr;
    return json{{"applied_at", record->applied_at},
                {"backup_path", record->backup_path ? json(visible_path(*record->backup_path)) : json(nullptr)},
                {"from_version", record->from_version},
                {"name", record->name},
                {"notes", record->notes ? json(*record->notes) : json(nullptr)},
                {"version", record->version}};
}

// A missing rebuild time is written as null rather than dropped, so the key set stays the same
// whether or not the index has been rebuilt.
json search_index_to_json(const SearchIndexStatus& status) {
    return json{{"document_count", status.document_count},
                {"indexed_resources", status.indexed_resources},
                {"last_rebuilt_at", status.last_rebuilt_at ? json(*status.last_rebuilt_at) : json(nullptr)},
                {"provider", status.provider}};
}

// A JSON boolean, else the default: other types are not an error here.
bool boolean_option(const json& payload, const char* key, bool fallback) {
    // A payload of `{"checkpoint_truncate": "no"}` still truncates, because the string is not a
    // boolean and the caller's default there is true. Turning an option off takes a literal
    // `false`.
    if (!payload.is_object()) return fallback;
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The kept tables are compared with their sources as well: maintenance is where a file
// changed behind the service's back is put right without a restart. The frame holds the
// writer lock already, so the check's batches need no other.
void check_kept_tables(db::Connection& conn) {
    WriterLock held_by_frame;
    const std::vector<DerivedTableRepair> repairs = check_derived_tables(conn, held_by_frame);
    // A rebuild shows up in the log alone: nothing is returned, so the maintenance answer does not
    // mention it.
    if (derived_tables_rebuilt(repairs))
        spdlog::warn("database maintenance: {}", derived_table_repair_line(repairs));
}

// The part shared by the categories an operator has to confirm, hence the fixed
// `requires_confirmation`. Callers add where the data lives afterwards: `storage` for files,
// `tables` for rows.
json retention_item(const char* category, int64_t days, const char* reason) {
    return json{{"category", category}, {"reason", reason}, {"requires_confirmation", true}, {"retention_days", days}};
}

}  // namespace

// GET /api/settings
HttpResponse api_settings(Request& req) {
    // The admin scope is checked before anything is read, so a caller without it learns no paths
    // or versions, not even through an error text.
    const fs::path db_path = req.app().db_path;
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::admin);

    // Declared outside the try blocks because each read has its own handler: the prefix of the
    // error tells which of the reads failed. The first two fail with StartupError, the index
    // status with DbError, so the handlers are not interchangeable.
    int64_t schema_version = 0;
    std::optional<SchemaMigrationRecord> migration;
    SearchIndexStatus index;
    try {
        schema_version = detect_schema_version(*conn);
    } catch (const StartupError& e) {
        throw ApiError::internal("failed to read schema version: " + causes_of(e));
    }
    try {
        migration = load_latest_schema_migration(*conn);
    } catch (const StartupError& e) {
        throw ApiError::internal("failed to read schema migration: " + causes_of(e));
    }
    try {
        index = load_search_index_status(*conn);
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to read search index status: ") + e.what());
    }
    const BackupSettingsStateFile settings = load_backup_settings_state_file(db_path);
    const fs::path effective_backup_dir = resolve_manual_backup_directory(db_path, std::nullopt);
    // One clock reading, taken here and handed to the backup settings payload.
    const int64_t now = unix_seconds_now();
    fs::path runtime_root;
    // Resolving the root can fail too. It is done before the answer is built, so a failure becomes
    // an internal error with its causes.
    try {
        runtime_root = companion_root_for(db_path);
    } catch (const StartupError& e) {
        throw ApiError::internal("failed to resolve runtime root: " + causes_of(e));
    }

    // A database path without a parent, such as `books.db`, reports "." as its data directory
    // instead of an empty string. The `sqlite_maintenance` figures are constants of this service,
    // not values read back from the connection.
    return json_body_response(
        200, json{{"authentication", auth_manifest()},
                  {"backup_directory", visible_path(backup_directory(db_path))},
                  {"backup_settings", backup_settings_payload(settings, effective_backup_dir, now)},
                  {"data_directory", visible_path(db_path.has_parent_path() ? db_path.parent_path() : fs::path("."))},
                  {"db_path", visible_path(db_path)},
                  {"desktop_shell", "desktop-app"},
                  {"evidence_directory", visible_path(evidence_directory(db_path))},
                  {"latest_schema_migration", migration_to_json(migration)},
                  {"migration_backup_directory", visible_path(migration_backup_directory(db_path))},
                  {"mode", kMode},
                  {"runtime_root", visible_path(runtime_root)},
                  {"schema_version", schema_version},
                  {"search_index", search_index_to_json(index)},
                  {"service", kService},
                  {"sqlite_maintenance",
                   {{"journal_size_limit_bytes", kJournalSizeLimitBytes}, {"wal_autocheckpoint_pages", 1000}}},
                  {"target_schema_version", kCurrentSchemaVersion},
                  {"write_mode", "single-writer-lock"}});
}

// GET /api/admin/storage
HttpResponse app_storage_status(Request& req) {
    // The same pooled connection serves the scope check and the measurement. Unlike the
    // maintenance route, this one takes no writer lock and no idempotency key.
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::admin);
    return json_body_response(200, app_storage_status_payload(*conn, req.app().db_path));
}

namespace {

// A TRUNCATE checkpoint loses at once to one already running (the pool's own, behind the
// writers), without its busy wait: tried again a little apart, it finds a gap long before
// the answer could matter. One that never does is a failure, not an "ok" over a full log.
void truncate_write_ahead_log(db::Connection& conn, const fs::path& db_path) {
    // Fifty tries with 20 ms between them make 49 pauses, so the waiting adds up to 980 ms at
    // least, plus the checkpoints themselves. The caller holds the writer lock all that time, so a
    // larger value delays the other writers.
    constexpr int kTries = 50;
    // SQLite names the log by appending to the whole file name: `books.db` has `books.db-wal`.
    // Replacing the extension would look at the wrong file.
    const fs::path log(db_path.native() + "-wal");
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        // Starts as busy, so a checkpoint that returns no row counts as a failed try and not as a
        // success.
        int64_t busy = 1;
        {
            auto checkpoint = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
            if (checkpoint.step()) busy = checkpoint.column_int64(0);
        }
        std::error_code error;
        // The overload with an error code does not throw. A log that does not exist sets `error`,
        // and the test below takes that as nothing left to truncate.
        const std::uintmax_t length = fs::file_size(log, error);
        // Both halves are needed: the flag alone does not show that the file shrank, and an empty
        // file alone does not show that this checkpoint got through. With busy 0 and a length of
        // 4096 the loop goes round again.
        if (busy == 0 && (error || length == 0)) return;
        // No pause after the last try, since nothing would follow it but the error.
        if (attempt < kTries) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw ApiError::internal("database error: the write-ahead log could not be truncated: database is busy");
}

}  // namespace

// POST /api/admin/database:maintain
HttpResponse maintain_database(Request& req) {
    // SQLite refuses VACUUM inside a transaction, so this work needs the frame that runs in
    // autocommit mode. A later step that fails does not undo the earlier ones.
    return admin_idempotent_write(req, "POST /api/admin/database:maintain", Scope::admin, {RuntimeFolder::data}, [&](db::Connection& conn) {
        // The frame checks the scope only when it replays a stored answer, so fresh work has to do
        // it first. Moving this down would let an unauthorised caller start maintenance.
        ensure_scope(conn, req.headers, Scope::admin);
        const json& payload = request_payload(req);
        // With an empty object as payload the checkpoint and the optimizer run and VACUUM does
        // not: the costly full rebuild has to be asked for.
        const bool vacuum = boolean_option(payload, "vacuum", false);
        const bool checkpoint_truncate = boolean_option(payload, "checkpoint_truncate", true);
        const bool optimize = boolean_option(payload, "optimize", true);
        // `cleanup_days` serves here as a reader of integers that are not days: a page count and a
        // byte limit. The default of 0 pages means no incremental vacuum.
        const int64_t incremental_vacuum_pages = cleanup_days(payload, "incremental_vacuum_pages", 0);
        const int64_t journal_size_limit = cleanup_days(payload, "journal_size_limit_bytes", kJournalSizeLimitBytes);
        const fs::path db_path = req.app().db_path;

        // Measured before the first operation, so the difference between `before` and `after`
        // covers the whole run.
        json before = sqlite_storage_stats(conn, db_path);
        // A VACUUM refuses to run while a statement of its connection is mid-step.
        conn.reset_statements();
        // A log that cannot be truncated throws here and ends the request before the later steps.
        // Since the frame stores no answer for failed work, the same key can be sent again.
        if (checkpoint_truncate) truncate_write_ahead_log(conn, db_path);
        conn.exec("PRAGMA journal_size_limit = " + std::to_string(journal_size_limit) + ";");
        // VACUUM rebuilds the file without free pages, which leaves nothing for the incremental
        // form to release. A request with `vacuum` true and 500 pages therefore runs VACUUM alone.
        if (vacuum)
            conn.exec("VACUUM;");
        else if (incremental_vacuum_pages > 0)
            conn.exec("PRAGMA incremental_vacuum(" + std::to_string(incremental_vacuum_pages) + ");");
        if (optimize) {
            // The optimizer reads, then analyses within the same statement: that late write
            // gets no busy wait and fails on any commit since the read, so the write lock is
            // taken first, waiting as every other write does.
            db::Transaction tx(conn);
            conn.exec("PRAGMA optimize;");
            tx.commit();
        }
        // Comes before the second measurement, so that whatever a rebuild adds or frees is counted
        // in `after`.
        check_kept_tables(conn);
        json after = sqlite_storage_stats(conn, db_path);

        // `operations` echoes the options as they were read, defaults included, not a list of what
        // ran: with VACUUM chosen, a page count still appears although the incremental step was
        // skipped.
        return Ok(json{{"after", std::move(after)},
                       {"before", std::move(before)},
                       {"executed_at", now_rfc3339()},
                       {"ok", true},
                       {"operations",
                        {{"checkpoint_truncate", checkpoint_truncate},
                         {"incremental_vacuum_pages", incremental_vacuum_pages},
                         {"journal_size_limit_bytes", journal_size_limit},
                         {"optimize", optimize},
                         {"vacuum", vacuum}}}});
    });
}

// GET /api/retention
HttpResponse api_retention(Request& req) {
    {
        // The block holds the connection for the scope check alone. The rest of the answer is
        // built from constants and paths, so there is no reason to keep a pooled connection from
        // other requests.
        db::PooledConnection conn = req.app().connection();
        ensure_scope(*conn, req.headers, Scope::admin);
    }
    const fs::path db_path = req.app().db_path;
    // The reason texts and day counts only describe the policy; nothing is deleted or counted in
    // this route.
    json backup_files = retention_item("backup_files", kBackupRetentionDays,
                                       "Backup snapshots are redundant copies and should be reviewed before deletion.");
    backup_files["storage"] = visible_path(backup_directory(db_path));
    json migration_files =
        retention_item("migration_backup_files", kMigrationBackupRetentionDays,
                       "Migration guard backups can be rotated after an operator confirms newer verified backups exist.");
    migration_files["storage"] = visible_path(migration_backup_directory(db_path));
    // These three tables also appear under `core_ledger` below. That is no contradiction: the
    // category concerns unposted drafts in them, while posted records are never cleaned up
    // automatically. What decides is the state of the row, not its table.
    json drafts = retention_item(
        "draft_entries", kDraftRetentionDays,
        "Unposted drafts are not part of the final books but should not be purged without an explicit operator action.");
    drafts["tables"] = json::array({"journal_entries", "journal_lines", "document_links"});
    json attachments = retention_item("orphan_attachment_metadata", kOrphanAttachmentRetentionDays,
                                      "Only inactive, unlinked attachment metadata is eligible for purge after operator review.");
    attachments["tables"] = json::array({"attachments"});

    // Three groups, by who may delete: `auto_cleanup` runs without asking,
    // `user_confirmed_cleanup` needs an operator, and `never_auto_cleanup` lists the accounting
    // tables. A new table that holds formal records belongs in the last list, which is written by
    // hand.
    return json_body_response(
        200,
        json{{"auto_cleanup", json::array({json{{"category", "idempotency_keys"},
                                                {"enabled", true},
                                                {"reason", "Request replay cache is operational metadata, not a formal "
                                                           "accounting record."},
                                                {"retention_days", kIdempotencyRetentionDays},
                                                {"table", "idempotency_keys"}}})},
             {"file_cleanup_workflow",
              {{"confirm_delete", "/api/admin/cleanup-files"},
               {"preview", "/api/admin/cleanup:preview"},
               {"rule", "Only file paths returned by the latest cleanup preview and explicitly resubmitted by the "
                        "operator are eligible for deletion."}}},
             {"mode", kMode},
             {"never_auto_cleanup",
              json::array({json{{"category", "core_ledger"},
                                {"reason", "Posted ledger, subledger, reconciliation, close, FX, tax, and evidence link "
                                           "records support the books and reports."},
                                {"tables", json::array({"books", "book_policies", "accounts", "customers", "vendors",
                                                        "invoices", "bills", "receipts", "payments",
                                                        "receipt_applications", "payment_applications", "tax_codes",
                                                        "bank_statement_lines", "bank_reconciliations",
                                                        "journal_entries", "journal_lines", "fiscal_years", "periods",
                                                        "close_runs", "fx_remeasurement_runs", "tax_returns",
                                                        "tax_posting_runs", "document_sequences", "document_links",
                                                        "approval_requests", "approval_events", "approval_grants",
                                                        "approval_consumptions", "audit_log"})}}})},
             {"service", kService},
             {"user_confirmed_cleanup", json::array({std::move(drafts), std::move(attachments),
                                                     std::move(backup_files), std::move(migration_files)})}});
}

// POST /api/admin/cleanup:preview
HttpResponse preview_cleanup(Request& req) {
    // Uses neither write frame, so it needs no idempotency key. The payload goes into the preview
    // just as in the two routes that delete, so the same options should be sent to each.
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::admin);
    return json_body_response(
        200, redact_cleanup_preview_paths(cleanup_preview(*conn, req.app().db_path, request_payload(req))));
}

// POST /api/admin/cleanup
HttpResponse apply_cleanup(Request& req) {
    // Uses the shared frame with its transaction, unlike the file route below, since the deletions
    // made here are database rows apart from the sweep.
    return idempotent_json_write(req, "POST /api/admin/cleanup", Scope::admin, [&](Tx& tx) {
        tx.ensure_caller();
        const fs::path db_path = req.app().db_path;
        const json& payload = request_payload(req);
        // The sweep comes before the preview, so the preview describes what is there once the
        // leftovers are gone.
        sweep_leftovers(tx, req.app(), LeftoverScope::cleanup);
        // Has to be taken before the deletions: afterwards the rows it reports would no longer be
        // there. Paths are redacted at once because this route only shows them.
        json preview = redact_cleanup_preview_paths(cleanup_preview(tx, db_path, payload));
        const int64_t idempotency_keys = delete_cleanup_idempotency_keys(tx, payload);
        const int64_t drafts = delete_cleanup_drafts(tx, payload);
        const int64_t attachments = delete_cleanup_orphan_attachments(tx, req.app(), payload);
        // Backup files are not deleted here. Their paths go back for the operator to look over and
        // send to the cleanup-files route. They are copied out of the preview, which is still
        // needed whole below.
        json review = {{"backup_files", preview["eligible"]["backup_files"]["paths"]},
                       {"migration_backup_files", preview["eligible"]["migration_backup_files"]["paths"]}};
        // `preview` is moved last on purpose: elements of a braced list are evaluated from left to
        // right, so the `policy` entry reads it while it is still intact. Putting `preview` first
        // would leave `policy` reading a moved-from value.
        return Ok(json{{"deleted",
                        {{"draft_entries", drafts},
                         {"idempotency_keys", idempotency_keys},
                         {"orphan_attachment_metadata", attachments}}},
                       {"executed_at", now_rfc3339()},
                       {"manual_file_review", std::move(review)},
                       {"ok", true},
                       {"policy", {{"automatic", preview["policy"]["automatic"]},
                                   {"confirmation_required", preview["policy"]["confirmation_required"]}}},
                       {"preview", std::move(preview)}});
        // Alone: the sweep removes leftover files, which no failure of other writes can put back.
    }, CommitSharing::alone);
}

// POST /api/admin/cleanup-files
HttpResponse apply_cleanup_files(Request& req) {
    // Removed files cannot be rolled back, so this runs in the autocommit frame. The listed
    // folders are checked before the work starts.
    return admin_idempotent_write(req, "POST /api/admin/cleanup-files", Scope::admin,
                                  {RuntimeFolder::backups, RuntimeFolder::migration_backups, RuntimeFolder::evidence}, [&](db::Connection& conn) {
        ensure_scope(conn, req.headers, Scope::admin);
        const json& payload = request_payload(req);
        // The iterator is tested before it is read: `get<bool>()` throws on another type, and the
        // checks below stop short of it. Only a literal `true` passes; 1 and "true" are rejected.
        auto confirm = payload.is_object() ? payload.find("confirm_delete") : payload.end();
        if (!payload.is_object() || confirm == payload.end() || !confirm->is_boolean() || !confirm->get<bool>())
            throw validation_failed("confirm_delete must be true to delete files", "confirm_delete");

        // Runs only after the confirmation has passed, because the sweep removes files itself.
        sweep_leftovers(conn, req.app(), LeftoverScope::cleanup);
        // Built afresh under the writer lock, so eligibility follows the present state and this
        // payload, not an earlier preview. It stays unredacted until the answer, as the eligible
        // lists are taken from it.
        json preview = cleanup_preview(conn, req.app().db_path, payload);
        const std::vector<std::string> eligible_backups =
            string_array_field(preview["eligible"]["backup_files"], "paths");
        const std::vector<std::string> eligible_migrations =
            string_array_field(preview["eligible"]["migration_backup_files"], "paths");
        const std::vector<std::string> backups = required_string_list(payload, "backup_files");
        const std::vector<std::string> migrations = required_string_list(payload, "migration_backup_files");
        // Both lists must be given, but one may be empty: three backups and no migration files is
        // a valid request, two empty lists are not.
        if (backups.empty() && migrations.empty())
            throw validation_failed("at least one file path must be supplied", "backup_files");
        // All paths of both lists are checked before the first requested file is deleted. A
        // malformed migration path thus fails the request while the requested backups are still on
        // disk.
        for (const std::string& path : backups) ensure_path_text(path, "backup_files");
        for (const std::string& path : migrations) ensure_path_text(path, "migration_backup_files");

        // Each list is matched only with the eligible paths of its own kind, so a migration backup
        // sent under `backup_files` is not judged by the migration list. The outcome keeps
        // `deleted` and `skipped` apart, and the answer reports both.
        json backup_outcome = delete_requested_files(req.app(), backups, eligible_backups, CleanupFolderKind::backups);
        json migration_outcome = delete_requested_files(req.app(), migrations, eligible_migrations, CleanupFolderKind::migration_backups);
        return Ok(json{{"deleted",
                        {{"backup_files", std::move(backup_outcome["deleted"])},
                         {"migration_backup_files", std::move(migration_outcome["deleted"])}}},
                       {"executed_at", now_rfc3339()},
                       {"ok", true},
                       {"preview", redact_cleanup_preview_paths(std::move(preview))},
                       {"skipped",
                        {{"backup_files", std::move(backup_outcome["skipped"])},
                         {"migration_backup_files", std::move(migration_outcome["skipped"])}}}});
    });
}

}  // namespace corvane
