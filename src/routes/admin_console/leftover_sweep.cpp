#include "routes/admin_console/leftover_sweep.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "error/api_error.h"
#include "files/folder_walk.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_settings.h"
#include "routes/backups/backup_snapshot.h"
#include "routes/backups/restore_working_file.h"
#include "routes/backups/restore_evidence_swap.h"
#include "routes/book_bundles/bundle_evidence.h"
#include "routes/book_bundles/bundle_files.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/attachments/attachment_records.h"
#include "state/app_state.h"
#include "state/file_descriptor.h"
#include "state/runtime_dirs.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool book_exists(db::Connection& conn, const std::string& id) {
    auto statement = conn.prepare("SELECT 1 FROM books WHERE id = ?1");
    statement.bind_all(id);
    return statement.step();
}

// Removes, in the open folder, every entry whose name `ours` accepts.
template <typename Accept>
void remove_entries(const HeldFolder& folder, Accept&& ours) {
    if (!folder.valid()) return;
    for (const FolderEntry& entry : read_folder(folder.fd(), folder.path())) {
        if (!ours(folder.fd(), entry)) continue;
        try {
            remove_tree_at(folder.fd(), entry.name, folder.path() / entry.name);
            spdlog::info("removed {} left by an interrupted run", (folder.path() / entry.name).string());
        } catch (const FolderWalkError& e) {
            if (e.error() != ENOENT) spdlog::warn("leftover not removed: {}", e.describe());
        }
    }
}

// Staged evidence of an import: moved into place when its book committed, else removed.
void settle_import_evidence(db::Connection& conn, const HeldFolder& evidence) {
    remove_entries(evidence, [&](int folder_fd, const FolderEntry& entry) {
        if (!starts_with(entry.name, kImportEvidencePrefix) || !S_ISDIR(entry.status.st_mode)) return false;
        const std::string book_id = entry.name.substr(kImportEvidencePrefix.size());
        if (!has_uuid_shape(book_id)) return false;  // not a name the import gives
        if (!book_exists(conn, book_id)) return true;
        struct stat status {};
        if (::fstatat(folder_fd, book_id.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            place_import_evidence(evidence, entry.name, book_id);
        return false;
    });
}

// A runtime folder moved or copied, or a database put in place on a fresh installation:
// the rows name their evidence where this installation keeps it.
void point_attachments_at_local_evidence(db::Connection& conn, const HeldFolder& evidence) {
    std::error_code error;
    const fs::path named = fs::canonical(evidence.path(), error);
    if (error) return;  // no evidence folder: no file to point at
    try {
        // Deferred: a start whose rows name their files as they are named writes nothing.
        db::Transaction tx(conn, db::Transaction::Mode::Deferred);
        point_attachments_at_managed_files(conn, evidence.fd(), named);
        tx.commit();
    } catch (const db::DbError& e) {
        spdlog::warn("attachments not pointed at this installation's evidence folder: {}", e.what());
    }
}

// Below the evidence folder: the evidence files no attachment names, kept by book.
constexpr const char* kSetAsideEvidenceFolder = ".corvane-set-aside";

// "<uuid>" or "<uuid>.<extension>": the names the service gives evidence files.
std::optional<std::string> attachment_id_of_file(const std::string& name) {
    constexpr std::size_t kUuidLength = 36;
    if (name.size() < kUuidLength || !has_uuid_shape(std::string_view(name).substr(0, kUuidLength))) return std::nullopt;
    const std::string_view rest = std::string_view(name).substr(kUuidLength);
    if (!rest.empty() && (rest.size() < 2 || rest.front() != '.')) return std::nullopt;
    return name.substr(0, kUuidLength);
}

// An evidence file of the service's own naming that no attachment row names: an upload
// killed before its commit left it. It is set aside, kept and named, never removed: the
// file may still be someone's only copy of a document (a database put back from an older
// copy without its evidence).
void set_aside_unnamed_evidence(db::Connection& conn, const HeldFolder& evidence) {
    auto named = conn.prepare("SELECT 1 FROM attachments WHERE id = ?1");
    auto has_row = [&](const std::string& id) {
        named.reset();
        named.bind_all(id);
        return named.step();
    };
    FileDescriptor aside(-1);
    for (const FolderEntry& book : read_folder(evidence.fd(), evidence.path())) {
        if (!S_ISDIR(book.status.st_mode) || !has_uuid_shape(book.name)) continue;
        const FileDescriptor folder(open_book_evidence_folder(evidence.fd(), book.name));
        if (!folder.valid()) continue;
        const fs::path shown = evidence.path() / book.name;
        for (const FolderEntry& file : read_folder(folder.get(), shown)) {
            if (!S_ISREG(file.status.st_mode)) continue;
            const std::optional<std::string> id = attachment_id_of_file(file.name);
            if (!id || has_row(*id)) continue;
            if (!aside.valid()) {
                if (::mkdirat(evidence.fd(), kSetAsideEvidenceFolder, kPrivateFolderMode) != 0 && errno != EEXIST)
                    throw FolderWalkError(FolderWalkError::Kind::io, "failed to create directory",
                                          evidence.path() / kSetAsideEvidenceFolder, errno);
                aside = FileDescriptor(open_folder_at(evidence.fd(), kSetAsideEvidenceFolder));
                if (!aside.valid())
                    throw FolderWalkError(FolderWalkError::Kind::io, "failed to open directory",
                                          evidence.path() / kSetAsideEvidenceFolder, errno);
            }
            if (::mkdirat(aside.get(), book.name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) continue;
            const FileDescriptor into(open_folder_at(aside.get(), book.name));
            const fs::path placed = evidence.path() / kSetAsideEvidenceFolder / book.name / file.name;
            if (!into.valid() || ::renameat(folder.get(), file.name.c_str(), into.get(), file.name.c_str()) != 0 ||
                ::fsync(into.get()) != 0 || ::fsync(folder.get()) != 0) {
                spdlog::warn("evidence file {} that no attachment names is not set aside: {}",
                             (shown / file.name).string(), std::strerror(errno));
                continue;
            }
            spdlog::warn("evidence file {} is named by no attachment (an upload interrupted before its commit left "
                         "it): set aside, kept as {}",
                         (shown / file.name).string(), placed.string());
        }
    }
}

// What a write of a file under a temporary name in its folder left (an export killed before
// its rename): ".corvane-" and 32 hexadecimal digits, ".part". No answer named it.
bool is_partial_written_file(const FolderEntry& entry) {
    constexpr std::string_view kPrefix = ".corvane-";
    constexpr std::string_view kSuffix = ".part";
    const std::string_view name = entry.name;
    if (!S_ISREG(entry.status.st_mode) || name.size() != kPrefix.size() + 32 + kSuffix.size() ||
        !starts_with(name, kPrefix) || name.substr(name.size() - kSuffix.size()) != kSuffix)
        return false;
    for (char c : name.substr(kPrefix.size(), 32))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_partial_or_staging(const FolderEntry& entry) {
    return starts_with(entry.name, kBundleImportStagingPrefix) || starts_with(entry.name, kBundleExportStagingPrefix);
}

}  // namespace

void sweep_leftovers(db::Connection& conn, AppState& app, LeftoverScope scope) {
    const fs::path& db_path = app.db_path;
    try {
        // The backup folder the snapshots of the service and its exports by default go to:
        // the runtime one as it is held, a configured one (the user's, held by nothing) opened
        // for this sweep alone.
        std::optional<HeldFolder> backups;
        if (auto configured = explicit_backup_dir_override())
            backups = HeldFolder::open_path(*configured, false);
        else
            backups = app.runtime_folder_to_read(RuntimeFolder::backups);
        if (backups) {
            remove_partial_snapshots(*backups);
            if (scope == LeftoverScope::startup) remove_entries(*backups, [](int, const FolderEntry& entry) {
                return is_partial_written_file(entry);
            });
        }
        if (auto manual = load_backup_settings_state_file(db_path).manual_backup_directory)
            remove_partial_snapshots(HeldFolder::open_path(*manual, false));
        // A restore holds the writer lock from its staging to its swap, and so does a cleanup;
        // still, only a start settles what a restore left.
        if (scope == LeftoverScope::startup) {
            if (auto root = app.runtime_folder_to_read(RuntimeFolder::root)) {
                if (auto placed = settle_restore_evidence(conn, *root, evidence_directory(db_path));
                    placed && app.folders)
                    app.folders->take_placed(RuntimeFolder::evidence, *placed);
                // A restore swaps a linked evidence folder beside the folder the link leads to.
                if (auto place = linked_evidence_swap_place(*root, evidence_directory(db_path)))
                    if (auto placed = settle_restore_evidence(conn, place->parent, place->managed);
                        placed && app.folders)
                        app.folders->take_placed(RuntimeFolder::evidence, *placed);
            }
            if (auto evidence = app.runtime_folder_to_read(RuntimeFolder::evidence)) {
                point_attachments_at_local_evidence(conn, *evidence);
                set_aside_unnamed_evidence(conn, *evidence);
            }
            const fs::path database_folder = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
            remove_entries(app.folder_at(database_folder, false), [](int, const FolderEntry& entry) {
                return S_ISREG(entry.status.st_mode) && starts_with(entry.name, kRestoreWorkingFilePrefix);
            });
        }
        if (auto evidence = app.runtime_folder_to_read(RuntimeFolder::evidence)) settle_import_evidence(conn, *evidence);
        if (scope == LeftoverScope::startup)
            if (auto staging = app.runtime_folder_to_read(RuntimeFolder::staging))
                remove_entries(*staging, [](int, const FolderEntry& entry) { return is_partial_or_staging(entry); });
    } catch (const std::exception& e) {
        spdlog::warn("leftovers of interrupted runs not swept: {}", e.what());
    }
}

}  // namespace corvane
