// The backup routes: manual snapshot, backup center, settings and deletion.
#include <mutex>
#include <system_error>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/admin_console/admin_write_frame.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_ownership.h"
#include "routes/backups/backup_requests.h"
#include "routes/backups/backup_schedule.h"
#include "routes/backups/backup_settings.h"
#include "routes/backups/backup_snapshot.h"
#include "routes/handlers.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing member leaves the saved folder alone, while null or a blank string clears it. The new
// folder is assigned after the checks have passed, so a refused one leaves `record` as it was.
void apply_backup_directory(const json& body, const fs::path& db_path, BackupSettingsStateFile& record) {
    if (!body.is_object() || !body.contains("backup_directory")) return;
    const json& value = body["backup_directory"];
    if (value.is_null()) {
        record.manual_backup_directory.reset();
        return;
    }
    if (!value.is_string())
        throw ApiError::validation("backup_directory", "VALIDATION_FAILED", "backup_directory must be a string or null");
    const std::string text = trim_unicode(value.get<std::string>());
    if (text.empty()) {
        record.manual_backup_directory.reset();
        return;
    }
    const fs::path folder = normalize_user_path(text, "backup_directory");
    validate_manual_backup_directory(db_path, folder, backup_directory(db_path));
    ensure_usable_folder(folder, service_stores(db_path), "backup_directory", {.may_be_backup_folder = true});
    record.manual_backup_directory = folder.string();
}

// Unlike the folder, null is refused here, as are -1, 2.5 and a quoted number: the JSON value must
// be an unsigned integer. A 0 passes this type check and is left to
// normalize_automatic_backup_retain_count.
void apply_retain_count(const json& body, BackupSettingsStateFile& record) {
    if (!body.is_object() || !body.contains("retain_automatic_backups")) return;
    const json& value = body["retain_automatic_backups"];
    if (!value.is_number_unsigned())
        throw ApiError::validation("retain_automatic_backups", "VALIDATION_FAILED",
                                   "retain_automatic_backups must be a positive integer");
    record.retain_automatic_backups = normalize_automatic_backup_retain_count(value.get<uint64_t>());
}

}  // namespace

// Despite the name, a missing or null member gives an empty list rather than an error, so a caller
// that needs at least one item must check for it, as delete_backups does. Items are trimmed; their
// order and any duplicates are kept.
std::vector<std::string> required_string_list(const json& payload, const std::string& field) {
    std::vector<std::string> items;
    if (!payload.is_object()) return items;
    auto it = payload.find(field);
    if (it == payload.end() || it->is_null()) return items;
    // Builds the error without throwing it, so that each check below shows its own throw.
    auto refuse = [&] {
        return ApiError::validation(field, "VALIDATION_FAILED", field + " must be an array of non-empty strings");
    };
    if (!it->is_array()) throw refuse();
    for (const json& element : *it) {
        if (!element.is_string()) throw refuse();
        std::string text = trim_unicode(element.get<std::string>());
        if (text.empty()) throw refuse();
        items.push_back(std::move(text));
    }
    return items;
}

// POST /api/admin/backup
HttpResponse create_backup(Request& req) {
    // Required but neither stored nor replayed: every request makes a snapshot.
    idempotency_key(req.headers);
    AppState& app = req.app();
    // Held until the handler returns. run_backup_policy_cycle_at takes the same lock, so a manual
    // snapshot and an automatic one do not overlap.
    std::unique_lock writer(app.writer_lock);
    db::PooledConnection conn = app.connection();
    // Checked before the body is read for a folder, so a caller without the admin scope sets off
    // no folder lookup, checkpoint or snapshot.
    ensure_scope(*conn, req.headers, Scope::admin);
    app.ensure_database_is_ours();
    const fs::path db_path = app.db_path;
    const fs::path folder = resolve_manual_backup_directory(db_path, requested_manual_backup_directory(request_payload(req)));
    checkpoint_before_snapshot(*conn);
    const BackupSnapshot snapshot = take_backup_snapshot(app, *conn, folder, "corvane-backup");
    return json_body_response(200, build_backup_created_response(snapshot, db_path, "manual_backup"));
}

// GET /api/admin/backups
HttpResponse backup_center_status(Request& req) {
    const QueryFields query(req.query, {"backup_directory"});
    {
        // The inner block ends the connection's lifetime once the scope is checked, so it is not
        // held while the payload is put together from the backup folders.
        db::PooledConnection conn = req.app().connection();
        ensure_scope(*conn, req.headers, Scope::admin);
    }
    return json_body_response(200, backup_center_payload(req.app().db_path, query.text("backup_directory")));
}

// GET /api/admin/backup-settings
HttpResponse backup_settings_status(Request& req) {
    {
        db::PooledConnection conn = req.app().connection();
        ensure_scope(*conn, req.headers, Scope::admin);
    }
    const fs::path db_path = req.app().db_path;
    const BackupSettingsStateFile record = load_backup_settings_state_file(db_path);
    const fs::path effective = resolve_manual_backup_directory(db_path, std::nullopt);
    return json_body_response(200, backup_settings_payload(record, effective, unix_seconds_now()));
}

// POST /api/admin/backup-settings
HttpResponse update_backup_settings(Request& req) {
    return idempotent_json_write(req, "POST /api/admin/backup-settings", Scope::admin, [&](Tx& tx) {
        tx.ensure_caller();
        const fs::path db_path = req.app().db_path;
        const json& body = request_payload(req);
        // Loaded inside the write, which runs alone, so the edits below start from the current
        // settings. They change just this copy: a value refused halfway through leaves the file
        // untouched, even if earlier members were accepted.
        BackupSettingsStateFile record = load_backup_settings_state_file(db_path);
        apply_backup_directory(body, db_path, record);
        // A member of another type, such as a number or null, is skipped without an error here and
        // in the next two calls, whereas a string that does not fit is refused.
        when_string(body, "automatic_backups",
                    [&](const std::string& text) { record.automatic_backups = normalize_automatic_backups_mode(text); });
        when_string(body, "run_at",
                    [&](const std::string& text) { record.run_at = normalize_automatic_backup_run_at(text); });
        when_string(body, "run_weekday",
                    [&](const std::string& text) { record.run_weekday = normalize_automatic_backup_weekday(text); });
        apply_retain_count(body, record);
        // The weekday has a meaning in weekly mode alone. Sending "daily" with "friday" stores
        // "sunday", and going from weekly to daily and back does not bring the earlier day back.
        if (record.automatic_backups != "weekly") record.run_weekday = "sunday";
        // The settings are a file, not a row: a write that fails after replacing it puts
        // them back. Alone, so that no other write reads or replaces them in between.
        tx.on_rollback([before = StateFileBefore(backup_settings_state_file_path(db_path), "backup settings",
                                                 ServiceStores::of_database(db_path))] {
            before.put_back();
        });
        // Must stay after the on_rollback call: the earlier state is captured while that hook is
        // being built, and a capture made after this write would put the new settings back instead
        // of the old ones.
        write_backup_settings_state_file(db_path, record);
        // Resolved after the write because the call is given the database path and not the edited
        // record, so it could not see a folder that exists only in memory.
        const fs::path effective = resolve_manual_backup_directory(db_path, std::nullopt);
        return Ok(backup_settings_payload(record, effective, unix_seconds_now()));
    }, CommitSharing::alone);
}

// POST /api/admin/backups:delete
HttpResponse delete_backups(Request& req) {
    return idempotent_json_write(req, "POST /api/admin/backups:delete", Scope::admin, [&](Tx& tx) {
        tx.ensure_caller();
        const json& body = request_payload(req);
        // Only a JSON true confirms: a missing member, false, 1 or the string "true" is refused.
        // The type is tested before get<bool>(), which throws an error of the JSON library for any
        // other type.
        const json* confirm = body.is_object() && body.contains("confirm_delete") ? &body["confirm_delete"] : nullptr;
        if (!confirm || !confirm->is_boolean() || !confirm->get<bool>())
            throw ApiError::validation("confirm_delete", "VALIDATION_FAILED",
                                       "confirm_delete must be true before deleting backups");
        const std::vector<std::string> ids = required_string_list(body, "backup_ids");
        if (ids.empty())
            throw ApiError::validation("backup_ids", "VALIDATION_FAILED", "at least one backup id is required");

        const fs::path db_path = req.app().db_path;
        const std::optional<std::string> requested = requested_manual_backup_directory(body);
        // Built once, before anything is removed. Ids from the request serve just as keys into
        // this map, and the path to remove comes from the entry found, so an id is not itself read
        // as a path.
        const auto inventory = backup_inventory_map(db_path, requested);

        json deleted = json::array();
        json skipped = json::array();
        // One entry's failure does not stop the others: it goes into `skipped` with a reason. An
        // id sent twice is still found in the map the second time, but its path is then empty, so
        // the id ends up in `deleted` once and in `skipped` once.
        for (const std::string& id : ids) {
            auto found = inventory.find(id);
            if (found == inventory.end()) {
                skipped.push_back({{"id", id}, {"reason", "backup no longer exists"}});
                continue;
            }
            const fs::path& path = found->second.path;
            BackupRemoval removal;
            try {
                // The kind decides which ownership test applies: a snapshot has to be a folder of
                // the expected shape, a migration copy a single SQLite file. The test is run again
                // inside this call, so a stale inventory entry alone does not get anything
                // removed.
                removal = remove_own_backup(req.app(), path, backup_entry_kind(found->second.read, db_path));
            } catch (const ApiError& e) {
                // Its folder is not the service's now (another folder stands at its path): the
                // backup is kept, and the answer says why.
                if (e.kind() != ApiError::Kind::Internal) throw;
                skipped.push_back({{"id", id}, {"reason", e.message()}});
                continue;
            }
            if (removal.outcome == BackupRemoval::Outcome::not_ours) {
                skipped.push_back({{"id", id}, {"reason", "not a corvane backup bundle"}});
                continue;
            }
            if (removal.outcome == BackupRemoval::Outcome::failed) {
                const std::error_code error(removal.error, std::generic_category());
                skipped.push_back(
                    {{"id", id}, {"reason", "failed to delete " + path.string() + ": " + system_error_text(error)}});
                continue;
            }
            deleted.push_back(id);
        }
        // "ok" says that the request was carried out, not that every backup is gone: it is true
        // even when all ids were skipped, so a client has to read both lists.
        return Ok(json{{"deleted_backup_ids", std::move(deleted)},
                       {"executed_at", backup_clock_now()},
                       {"ok", true},
                       {"skipped", std::move(skipped)}});
    }, CommitSharing::alone);
}

}  // namespace corvane
