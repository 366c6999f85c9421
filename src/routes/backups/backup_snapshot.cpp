#include "routes/backups/backup_snapshot.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "diagnostics/hold_point.h"
#include "files/folder_walk.h"
#include "error/api_error.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_settings.h"
#include "routes/native_v1/attachments/attachment_records.h"
#include "state/app_state.h"
#include "state/file_descriptor.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"
#include "state/timestamps.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ApiError symlink_refused() {
    return ApiError::validation("backup_path", "INVALID_BACKUP",
                                "backup content contains symbolic links, which are not allowed");
}

std::string io_failure(const std::string& step, const fs::path& path, const std::error_code& error) {
    return step + " " + path.string() + ": " + system_error_text(error);
}

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

// A walk's failure as the backup routes answer it: a link is the INVALID_BACKUP refusal.
template <typename Walk>
auto backup_walk(Walk&& walk) {
    try {
        return walk();
    } catch (const FolderWalkError& e) {
        if (e.kind() == FolderWalkError::Kind::link) throw symlink_refused();
        if (e.kind() == FolderWalkError::Kind::live) throw live_content_refused();
        ensure_not_descriptor_shortage(e.error(), "walk " + e.path().filename().string());
        throw ApiError::internal(e.describe());
    }
}

// Page by page through SQLite's online backup, inside one read transaction of `source`:
// it needs no checkpoint, so it holds every committed write whatever the log holds.
void copy_database_online(db::Connection& source, const HeldFolder& folder, const std::string& name) {
    try {
        db::copy_database_into(source, folder.path_through(name));
    } catch (const db::DbError& e) {
        ensure_not_descriptor_shortage(e.system_error(), "copy the database into the snapshot");
        throw ApiError::internal("failed to copy database into backup bundle " + (folder.path() / name).string() + ": " +
                                 e.what());
    }
}

// The connection's busy timeout, zero while this lives: the snapshot takes the quick
// path only when nobody is in the way and otherwise copies through the backup interface.
class NoBusyWait {
public:
    explicit NoBusyWait(db::Connection& conn)
        : conn_(conn), saved_(static_cast<int>(conn.query_int64("PRAGMA busy_timeout").value_or(0))) {
        sqlite3_busy_timeout(conn_.raw(), 0);
    }
    ~NoBusyWait() { sqlite3_busy_timeout(conn_.raw(), saved_); }
    NoBusyWait(const NoBusyWait&) = delete;
    NoBusyWait& operator=(const NoBusyWait&) = delete;

private:
    db::Connection& conn_;
    int saved_;
};

// Length of a file, 0 when there is none.
std::optional<uint64_t> file_length(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return static_cast<uint64_t>(status.st_size);
    if (errno == ENOENT) return 0;
    return std::nullopt;
}

// A read-only descriptor of the live file, kept for the life of the process: closing any
// descriptor of a file drops every POSIX lock the process holds on it, SQLite's included,
// and another process could then take itself for the file's last user and delete the log
// under the live connections. Kept per file, so the inode stays the one it names. -1 when
// the file cannot be opened.
int kept_live_file_descriptor(const char* path) {
    static std::mutex mutex;
    static std::map<std::pair<dev_t, ino_t>, int> kept;
    struct stat status {};
    if (::stat(path, &status) != 0) return -1;
    std::lock_guard lock(mutex);
    const std::pair<dev_t, ino_t> key{status.st_dev, status.st_ino};
    if (auto it = kept.find(key); it != kept.end()) return it->second;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat opened {};
    // A file replaced between the two looks is left open and not used.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) return -1;
    kept.emplace(key, fd);
    return fd;
}

// Begins `read` on an emptied log; false, with no read, when no try found one. Writers that keep no writer lock (the
// record of token uses, other programs) may commit between the checkpoint and the read;
// a few more tries, a little apart, find a gap long before the online copy would end.
bool pin_emptied_log(db::Connection& source, const char* log, std::optional<db::Transaction>& read) {
    constexpr int kTries = 20;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        {
            NoBusyWait no_wait(source);
            auto checkpoint = source.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
            while (checkpoint.step()) {
            }
        }
        read.emplace(source, db::Transaction::Mode::Deferred);
        source.query_int64("SELECT COUNT(*) FROM sqlite_schema");
        if (file_length(log) == uint64_t{0}) return true;
        read.reset();
        if (attempt < kTries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The main file copied byte for byte while a read transaction pins it. A read begun while
// the log is empty reads the main file alone, and until it ends SQLite lets no checkpoint
// (ours, the pool's, another process's) write into that file: writers only append to the
// log. So the file is then exactly the last committed state, and the kernel copies it.
// False, with nothing left at `target`, when the log is not empty inside the read or
// anything fails.
bool copy_database_file(db::Connection& source, const HeldFolder& folder, const std::string& name,
                        const std::function<void()>& while_pinned) {
    const char* live = sqlite3_db_filename(source.raw(), "main");
    if (!live || !*live || source.in_transaction()) return false;
    bool made = false;
    auto discard = [&] {
        if (made) ::unlinkat(folder.fd(), name.c_str(), 0);
        return false;
    };
    const char* log = sqlite3_filename_wal(live);
    if (!log) return false;
    try {
        std::optional<db::Transaction> read;
        if (!pin_emptied_log(source, log, read)) return false;

        // The kept descriptor must name the file this connection reads: same size, same header.
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(source.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
            !file->pMethods)
            return false;
        sqlite3_int64 size = 0;
        if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 100) return false;
        const int in = kept_live_file_descriptor(live);
        struct stat status {};
        if (in < 0 || ::fstat(in, &status) != 0 || status.st_size != size) return false;
        char header[100];
        char kept_header[100];
        if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK ||
            ::pread(in, kept_header, sizeof kept_header, 0) != static_cast<ssize_t>(sizeof kept_header) ||
            std::memcmp(header, kept_header, sizeof header) != 0)
            return false;

        FileDescriptor out(::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    kPrivateFileMode));
        if (!out.valid()) return false;
        made = true;
        if (::fchmod(out.get(), kPrivateFileMode) != 0) return discard();
        if (copy_file_bytes(in, out.get(), static_cast<uint64_t>(size), while_pinned).error) return discard();
        // Bytes 18 and 19 say the file is written through a log; the copy is used alone.
        const unsigned char rollback[2] = {1, 1};
        if (::pwrite(out.get(), rollback, sizeof rollback, 18) != static_cast<ssize_t>(sizeof rollback))
            return discard();
        if (out.close() != 0) return discard();
        read->commit();
        return true;
    } catch (const db::DbError&) {
        return discard();
    }
}

}  // namespace

std::string backup_clock_now() {
    try {
        return now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
}

void checkpoint_before_snapshot(db::Connection& conn) {
    try {
        auto checkpoint = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
        while (checkpoint.step()) {
        }
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to checkpoint database: ") + e.what());
    }
}

ContentStats directory_content_stats(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    if (!S_ISDIR(status.st_mode)) return {1, static_cast<uint64_t>(status.st_size)};
    return backup_walk([&] {
        const FileDescriptor folder = open_walk_root(path, true);
        const TreeTotals totals = tree_totals(folder.get(), path);
        return ContentStats{totals.files, totals.bytes};
    });
}

void copy_directory_recursive(const fs::path& source, const fs::path& destination, const ServiceStores& stores) {
    backup_walk([&] { return copy_tree(source, destination, LinkRule::refuse, stores); });
}

void copy_directory_recursive_into(const fs::path& source, const HeldFolder& parent, const std::string& name,
                                   const ServiceStores& stores) {
    backup_walk([&] {
        const FileDescriptor from = open_walk_root(source, false);
        return copy_tree_at(from.get(), source, parent.fd(), name, parent.path() / name, LinkRule::refuse, stores);
    });
}

DatabaseCopyMethod copy_live_database_into(db::Connection& source, const HeldFolder& folder, const std::string& name,
                                           const std::function<void()>& while_pinned) {
    if (copy_database_file(source, folder, name, while_pinned)) return DatabaseCopyMethod::file;
    copy_database_online(source, folder, name);
    // SQLite creates the file with its own default mode.
    if (::fchmodat(folder.fd(), name.c_str(), kPrivateFileMode, AT_SYMLINK_NOFOLLOW) != 0)
        throw ApiError::internal(
            io_failure("failed to copy database into backup bundle", folder.path() / name, errno_code(errno)));
    return DatabaseCopyMethod::online_backup;
}

DatabaseCopyMethod copy_live_database(db::Connection& source, const fs::path& target,
                                      const std::function<void()>& while_pinned) {
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const HeldFolder folder(FileDescriptor(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), parent);
    if (!folder.valid())
        throw ApiError::internal(io_failure("failed to copy database into backup bundle", target, errno_code(errno)));
    return copy_live_database_into(source, folder, target.filename().string(), while_pinned);
}

namespace {

// The snapshot folder under its hidden name until it is complete, made, filled, renamed and,
// unless moved into place, removed through the backup folder's descriptor: a backup folder
// moved or swapped for a link meanwhile receives nothing and keeps no partial folder.
class PartialSnapshot {
public:
    PartialSnapshot(const HeldFolder& backup_folder, std::string name)
        : backup_folder_(backup_folder), name_(std::move(name)) {
        const fs::path path = backup_folder_.path() / name_;
        if (::mkdirat(backup_folder_.fd(), name_.c_str(), kPrivateFolderMode) != 0)
            throw ApiError::internal(io_failure("failed to create backup bundle directory", path, errno_code(errno)));
        FileDescriptor folder(open_folder_at(backup_folder_.fd(), name_));
        if (!folder.valid() || ::fchmod(folder.get(), kPrivateFolderMode) != 0) {
            const int error = errno;
            folder.close();
            // Made first: it frees the descriptors the removal needs.
            const ApiError failure =
                is_descriptor_shortage(error)
                    ? descriptor_shortage("open the new snapshot folder", error)
                    : ApiError::internal(io_failure("failed to create backup bundle directory", path, errno_code(error)));
            remove_quietly();
            throw failure;
        }
        folder_ = HeldFolder(std::move(folder), path);
    }
    ~PartialSnapshot() {
        if (placed_) return;
        folder_ = HeldFolder();
        remove_quietly();
    }
    PartialSnapshot(const PartialSnapshot&) = delete;
    PartialSnapshot& operator=(const PartialSnapshot&) = delete;
    const HeldFolder& folder() const { return folder_; }
    const fs::path& path() const { return folder_.path(); }

    // Everything written reaches the disk, then the folder takes its name and the backup
    // folder records the rename.
    void place_as(const std::string& name) {
        auto failure = [&](const fs::path& path) {
            return ApiError::internal(io_failure("failed to write backup bundle to disk", path, errno_code(errno)));
        };
        if (::syncfs(folder_.fd()) != 0) throw failure(path());
        if (::renameat(backup_folder_.fd(), name_.c_str(), backup_folder_.fd(), name.c_str()) != 0)
            throw failure(backup_folder_.path() / name);
        placed_ = true;
        if (::fsync(backup_folder_.fd()) != 0) throw failure(backup_folder_.path());
    }

private:
    void remove_quietly() noexcept {
        try {
            remove_tree_at(backup_folder_.fd(), name_, backup_folder_.path() / name_);
        } catch (const FolderWalkError& e) {
            if (e.error() != ENOENT) spdlog::warn("partial snapshot not removed: {}", e.describe());
        } catch (...) {
        }
    }

    const HeldFolder& backup_folder_;
    std::string name_;
    HeldFolder folder_;
    bool placed_ = false;
};

void write_manifest(const HeldFolder& folder, const std::string& text) {
    FileDescriptor out(::openat(folder.fd(), "manifest.json", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                kPrivateFileMode));
    if (!out.valid()) ensure_not_descriptor_shortage(errno, "create the snapshot's manifest");
    if (!out.valid() || ::fchmod(out.get(), kPrivateFileMode) != 0 || !write_fully(out.get(), text.data(), text.size()) ||
        out.close() != 0)
        throw ApiError::internal(
            io_failure("failed to write backup manifest", folder.path() / "manifest.json", errno_code(errno)));
}

// "<prefix>-<stamp>-<32 hex>" with the stamp of `backup_clock_now` ("-" for ":").
bool is_snapshot_name_shape(std::string_view name) {
    for (std::string_view prefix : {"corvane-backup-", "corvane-auto-backup-", "corvane-restore-guard-"}) {
        if (name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view rest = name.substr(prefix.size());
        if (rest.size() != 24 + 1 + 32 || rest[24] != '-') return false;
        const std::string_view stamp = rest.substr(0, 24);
        for (size_t i = 0; i < 24; ++i) {
            const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
            const char fixed = i == 4 || i == 7 || i == 13 || i == 16 ? '-' : i == 10 ? 'T' : i == 19 ? '.' : i == 23 ? 'Z' : 0;
            if (fixed ? stamp[i] != fixed : !digit) return false;
        }
        for (char c : rest.substr(25))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    }
    return false;
}

// The folder named was swapped after it was opened: the snapshot lies where it was written,
// and the answer names that place, by the kernel's name of the folder written into, never
// the path that now leads elsewhere.
void name_where_written(BackupSnapshot& snapshot) {
    struct stat made {}, named {};
    if (::fstatat(snapshot.backup_folder.fd(), snapshot.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (::stat(snapshot.folder.c_str(), &named) == 0 && FileIdentity::of(named) == FileIdentity::of(made)) return;
    std::error_code error;
    const fs::path where = fs::read_symlink(std::string(kHeldFolderPathPrefix) + std::to_string(snapshot.backup_folder.fd()), error);
    // A folder removed meanwhile has no place to name.
    if (error || !where.is_absolute() || where.native().ends_with(" (deleted)")) return;
    spdlog::warn("the backup folder {} was replaced while the snapshot {} was written; it lies in {}",
                 snapshot.backup_folder.path().string(), snapshot.name, where.string());
    snapshot.backup_folder = snapshot.backup_folder.named(where);
    snapshot.folder = where / snapshot.name;
}

}  // namespace

bool is_snapshot_name(std::string_view name) { return is_snapshot_name_shape(name); }

BackupSnapshot create_backup_bundle(db::Connection& source, const std::optional<HeldFolder>& evidence,
                                    const HeldFolder& backup_folder, const std::string& prefix,
                                    const std::function<void()>& while_pinned) {
    std::string stamp = backup_clock_now();
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    std::string uuid = crypto::uuid_v4();
    std::erase(uuid, '-');
    const std::string name = prefix + "-" + stamp + "-" + uuid;
    BackupSnapshot snapshot;
    snapshot.folder = backup_folder.path() / name;
    snapshot.backup_folder = backup_folder;
    snapshot.name = name;
    PartialSnapshot partial(backup_folder, std::string(kPartialSnapshotPrefix) + name);

    std::optional<fs::path> evidence_copy;
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // The evidence is copied beside the database: one mostly waits on the disk, the other
    // on creating files. The future's destructor waits for it whatever happens here, before
    // the partial folder goes.
    std::future<ContentStats> copied_evidence;
    double evidence_seconds = 0;
    if (evidence) {
        evidence_copy = partial.path() / "evidence";
        // The evidence folder is walked: a file of the live database put there is never read.
        const char* live = sqlite3_db_filename(source.raw(), "main");
        const ServiceStores stores = ServiceStores::of_database(live ? live : "");
        copied_evidence = std::async(std::launch::async, [&, stores] {
            // Counted as written: the copy's own files and sizes, without walking it again.
            const TreeTotals totals = backup_walk([&] {
                return copy_tree_at(evidence->fd(), evidence->path(), partial.folder().fd(), "evidence", *evidence_copy,
                                    LinkRule::refuse, stores);
            });
            evidence_seconds = std::chrono::duration<double>(Clock::now() - started).count();
            return ContentStats{totals.files, totals.bytes};
        });
    }
    const DatabaseCopyMethod method = copy_live_database_into(source, partial.folder(), "database.db", while_pinned);
    const double database_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (copied_evidence.valid()) {
        const ContentStats stats = copied_evidence.get();
        snapshot.attachment_file_count = stats.files;
        snapshot.attachment_file_bytes = stats.bytes;
    }
    try {
        const FileDescriptor copy(evidence ? open_folder_at(partial.folder().fd(), "evidence") : -1);
        snapshot.missing_evidence = warn_of_missing_evidence(source, copy.get(), "snapshot " + name);
    } catch (const db::DbError& e) {
        spdlog::warn("snapshot {}: its attachments' files not checked: {}", name, e.what());
    }
    spdlog::info("snapshot {}: database {:.2f} s ({}), evidence {:.2f} s ({} files) beside it",
                 name, database_seconds, method == DatabaseCopyMethod::file ? "file copy" : "online backup",
                 evidence_seconds, snapshot.attachment_file_count);
    hold_point("snapshot-before-manifest");

    // The manifest names its own folder: a folder whose manifest names another is not ours.
    ordered_json manifest;
    manifest["attachment_file_bytes"] = snapshot.attachment_file_bytes;
    manifest["attachment_file_count"] = snapshot.attachment_file_count;
    manifest["backup_name"] = name;
    manifest["created_at"] = backup_clock_now();
    manifest["database_file"] = "database.db";
    manifest["evidence_directory"] = evidence_copy ? ordered_json("evidence") : ordered_json(nullptr);
    manifest["format"] = "corvane-backup-bundle";
    write_manifest(partial.folder(), manifest.dump(2));
    partial.place_as(name);

    name_where_written(snapshot);
    snapshot.database_copy = snapshot.folder / "database.db";
    if (evidence_copy) snapshot.evidence_copy = snapshot.folder / "evidence";
    return snapshot;
}

ServiceStores service_stores_of(AppState& app) {
    ServiceStores stores = service_stores(app.db_path);
    // The folders held count by what they are, wherever their paths lead now.
    for (RuntimeFolder kept : {RuntimeFolder::data, RuntimeFolder::evidence, RuntimeFolder::imports,
                               RuntimeFolder::migration_backups})
        if (std::optional<HeldFolder> held = app.runtime_folder_to_read(kept)) stores.add_kept_folder(held->fd());
    if (std::optional<HeldFolder> held = app.runtime_folder_to_read(RuntimeFolder::backups))
        stores.add_backup_folder(held->fd());
    return stores;
}

HeldFolder open_backup_folder(AppState& app, const fs::path& folder, bool make) {
    std::optional<fs::path> runtime_backups;
    try {
        runtime_backups = runtime_folder_path(app.db_path, RuntimeFolder::backups);
    } catch (const StartupError&) {
        // No runtime tree to hold one: the folder is opened as named.
    }
    // The default folder of the runtime tree is held; it is checked, and made again, as such.
    if (!explicit_backup_dir_override() && runtime_backups && folder == *runtime_backups)
        return app.runtime_folder(RuntimeFolder::backups).named(folder);
    FileDescriptor opened = open_named_folder(folder, service_stores_of(app), "backup_directory",
                                              {.may_be_backup_folder = true}, make, "failed to create backup directory");
    if (!opened.valid()) return HeldFolder(std::move(opened), folder);
    // Another way to the runtime folder: the one held.
    if (std::optional<HeldFolder> held = app.runtime_folder_to_read(RuntimeFolder::backups)) {
        struct stat named {}, own {};
        if (::fstat(opened.get(), &named) == 0 && ::fstat(held->fd(), &own) == 0 &&
            FileIdentity::of(named) == FileIdentity::of(own))
            return app.runtime_folder(RuntimeFolder::backups).named(folder);
    }
    return HeldFolder(std::move(opened), folder);
}

BackupSnapshot take_backup_snapshot(AppState& app, db::Connection& source, const fs::path& folder,
                                    const std::string& prefix, const std::function<void()>& while_pinned) {
    const HeldFolder backups = open_backup_folder(app, folder, true);
    // Checked and open: from here on the folder's path is never looked up again.
    hold_point("backup-folder-opened");
    std::optional<HeldFolder> evidence = app.runtime_folder_to_read(RuntimeFolder::evidence);
    if (!evidence) {
        // Nothing of the service's there: no evidence copy, unless something else stands in
        // the folder's place, which fails the copy as it always did.
        const fs::path path = evidence_directory(app.db_path);
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) {
            if (S_ISLNK(status.st_mode)) throw symlink_refused();
            throw ApiError::internal(io_failure("failed to read directory", path, errno_code(ENOTDIR)));
        }
    }
    return create_backup_bundle(source, evidence, backups, prefix, while_pinned);
}

void remove_partial_snapshots(const HeldFolder& backup_folder) {
    if (!backup_folder.valid()) return;
    std::vector<FolderEntry> entries;
    try {
        entries = read_folder(backup_folder.fd(), backup_folder.path());
    } catch (const FolderWalkError& e) {
        spdlog::warn("partial snapshots not swept: {}", e.describe());
        return;
    }
    // Only a folder behind one of the two hidden names the service gives its own snapshots.
    auto hidden_snapshot = [](std::string_view name, std::string_view prefix) {
        return name.substr(0, prefix.size()) == prefix && is_snapshot_name_shape(name.substr(prefix.size()));
    };
    for (const FolderEntry& entry : entries) {
        const bool partial = hidden_snapshot(entry.name, kPartialSnapshotPrefix);
        if (!S_ISDIR(entry.status.st_mode) || (!partial && !hidden_snapshot(entry.name, kRemovingSnapshotPrefix)))
            continue;
        try {
            remove_tree_at(backup_folder.fd(), entry.name, backup_folder.path() / entry.name);
            if (partial)
                spdlog::info("removed the partial snapshot {}", entry.name);
            else
                spdlog::info("finished removing the snapshot {}", entry.name);
        } catch (const FolderWalkError& e) {
            if (e.error() != ENOENT) spdlog::warn("partial snapshot not removed: {}", e.describe());
        }
    }
}

fs::path create_guard_backup(AppState& app, db::Connection& source, const std::function<void()>& while_pinned) {
    // On the disk before the restore it guards commits, as every snapshot is once written:
    // else a crash could keep the restored books and lose the copy of those they replaced.
    return take_backup_snapshot(app, source, backup_directory(app.db_path), "corvane-restore-guard", while_pinned)
        .folder;
}

json build_backup_created_response(const BackupSnapshot& snapshot, const fs::path& db_path,
                                   const std::string& kind) {
    // Counted where it was written, not wherever its path leads now.
    ContentStats stats;
    try {
        stats = backup_walk([&] {
            const FileDescriptor folder(open_folder_at(snapshot.backup_folder.fd(), snapshot.name));
            if (!folder.valid()) ensure_not_descriptor_shortage(errno, "count the new snapshot");
            if (!folder.valid())
                throw ApiError::internal(io_failure("failed to inspect", snapshot.folder, errno_code(errno)));
            const TreeTotals totals = tree_totals(folder.get(), snapshot.folder);
            return ContentStats{totals.files, totals.bytes};
        });
    } catch (const ApiError& e) {
        if (e.kind() != ApiError::Kind::Unavailable) throw;
        // The snapshot is whole and in place: it is answered, its size taken from what was
        // written (by name, which takes no descriptor), never reported as not made.
        stats.bytes = snapshot.attachment_file_bytes;
        for (const char* file : {"database.db", "manifest.json"}) {
            struct stat status {};
            if (::fstatat(snapshot.backup_folder.fd(), (snapshot.name + "/" + file).c_str(), &status,
                          AT_SYMLINK_NOFOLLOW) == 0)
                stats.bytes += static_cast<uint64_t>(status.st_size);
        }
    }
    json answer = {
        {"attachment_file_bytes", snapshot.attachment_file_bytes},
        {"attachment_file_count", snapshot.attachment_file_count},
        {"backup_directory", visible_path(snapshot.backup_folder.path())},
        {"backup_id", backup_inventory_id(snapshot.folder)},
        {"backup_name", backup_name(snapshot.folder)},
        {"backup_path", visible_path(snapshot.folder)},
        {"bytes", stats.bytes},
        {"created_at", backup_clock_now()},
        {"database_path", visible_path(snapshot.database_copy)},
        {"db_path", visible_path(db_path)},
        {"evidence_path", snapshot.evidence_copy ? json(visible_path(*snapshot.evidence_copy)) : json(nullptr)},
        {"format", "corvane-backup-bundle"},
        {"kind", kind},
        {"ok", true},
    };
    // A snapshot never reads as whole while files the books register are not in it.
    if (!snapshot.missing_evidence.empty()) answer["warnings"] = snapshot.missing_evidence;
    return answer;
}

}  // namespace corvane
