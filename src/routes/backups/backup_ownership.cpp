#include "routes/backups/backup_ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "diagnostics/hold_point.h"
#include "files/folder_walk.h"
#include "routes/backups/backup_snapshot.h"
#include "state/app_state.h"
#include "state/file_descriptor.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A manifest is a few hundred bytes; anything much larger is not one of ours.
constexpr off_t kManifestLimit = 64 * 1024;

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "corvane-schema-v<N>-to-v<M>-<stamp>-<32 hex>.db", as the schema upgrade names its copies.
bool is_migration_copy_name(std::string_view name) {
    constexpr std::string_view head = "corvane-schema-v";
    constexpr std::string_view tail = ".db";
    if (name.size() < head.size() + tail.size() || name.substr(0, head.size()) != head ||
        name.substr(name.size() - tail.size()) != tail)
        return false;
    std::string_view rest = name.substr(head.size(), name.size() - head.size() - tail.size());
    const size_t to = rest.find("-to-v");
    if (to == std::string_view::npos || !all_digits(rest.substr(0, to))) return false;
    rest = rest.substr(to + 5);
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash))) return false;
    // The rest is shaped as a snapshot's stamp and identifier.
    return is_snapshot_name(std::string("corvane-backup-") + std::string(rest.substr(dash + 1)));
}

// The regular file `name` of the open folder, opened without following a link, when it has
// exactly one link; -1 otherwise. It is looked at through an O_PATH descriptor first and
// opened through that one only then, as open_named_file does: a file of one link here is
// not the live database nor one of its side files, each of which has its link beside the
// database, so no lock SQLite holds on them is dropped by closing it.
int open_single_file(int folder_fd, const char* name, struct stat& status) {
    const FileDescriptor found(::openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found.valid() || ::fstat(found.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1)
        return -1;
    const std::string through = "/proc/self/fd/" + std::to_string(found.get());
    return ::open(through.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// A manifest of the snapshot format; one that names a folder (ours write the name) must
// name this one, so a copy of another snapshot's manifest does not pass.
bool manifest_fits_folder(int snapshot_fd, const std::string& name) {
    struct stat status {};
    FileDescriptor manifest(open_single_file(snapshot_fd, "manifest.json", status));
    if (!manifest.valid() || status.st_size > kManifestLimit) return false;
    std::string text(static_cast<size_t>(status.st_size), '\0');
    if (::pread(manifest.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return false;
    auto format = parsed.find("format");
    auto named = parsed.find("backup_name");
    return format != parsed.end() && *format == "corvane-backup-bundle" && (named == parsed.end() || *named == name);
}

// A regular file of one link, opened without following a link, that starts with the SQLite
// header.
bool is_single_sqlite_file(int folder_fd, const char* name) {
    struct stat status {};
    FileDescriptor file(open_single_file(folder_fd, name, status));
    char header[16];
    return file.valid() && ::pread(file.get(), header, sizeof header, 0) == 16 &&
           std::memcmp(header, "SQLite format 3", 16) == 0;
}

// The entries of an open folder; none when it cannot be read, which makes it no snapshot.
std::optional<std::vector<FolderEntry>> readable_entries(int folder_fd, const fs::path& path) {
    try {
        return read_folder(folder_fd, path);
    } catch (const FolderWalkError&) {
        return std::nullopt;
    }
}

// Only real folders and regular files of one link, all the way down.
bool holds_no_link(int folder_fd, const fs::path& path) {
    const std::optional<std::vector<FolderEntry>> entries = readable_entries(folder_fd, path);
    if (!entries) return false;
    for (const FolderEntry& entry : *entries) {
        if (S_ISREG(entry.status.st_mode) && entry.status.st_nlink == 1) continue;
        if (!S_ISDIR(entry.status.st_mode)) return false;
        FileDescriptor inner(open_folder_at(folder_fd, entry.name));
        if (!inner.valid() || !holds_no_link(inner.get(), path / entry.name)) return false;
    }
    return true;
}

// The snapshot's own entries and nothing else: its manifest, its database copy and, when
// one was made, its evidence copy.
bool snapshot_shape_is_sound(int snapshot_fd, const std::string& name) {
    const std::optional<std::vector<FolderEntry>> entries = readable_entries(snapshot_fd, name);
    if (!entries) return false;
    for (const FolderEntry& entry : *entries) {
        if (entry.name == "manifest.json" || entry.name == "database.db") continue;
        if (entry.name != "evidence" || !S_ISDIR(entry.status.st_mode)) return false;
        FileDescriptor evidence(open_folder_at(snapshot_fd, entry.name));
        if (!evidence.valid() || !holds_no_link(evidence.get(), fs::path(name) / entry.name)) return false;
    }
    return manifest_fits_folder(snapshot_fd, name) && is_single_sqlite_file(snapshot_fd, "database.db");
}

}  // namespace

bool is_own_backup_at(int folder_fd, const std::string& name, BackupEntryKind kind) {
    if (kind == BackupEntryKind::migration_copy) {
        if (!is_migration_copy_name(name)) return false;
        return is_single_sqlite_file(folder_fd, name.c_str());
    }
    if (!is_snapshot_name(name)) return false;
    FileDescriptor snapshot(open_folder_at(folder_fd, name));
    return snapshot.valid() && snapshot_shape_is_sound(snapshot.get(), name);
}

namespace {

FileDescriptor open_parent(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return FileDescriptor(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

bool is_own_backup(const fs::path& path, BackupEntryKind kind) {
    const FileDescriptor folder = open_parent(path);
    return folder.valid() && is_own_backup_at(folder.get(), path.filename().string(), kind);
}

BackupRemoval remove_own_backup(AppState& app, const fs::path& path, BackupEntryKind kind) {
    const std::string name = path.filename().string();
    const HeldFolder folder = app.folder_at(path.has_parent_path() ? path.parent_path() : fs::path("."), false);
    if (!folder.valid()) return {BackupRemoval::Outcome::failed, errno};
    struct stat status {};
    if (::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return {BackupRemoval::Outcome::failed, errno};
    if (!is_own_backup_at(folder.fd(), name, kind)) return {BackupRemoval::Outcome::not_ours, 0};
    std::string doomed = name;
    if (kind == BackupEntryKind::snapshot) {
        // Renamed first, and the rename on the disk, to a name the service gives only a snapshot
        // it is removing: a removal cut short leaves that name for the next sweep to finish,
        // never a half-emptied folder that no longer passes the test above.
        doomed = std::string(kRemovingSnapshotPrefix) + name;
        if (::renameat(folder.fd(), name.c_str(), folder.fd(), doomed.c_str()) != 0)
            return {BackupRemoval::Outcome::failed, errno};
        if (::fsync(folder.fd()) != 0) return {BackupRemoval::Outcome::failed, errno};
        hold_point("snapshot-removal-renamed");
    }
    try {
        remove_tree_at(folder.fd(), doomed, path.parent_path() / doomed);
    } catch (const FolderWalkError& e) {
        return {BackupRemoval::Outcome::failed, e.error()};
    }
    return {BackupRemoval::Outcome::removed, 0};
}

}  // namespace corvane
