#pragma once

// The runtime folders the service keeps its files in: the companion root of the database and
// every folder it writes below it: data, backups, evidence, imports, migration-backups,
// staging, backup-settings, cloud-sync and logs. The backup folder
// CORVANE_BACKUP_DIR names is the user's, not one of them: it is opened for each operation
// like a folder a request names, never held between operations (a drive holding it can be
// ejected) and never narrowed. Each runtime folder is opened once at start and held by an O_PATH descriptor;
// the files made, read, renamed or removed in it are reached relative to that descriptor,
// never by a path looked up again, so a folder moved, made again or swapped for a link after
// the start receives nothing. A held descriptor keeps its folder's inode, so its number never
// comes back to another folder.
//
// At start a folder owned by another user, or a link to one, ends the start naming it; one of
// the service's user that group or others may use is narrowed to 0700. A link the user set
// up before the start to a folder of their own is held through it (the link itself is noted);
// any link found later is never followed. Before each use the path is compared with the
// folder held: one removed is made again (0700) below the root; one moved away (the folder
// held is still there, elsewhere) is not taken as removed: the writes into its place are
// refused and /health names it, while reads go on through the folder held; one found in its place is taken
// only when it is an empty folder of the service's user with mode 0700 (a user made it again
// by hand), whatever its inode number, and anything else there is refused for the writes into
// that folder, and only those, and named by /health.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/path_resolver.h"
#include "state/file_descriptor.h"

namespace corvane {

// Where the paths through a descriptor begin (HeldFolder::path_through).
inline constexpr std::string_view kHeldFolderPathPrefix = "/proc/self/fd/";

enum class RuntimeFolder {
    root,
    data,
    backups,
    evidence,
    imports,
    migration_backups,
    staging,
    backup_settings,
    cloud_sync,
    logs,
};

// A folder as one use reaches it: an open descriptor (O_RDONLY | O_DIRECTORY) of the folder,
// for openat, mkdirat, renameat, unlinkat, fsync and listings, and the path it is known by,
// for answers and messages only. Copies share the descriptor.
class HeldFolder {
public:
    HeldFolder() = default;
    HeldFolder(FileDescriptor folder, std::filesystem::path path, bool through_link = false);

    // The folder at `path` opened for one use, following a link: one outside the runtime
    // folders (a backup folder a request names). Made first, 0700 with its missing parents,
    // when `make`. Invalid, with errno set, when it cannot be.
    static HeldFolder open_path(const std::filesystem::path& path, bool make);

    int fd() const { return fd_ ? fd_->get() : -1; }
    bool valid() const { return fd() >= 0; }
    const std::filesystem::path& path() const { return path_; }
    // Held through the link its path ended in at start.
    bool through_link() const { return through_link_; }
    // The same folder, known by another path (the one a caller named it by).
    HeldFolder named(std::filesystem::path path) const {
        HeldFolder copy = *this;
        copy.path_ = std::move(path);
        return copy;
    }
    // A path to `name` in this folder that goes through the descriptor, for what takes only a
    // path (SQLite): the kernel resolves it to the folder held, wherever that is now.
    std::string path_through(const std::string& name) const;

private:
    std::shared_ptr<const FileDescriptor> fd_;
    std::filesystem::path path_;
    bool through_link_ = false;
};

// Where a runtime folder of the database at `db_path` lies. Throws StartupError.
std::optional<std::filesystem::path> runtime_folder_path(const std::string& db_path, RuntimeFolder folder);

class RuntimeFolders {
public:
    // Before the database is opened: holds the root and those of its folders that exist (with
    // `make_default_tree`, the root and the default tree are made first where missing, 0700).
    // Throws StartupError naming the folder
    // and what is wrong: another user owns it, or it is a link to a folder another user owns;
    // with `make_default_tree`, "failed to create ... directory {path}" for one not made.
    static std::shared_ptr<RuntimeFolders> open_at_start(const std::string& db_path, bool make_default_tree);

    // A runtime folder that is not the service's: its path names another folder than the one
    // held, and not one the service takes as its own.
    struct Problem {
        std::string folder;  // its name below the root; "" for the root
        std::filesystem::path path;
        std::string reason;  // without the path
    };
    std::vector<Problem> problems() const;
    // The root's problem, for writers below it that know only the path (the diagnostics
    // log): the runtime folder's full text.
    std::optional<std::string> root_problem() const;

    // For writes into `folder`: the root is checked first (it holds the others), the removed
    // runtime folders below it are made again (0700), one made again by hand is taken, and
    // the folder is given open. ApiError::internal naming the folder when it is not the
    // service's.
    HeldFolder hold(RuntimeFolder folder);
    // The same checks before a write that may touch `folder`, which makes nothing that was not
    // there at start: a folder of the service's that is missing is left to the write itself.
    void ensure_ours(RuntimeFolder folder);
    // For reads from `folder`: the folder held, or the one taken in its place; a stranger at
    // its path is never read. None when nothing is at its path. Makes nothing, refuses nothing.
    std::optional<HeldFolder> hold_for_reading(RuntimeFolder folder);
    // hold() for the runtime folder whose place `folder` names (the same name in the same folder
    // above, whatever stands there now) or that it leads to; none for a folder outside them.
    std::optional<HeldFolder> hold_at(const std::filesystem::path& folder);
    // The runtime folder whose place `folder` names, or that it leads to, as hold_at finds it.
    std::optional<RuntimeFolder> role_at(const std::filesystem::path& folder) const;
    // After the service itself put a new folder in `folder`'s place (a restore's evidence):
    // held from now on when the folder at its path is `placed`; else left to the next check.
    void take_placed(RuntimeFolder folder, const FileIdentity& placed);

private:
    struct Folder {
        RuntimeFolder role;
        std::string name;  // below the root; "" for the root
        std::filesystem::path path;
        FileDescriptor held{-1};  // O_PATH; invalid while none is held
        FileIdentity identity{};
        // The link the path ended in at start, when the folder is held through it.
        std::optional<FileIdentity> link{};
    };
    struct Look;
    explicit RuntimeFolders(std::string db_path) : db_path_(std::move(db_path)) {}

    // With mutex_ held.
    Folder* find_locked(RuntimeFolder role);
    // The folder that holds `folder`'s name and that name in it (AT_FDCWD and the path for the
    // root).
    std::pair<int, std::string> place_of_locked(const Folder& folder) const;
    Look look_locked(const Folder& folder) const;
    std::optional<Problem> problem_of_locked(const Folder& folder) const;
    void ensure_root_locked();
    void make_removed_again_locked();
    void ensure_locked(Folder& folder);
    HeldFolder open_held_locked(const Folder& folder) const;

    std::string db_path_;
    mutable std::mutex mutex_;
    // The root first, when there is one; then the folders below it.
    std::vector<Folder> folders_;
};

// A folder files are written into by a part of the service that knows it only by its path
// (beside the database): the runtime folder of a started service whose place it names, held
// and checked as RuntimeFolders::hold does (ApiError when it is not the service's); else the
// folder opened by its path, made first with `make` (invalid, with errno set, when it cannot be).
HeldFolder held_folder_at(const std::filesystem::path& folder, bool make);

// For reads by a part that knows a folder only by its path (a state file): the runtime folder
// of a started service whose place it names, as RuntimeFolders::hold_for_reading gives it (a
// stranger at its path is never read; none when nothing of the service's is there); else the
// folder opened by its path, none when it cannot be.
std::optional<HeldFolder> held_folder_to_read_at(const std::filesystem::path& folder);
// Whether `folder` names the place of, or leads to, the runtime folder `role` of a started
// service: what is read there is then read through held_folder_to_read_at.
bool is_started_runtime_folder(const std::filesystem::path& folder, RuntimeFolder role);

// The problem of the runtime root the service started with for `db_path`, for writers that
// know only the path (the diagnostics log, below the root); absent when none was taken for it.
std::optional<std::string> started_folders_problem(const std::string& db_path);

}  // namespace corvane
