// The restore routes: the preview of a backup and the restore itself, which keeps a
// write frame of its own because it replaces the stored answers with its own.
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/crypto.h"
#include "diagnostics/hold_point.h"
#include "error/api_error.h"
#include "files/folder_walk.h"
#include "files/path_resolver.h"
#include "routes/admin_console/admin_write_frame.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_requests.h"
#include "routes/backups/backup_snapshot.h"
#include "routes/backups/ledger_soundness.h"
#include "routes/backups/restore_apply.h"
#include "routes/backups/restore_evidence_swap.h"
#include "routes/backups/restore_working_file.h"
#include "routes/handlers.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/request_hash.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/derived_table_check.h"
#include "state/runtime_dirs.h"
#include "text/json_reader.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kRestoreScope = "POST /api/admin/restore";

std::optional<std::string> non_blank_string(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    std::string text = trim_unicode(it->get<std::string>());
    if (text.empty()) return std::nullopt;
    return text;
}

struct StoredRestore {
    std::string request_hash;
    std::string response_blob;
};

std::optional<StoredRestore> load_stored_restore(db::Connection& conn, const std::string& key) {
    std::optional<StoredRestore> stored;
    try {
        auto select = conn.prepare(
            "SELECT request_hash, response_blob\n"
            "FROM idempotency_keys\n"
            "WHERE scope = ?1 AND idempotency_key = ?2");
        select.bind_all(kRestoreScope, key);
        if (select.step()) stored = StoredRestore{select.column_text(0), select.column_text(1)};
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return stored;
}

void store_restore_answer(db::Connection& conn, const std::string& key, const std::string& hash,
                          const std::string& answer) {
    const std::string created_at = backup_clock_now();
    run_cached(conn,
               "INSERT INTO idempotency_keys (\n"
               "id, book_id, scope, idempotency_key, request_hash,\n"
               "status_code, response_blob, created_at\n"
               ") VALUES (?1, NULL, ?2, ?3, ?4, 200, ?5, ?6)",
               crypto::uuid_v4(), kRestoreScope, key, hash, answer, created_at);
}

// The kept tables came with the backup, or were made afresh with the restored rows; the
// check that follows a start proves them against the source tables on a connection of its
// own, beside the requests, rebuilds what disagrees and trusts them again. The state lives
// as long as the process.
void check_kept_tables_after_restore(AppState& app) noexcept try {
    std::thread([&app] {
        try {
            db::Connection conn(app.db_path, db::Connection::Open::existing);
            conn.exec(kConnectionInitSql);
            const std::vector<DerivedTableRepair> repairs = check_derived_tables(conn, app.writer_lock);
            if (derived_tables_rebuilt(repairs))
                spdlog::warn("after a restore, {}", derived_table_repair_line(repairs));
            else
                spdlog::info("after a restore, {}", derived_table_repair_line(repairs));
        } catch (const std::exception& e) {
            spdlog::warn("after a restore, the check of the kept tables failed: {}", e.what());
        }
    }).detach();
} catch (const std::exception& e) {
    spdlog::error("after a restore, the check of the kept tables could not start: {}", e.what());
}

// Once a restore starts copying, the readers leave the kept tables whether it commits or
// not: the check that trusts them again follows it either way.
class KeptTablesCheckAfterRestore {
public:
    explicit KeptTablesCheckAfterRestore(AppState& app) : app_(app) {}
    ~KeptTablesCheckAfterRestore() {
        if (armed_) check_kept_tables_after_restore(app_);
    }
    KeptTablesCheckAfterRestore(const KeptTablesCheckAfterRestore&) = delete;
    KeptTablesCheckAfterRestore& operator=(const KeptTablesCheckAfterRestore&) = delete;
    void arm() { armed_ = true; }

private:
    AppState& app_;
    bool armed_ = false;
};

// The guard snapshot, copied by a thread of its own through a connection of its own: SQLite
// copies nothing from a connection that holds the write lock, as the restore's transaction
// does. Once the copy's read pins the file, the restore may write beside it: until it
// commits, its writes go only to the log, and no checkpoint writes into the file while that
// read is open. When the file cannot be pinned, the restore waits for the whole copy.
class GuardSnapshot {
public:
    explicit GuardSnapshot(AppState& app) {
        done_ = std::async(std::launch::async, [this, &app] {
            struct Ended {
                GuardSnapshot& guard;
                ~Ended() { guard.signal(); }
            } ended{*this};
            const auto started = std::chrono::steady_clock::now();
            fs::path folder = create_guard_backup(app, *app.connection(), [this] { signal(); });
            seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            return folder;
        });
    }
    GuardSnapshot(const GuardSnapshot&) = delete;
    GuardSnapshot& operator=(const GuardSnapshot&) = delete;
    // The future's destructor waits for the copy whatever happens to the restore.

    // Waits until the restore may write; a copy that failed before its read was pinned
    // fails here, before anything is written.
    void wait_until_pinned() {
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return pinned_; });
        }
        if (done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) folder();
    }
    const fs::path& folder() {
        if (!folder_) folder_ = done_.get();
        return *folder_;
    }
    double seconds() const { return seconds_; }

private:
    void signal() {
        {
            std::lock_guard lock(mutex_);
            pinned_ = true;
        }
        ready_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    bool pinned_ = false;
    double seconds_ = 0;
    std::optional<fs::path> folder_;
    std::future<fs::path> done_;
};

// The restore's own connection, with settings of its own applied once at open: the copy's
// statement journals (SQLite keeps one for each statement that might fail half way, such as
// an insert into a table with an index on a function) spill to temporary files past their
// first 64 KiB instead of staying in memory, whatever the size of the book.
std::unique_ptr<db::Connection> open_restore_connection(const fs::path& db_path) {
    try {
        auto conn = std::make_unique<db::Connection>(database_file_uri(db_path), db::Connection::Open::existing);
        conn->exec(kConnectionInitSql);
        sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        // SQLite changes foreign keys only outside a transaction.
        conn->exec("PRAGMA foreign_keys = OFF");
        // The evidence swap follows the commit: the commit must be on the disk first.
        conn->exec("PRAGMA synchronous = FULL");
        // Larger than the pool's, fixed whatever the size of the backup: the copy's pages
        // beyond it go to the log and are read back through the system's file cache.
        conn->exec("PRAGMA cache_size = -" + std::to_string(kRestoreCacheKiB));
        // Emptying the book tables frees nearly every page of the file, which the copy then
        // fills again: zeroing each freed page first would write the whole file once more.
        // Freed content on pages that are written anyway is still zeroed.
        conn->exec("PRAGMA secure_delete = FAST");
        // Sorts, temporary tables and statement journals go to files.
        conn->exec("PRAGMA temp_store = FILE");
        return conn;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The guard snapshot, the copy of the rows and the swap of the evidence, inside the
// restore's transaction; the answer's text.
std::string run_restore(AppState& app, db::Connection& conn, const json& body, std::optional<EvidenceSwap>& evidence,
                        KeptTablesCheckAfterRestore& kept_tables_check) {
    const fs::path db_path = app.db_path;
    const fs::path backup_path = required_backup_path(db_path, body).path;
    const BackupSource source = resolve_backup_source(backup_path, db_path);
    if (!valid_utf8(source.database_file.native()))
        throw ApiError::validation("backup_path", "VALIDATION_FAILED", "backup_path must be valid UTF-8");
    // Read once: the check, the staging, the search build and the preview all read this copy.
    // The live file and its own files are refused: attached to itself, each table would be
    // copied onto its own emptied rows, and its log or shared memory would be written by a
    // second hand.
    const auto held = copy_backup_database(source.database_file, db_path);
    const fs::path backup_database = held->name();
    // Begun first: what reads only the backup goes on beside the guard snapshot.
    BackupRestore restore(conn, backup_database);
    const auto started = std::chrono::steady_clock::now();
    GuardSnapshot guard_snapshot(app);
    // Reads only the backup, on a handle of its own, beside the rest.
    std::future<json> preview_made = std::async(std::launch::async, [&backup_path, &db_path, &backup_database] {
        return backup_manifest(backup_path, db_path, backup_database);
    });
    guard_snapshot.wait_until_pinned();
    const auto pinned = std::chrono::steady_clock::now();
    kept_tables_check.arm();
    json summary;
    std::exception_ptr failed;
    try {
        summary = restore.apply();
    } catch (...) {
        failed = std::current_exception();
    }
    // Their failures first, as when each ran before the copy.
    const fs::path guard = guard_snapshot.folder();
    json preview = preview_made.get();
    if (failed) std::rethrow_exception(failed);
    hold_point("restore-rows-copied");
    preview["validation_error"] = nullptr;  // a backup the restore would refuse never gets here
    spdlog::info("restoring {}: guard snapshot {:.2f} s (its file pinned after {:.2f} s), tables {:.2f} s",
                 path_display_text(backup_path), guard_snapshot.seconds(),
                 std::chrono::duration<double>(pinned - started).count(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - pinned).count());
    // The evidence is staged, and the swap marked, before the commit that decides it.
    const std::string restore_id = crypto::uuid_v4();
    record_restore_id(conn, restore_id);
    json restored_evidence = nullptr;
    if (source.evidence_folder) {
        // Swapped where the evidence lies: beside a linked folder on its own disk.
        const HeldFolder root = app.runtime_folder(RuntimeFolder::root);
        std::optional<EvidenceSwapPlace> place;
        if (app.runtime_folder(RuntimeFolder::evidence).through_link())
            place = linked_evidence_swap_place(root, evidence_directory(db_path));
        evidence.emplace(*source.evidence_folder, place ? place->parent : root,
                         place ? place->managed : evidence_directory(db_path), restore_id,
                         ServiceStores::of_database(db_path));
        evidence->point_attachments_at_staged_files(conn);
        restored_evidence = evidence->result();
    }
    const json answer = {
        {"backup_path", visible_path(backup_path)},
        {"db_path", visible_path(db_path)},
        {"guard_backup_path", visible_path(guard)},
        {"ok", true},
        {"preview", std::move(preview)},
        {"restore", std::move(summary)},
        {"restored_at", backup_clock_now()},
        {"restored_evidence", std::move(restored_evidence)},
    };
    try {
        return write_json_text(answer);
    } catch (const JsonWriteError& e) {
        throw json_error_to_internal(e);
    }
}

// What the restore would refuse the backup for, judged as the restore judges it: the backup
// attached untrusted to a connection of its own on the live file, beside the requests.
std::optional<std::string> restore_refusal(const fs::path& db_path, const fs::path& backup_database) {
    try {
        db::Connection conn(db_path.string(), db::Connection::Open::existing);
        sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        auto attach = conn.prepare(std::string("ATTACH DATABASE ?1 AS ") + kRestoreSourceSchema);
        attach.bind(1, backup_database_uri(backup_database));
        attach.run();
        return backup_soundness_problem(conn, kRestoreSourceSchema);
    } catch (const db::DbError& e) {
        return std::string("failed to attach backup database: ") + e.what();
    }
}

// Whether the backup's evidence holds a file of the live database (a hard link to one).
bool evidence_holds_live_file(const fs::path& evidence, const fs::path& db_path) {
    try {
        const FileDescriptor folder = open_walk_root(evidence, true);
        return tree_holds_database_file(folder.get(), evidence, ServiceStores::of_database(db_path));
    } catch (const FolderWalkError& e) {
        throw ApiError::internal(e.describe());
    }
}

}  // namespace

InventoryCandidate required_backup_path(const fs::path& db_path, const json& body) {
    if (!body.is_object())
        throw ApiError::validation("backup_path", "VALIDATION_FAILED", "backup_path is required");
    if (auto id = non_blank_string(body, "backup_id")) {
        const std::optional<std::string> hint =
            body.contains("backup_directory") ? non_blank_string(body, "backup_directory")
                                              : non_blank_string(body, "directory");
        return resolve_backup_path_from_id(*id, db_path, hint);
    }
    if (auto text = non_blank_string(body, "backup_path")) {
        ensure_path_text(*text, "backup_path");
        const fs::path path(*text);
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status)) throw ApiError::not_found("BACKUP_NOT_FOUND", "backup bundle not found");
        if (fs::is_regular_file(status) || fs::is_directory(status)) return {path, "", path, {}};
        throw ApiError::validation("backup_path", "VALIDATION_FAILED", "backup_path must reference a file or directory");
    }
    throw ApiError::validation("backup_path", "VALIDATION_FAILED", "backup_path is required");
}

// POST /api/admin/restore:preview
HttpResponse preview_restore(Request& req) {
    {
        db::PooledConnection conn = req.app().connection();
        ensure_scope(*conn, req.headers, Scope::admin);
    }
    const fs::path db_path = req.app().db_path;
    const InventoryCandidate chosen = required_backup_path(db_path, request_payload(req));
    const fs::path& backup_path = chosen.path;
    const BackupSource source = resolve_backup_source(chosen.read, db_path);
    // The live file is described through the service's own connection, and never opened
    // again: closing a descriptor of it would drop the locks the connections hold on it.
    if (source.live_database) {
        json preview = live_database_manifest(backup_path, db_path, *req.app().connection());
        // Named by a path of its own (a hard link): the restore refuses it.
        const bool other_name = preview["restorable"] == true;
        preview["restorable"] = false;
        preview["validation_error"] = other_name ? json("the live database cannot be restored onto itself") : json(nullptr);
        return json_body_response(200, preview);
    }
    const fs::path database_file = source.database_file;
    const auto held = copy_backup_database(database_file, db_path);
    json preview = backup_manifest(chosen.read, db_path, held->name(), backup_path);
    std::optional<std::string> problem;
    if (preview["restorable"] == true) problem = restore_refusal(db_path, held->name());
    // Its evidence is copied by the restore, which refuses a file of the live database there.
    if (!problem && source.evidence_folder && evidence_holds_live_file(*source.evidence_folder, db_path))
        problem = live_content_refused().message();
    if (problem) preview["restorable"] = false;
    preview["validation_error"] = problem ? json(*problem) : json(nullptr);
    return json_body_response(200, preview);
}

// POST /api/admin/restore
HttpResponse apply_restore(Request& req) {
    const json& body = request_payload(req);
    const std::string key = idempotency_key(req.headers);
    const std::string hash = scoped_request_hash(kRestoreScope, body);
    AppState& app = req.app();
    const fs::path db_path = app.db_path;

    std::unique_lock writer(app.writer_lock);
    // Its working files go beside the database, its guard snapshot into the default backup
    // folder and its evidence beside the managed folder. A configured backup folder is the
    // user's: it is opened when the guard snapshot is written, not checked as the service's.
    app.ensure_database_is_ours();
    app.ensure_folder_is_ours(RuntimeFolder::data);
    app.ensure_folder_is_ours(RuntimeFolder::evidence);
    if (!explicit_backup_dir_override()) app.ensure_folder_is_ours(RuntimeFolder::backups);
    {
        db::PooledConnection pooled = app.connection();
        // Unlike the shared frame, a replay too needs a valid admin token.
        ensure_scope(*pooled, req.headers, Scope::admin);
        checkpoint_before_snapshot(*pooled);
    }
    std::unique_ptr<db::Connection> conn = open_restore_connection(db_path);

    std::string answer;
    KeptTablesCheckAfterRestore kept_tables_check(app);
    {
        std::optional<EvidenceSwap> evidence;
        try {
            db::Transaction transaction(*conn, db::Transaction::Mode::Immediate);
            if (auto stored = load_stored_restore(*conn, key)) {
                if (stored->request_hash != hash)
                    throw ApiError::conflict("IDEMPOTENCY_CONFLICT", "idempotency key already used with a different payload");
                transaction.commit();
                answer = std::move(stored->response_blob);
            } else {
                answer = run_restore(app, *conn, body, evidence, kept_tables_check);
                store_restore_answer(*conn, key, hash, answer);
                conn->reset_statements();
                const auto committing = std::chrono::steady_clock::now();
                transaction.commit();
                spdlog::info("restore committed in {:.2f} s",
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - committing).count());
            }
        } catch (const db::DbError& e) {
            throw internal_db(e);  // the staged evidence, if any, goes on the way out
        }
        if (evidence) {
            hold_point("restore-committed");
            // The evidence folder is the restore's own now.
            const std::optional<FileIdentity> placed = evidence->finish();
            if (placed && app.folders) app.folders->take_placed(RuntimeFolder::evidence, *placed);
        }
    }

    std::string reason;
    std::optional<json> parsed = parse_stored_json(answer, &reason);
    if (!parsed) throw ApiError::internal("invalid stored idempotency payload: " + reason);
    return json_body_response(200, *parsed);
}

}  // namespace corvane
