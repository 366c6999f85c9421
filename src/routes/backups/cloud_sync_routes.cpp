// The cloud sync routes: its settings, and a run that copies one snapshot into the folder
// that a cloud-drive client keeps in sync. Nothing goes over the network here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "files/folder_walk.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_requests.h"
#include "routes/backups/backup_settings.h"
#include "routes/backups/backup_snapshot.h"
#include "routes/backups/cloud_sync_state.h"
#include "routes/handlers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What a finished copy tells the history record. For a snapshot folder the bytes are totalled from
// the copied tree, for a single file they are the count the copy itself returned.
struct RemoteCopy {
    fs::path path;
    uint64_t bytes = 0;
};

// The remote folder, opened once for the run (made 0700 where missing): what the run copies
// goes below this descriptor, and a folder of the service's own is refused through any link.
HeldFolder open_cloud_sync_directory(AppState& app, const CloudSyncConfigState& config) {
    // This check lets an empty folder through when sync is disabled. run_cloud_sync refuses a
    // disabled sync before calling here, so the empty fallback on the next line is not reached on
    // that path.
    validate_cloud_sync_config(config, app.db_path);
    const fs::path folder = normalize_user_path(trim_unicode(config.remote_directory.value_or("")), "remote_directory");
    return HeldFolder(open_named_folder(folder, service_stores_of(app), "remote_directory", {}, true,
                                        "failed to create remote sync directory"),
                      folder);
}

// Leaves the 32 hexadecimal digits of the UUID, so the hyphens in a copy's name come from the name
// itself and the "-copy-" part.
std::string fresh_simple_uuid() {
    std::string uuid = crypto::uuid_v4();
    std::erase(uuid, '-');
    return uuid;
}

// The name a copy takes when the snapshot's own name is taken in the remote folder.
std::string copy_name(const fs::path& source, bool regular_file) {
    // A folder name is kept whole, because a dot in it starts no extension: "set-1.2" becomes
    // "set-1.2-copy-" and the digits, where splitting would have put them before ".2".
    if (!regular_file) return path_display_text(source.filename()) + "-copy-" + fresh_simple_uuid();
    const std::string stem = source.stem().native();
    const std::string extension = source.extension().native();
    // A file keeps its extension at the end: "books.db" becomes "books-copy-", the digits, then
    // ".db". A stem that is not valid UTF-8 is replaced by "backup" and such an extension is
    // dropped, so the new name can be stored as JSON text.
    std::string name = stem.empty() || !valid_utf8(stem) ? "backup" : stem;
    name += "-copy-" + fresh_simple_uuid();
    if (!extension.empty() && valid_utf8(extension)) name += extension;
    return name;
}

// Picks a name in the remote folder, then copies either a whole snapshot folder or a single file
// below the held descriptor. A failure leaves as an ApiError where this function raises it, which
// is the type run_cloud_sync catches and records.
RemoteCopy copy_backup_path_to_remote(const fs::path& source, const HeldFolder& remote, const ServiceStores& stores) {
    if (source.filename().empty()) throw ApiError::internal("backup path is missing a file name");
    std::error_code error;
    // With the error code overload a path that cannot be examined reads as not a regular file
    // instead of throwing. It is then no directory either, so it reaches the file branch below,
    // where opening or copying it reports the reason.
    const bool regular_file = fs::is_regular_file(source, error);
    std::string name = source.filename().native();
    struct stat taken {};
    // Links are not followed here, so even a dangling link counts as a taken name and the copy
    // goes under a fresh one.
    if (::fstatat(remote.fd(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) name = copy_name(source, regular_file);
    const fs::path destination = remote.path() / name;
    // The code is passed by value, so building the paths and texts of the message cannot change
    // the errno being reported. The error is returned and thrown at the call.
    auto failed = [&](int code) {
        ensure_not_descriptor_shortage(code, "copy the backup to the remote folder");
        return ApiError::internal("failed to copy backup " + source.string() + " to " + destination.string() + ": " +
                                  system_error_text(std::error_code(code, std::generic_category())));
    };
    if (fs::is_directory(source, error)) {
        copy_directory_recursive_into(source, remote, name, stores);
        // The copy is opened again below the remote descriptor to be measured, so the recorded
        // size is that of what arrived, not of the source.
        const FileDescriptor copied(open_folder_at(remote.fd(), name));
        if (!copied.valid()) throw failed(errno);
        try {
            return {destination, tree_totals(copied.get(), destination).bytes};
        } catch (const FolderWalkError& e) {
            throw failed(e.error());
        }
    }
    // The file is copied by its name below a descriptor of its parent, and a bare name such as
    // "books.db" has the current directory as its parent.
    const fs::path parent = source.has_parent_path() ? source.parent_path() : fs::path(".");
    const FileDescriptor from(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from.valid()) throw failed(errno);
    try {
        const std::optional<uint64_t> bytes = copy_file_at(from.get(), source.filename().native(), remote.fd(), name,
                                                           source, destination, LinkRule::refuse, stores);
        if (!bytes) throw failed(EINVAL);  // no longer a regular file
        return {destination, *bytes};
    } catch (const FolderWalkError& e) {
        // A live database file is answered as a validation error on backup_path, unlike the other
        // walk errors, which become internal ones. Either way it is an ApiError, so the run still
        // records it.
        if (e.kind() == FolderWalkError::Kind::live)
            throw ApiError::validation("backup_path", "INVALID_BACKUP", "the live database cannot be copied as a backup");
        if (e.kind() == FolderWalkError::Kind::link) throw failed(ELOOP);
        throw failed(e.error());
    }
}

// A fresh manual snapshot for the run. It is taken on a connection of its own: the run's
// connection is inside the frame's write transaction, whose own changes must not be
// copied, and a truncating checkpoint would wait on that very writer, so the checkpoint
// here is the passive one; the online copy holds every committed write either way.
json make_run_snapshot(AppState& app, const std::optional<std::string>& requested, fs::path& snapshot_path) {
    const fs::path db_path = app.db_path;
    app.ensure_database_is_ours();
    const fs::path folder = resolve_manual_backup_directory(db_path, requested);
    db::PooledConnection source = app.connection();
    try {
        auto checkpoint = source->prepare("PRAGMA wal_checkpoint(PASSIVE);");
        while (checkpoint.step()) {
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    const BackupSnapshot snapshot = take_backup_snapshot(app, *source, folder, "corvane-backup");
    // The caller's path is set only once the snapshot has been taken; the returned JSON is what
    // the response carries as "backup".
    snapshot_path = snapshot.folder;
    return build_backup_created_response(snapshot, db_path, "manual_backup");
}

// A missing key and a value that is not a string both give the fallback, while an empty string in
// the summary is returned as it is.
std::string summary_text(const json& summary, const char* key, const std::string& fallback) {
    auto it = summary.find(key);
    return it != summary.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

// POST /api/admin/cloud-sync
HttpResponse update_cloud_sync(Request& req) {
    return idempotent_json_write(req, "POST /api/admin/cloud-sync", Scope::admin, [&](Tx& tx) {
        tx.ensure_caller();
        const fs::path db_path = req.app().db_path;
        const json& body = request_payload(req);
        // The body is applied over the stored state and the whole file is written back, so a
        // setting the body leaves out keeps its value.
        CloudSyncStateFile state = load_cloud_sync_state_file(db_path);
        CloudSyncConfigState& config = state.config;

        bool provider_given = false;
        when_string(body, "provider", [&](const std::string& text) {
            config.provider = normalize_cloud_sync_provider(text);
            provider_given = true;
        });
        // The label is read after the provider because a blank one takes the preset of the
        // provider just set: "dropbox" with a label of spaces stores "Dropbox".
        bool label_given = false;
        when_string(body, "provider_label", [&](const std::string& text) {
            const std::string label = trim_unicode(text);
            config.provider_label = label.empty() ? cloud_sync_provider_label(config.provider) : label;
            label_given = true;
        });
        // Naming a provider names its preset label too, unless a label comes with it.
        if (provider_given && !label_given) config.provider_label = cloud_sync_provider_label(config.provider);
        // An "enabled" that is not a boolean is passed over, not refused, and the stored value
        // stays.
        if (body.is_object() && body.contains("enabled") && body["enabled"].is_boolean())
            config.enabled = body["enabled"].get<bool>();
        // Being present is what counts: null, a number, a blank text or "[hidden]" clears the
        // stored folder, and only leaving the member out keeps it. Clearing it while sync is
        // enabled then fails the validation below.
        if (body.is_object() && body.contains("remote_directory")) {
            const json& value = body["remote_directory"];
            const std::string folder = value.is_string() ? trim_unicode(value.get<std::string>()) : std::string();
            if (folder.empty() || folder == "[hidden]")
                config.remote_directory.reset();
            else
                config.remote_directory = folder;
        }
        // The merged settings are checked, not just the body, so turning sync on also checks a
        // folder stored earlier. Nothing has been written yet when this throws.
        validate_cloud_sync_config(config, db_path);
        // As the backup settings: put back when the write fails after replacing the file.
        tx.on_rollback([before = StateFileBefore(cloud_sync_state_file_path(db_path), "cloud sync",
                                                 ServiceStores::of_database(db_path))] {
            before.put_back();
        });
        // This has to follow the rollback registration, whose capture is built from the state file
        // as it stands before the write.
        write_cloud_sync_state_file(db_path, state);
        return Ok(cloud_sync_status_payload(state));
    }, CommitSharing::alone);
}

// POST /api/admin/cloud-sync:run
HttpResponse run_cloud_sync(Request& req) {
    return idempotent_json_write(req, "POST /api/admin/cloud-sync:run", Scope::admin, [&](Tx& tx) {
        tx.ensure_caller();
        AppState& app = req.app();
        const fs::path db_path = app.db_path;
        const json& body = request_payload(req);
        CloudSyncStateFile state = load_cloud_sync_state_file(db_path);
        validate_cloud_sync_config(state.config, db_path);
        if (!state.config.enabled)
            throw ApiError::validation("enabled", "VALIDATION_FAILED", "cloud sync must be enabled before running a sync");
        // Opened before a snapshot is chosen or made, so a remote folder that cannot be used fails
        // the run without leaving a new snapshot behind.
        const HeldFolder remote = open_cloud_sync_directory(app, state.config);

        const std::optional<std::string> requested = requested_manual_backup_directory(body);
        // A blank backup_id counts as none, and the run then makes a fresh snapshot.
        std::optional<std::string> backup_id;
        when_string(body, "backup_id", [&](const std::string& text) {
            if (std::string id = trim_unicode(text); !id.empty()) backup_id = std::move(id);
        });
        fs::path snapshot_path;
        // Stays null in the response when the run copies an existing snapshot.
        json backup = nullptr;
        if (backup_id)
            snapshot_path = resolve_backup_path_from_id(*backup_id, db_path, requested).path;
        else
            backup = make_run_snapshot(app, requested, snapshot_path);

        // A damaged snapshot is refused before anything is copied.
        const json summary = backup_manifest(snapshot_path, db_path);
        CloudSyncHistoryRecord record;
        record.id = crypto::uuid_v4();
        record.provider = state.config.provider;
        record.provider_label = state.config.provider_label;
        record.backup_id = summary_text(summary, "backup_id", "");
        record.backup_name = summary_text(summary, "backup_name", "backup");
        record.backup_kind = backup_kind_for_path(snapshot_path, db_path);
        record.created_backup = !backup_id;
        // Taken after the snapshot exists and its manifest has been read, so the recorded span
        // covers the copy alone.
        record.started_at = backup_clock_now();
        // The error is held back instead of leaving at once, because the history has to be written
        // before it is answered.
        std::optional<ApiError> copy_failure;
        try {
            const RemoteCopy copy = copy_backup_path_to_remote(snapshot_path, remote, ServiceStores::of_database(db_path));
            record.status = "success";
            record.bytes = copy.bytes;
            record.remote_path = path_display_text(copy.path);
        } catch (const ApiError& e) {
            copy_failure = e;
            record.status = "failed";
            record.message = e.message();
        }
        record.completed_at = backup_clock_now();
        // A failed copy is recorded too, before its error is answered.
        push_cloud_sync_record(state, record);
        // Unlike the settings route, no rollback step is registered here, so the record of a
        // failed copy stays in the file when the error is thrown next.
        write_cloud_sync_state_file(db_path, state);
        if (copy_failure) throw *copy_failure;

        // completed_at was set after both outcomes of the copy, so it can be dereferenced for
        // synced_at.
        return Ok(json{
            {"backup", std::move(backup)},
            {"backup_id", record.backup_id},
            {"cloud_sync", cloud_sync_status_payload(state)},
            {"created_backup", record.created_backup},
            {"ok", true},
            {"record", cloud_sync_record_payload(record)},
            {"synced_at", *record.completed_at},
        });
    }, CommitSharing::alone);
}

}  // namespace corvane
