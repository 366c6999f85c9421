#pragma once

// The one test of what in the backup folders is this service's own, asked by every route
// that removes a backup (deletion, file cleanup, the automatic worker's pruning) and by the
// cleanup's listing. Anything else may be listed, but is never removed.
#include <filesystem>
#include <string>

namespace corvane {

class AppState;

enum class BackupEntryKind { snapshot, migration_copy };

// Whether `name` in the open folder is ours, judged by lstat and descriptors only:
// - a snapshot: a real folder with a name the service gives snapshots, whose "manifest.json"
//   is a regular file of one link in the format "corvane-backup-bundle" that names that
//   folder or none (as earlier versions wrote it), whose "database.db" is a regular file of
//   one link that starts with a SQLite header, and which holds nothing else but a real
//   "evidence" folder of folders and single-link regular files;
// - a migration copy: a regular file of one link, named as the service names its copies of
//   the database before a schema upgrade, that starts with a SQLite header.
bool is_own_backup_at(int folder_fd, const std::string& name, BackupEntryKind kind);

// The same for a path, from a descriptor of its folder.
bool is_own_backup(const std::filesystem::path& path, BackupEntryKind kind);

struct BackupRemoval {
    enum class Outcome { removed, not_ours, failed };
    Outcome outcome = Outcome::failed;
    int error = 0;  // errno of a failure; ENOENT when nothing was there
};

// Removes the entry at `path` when the test says it is ours, from a descriptor of its folder
// (the folder held when it is a runtime one, AppState::folder_at) and never through a
// link: an entry swapped for a link after the test goes as a link.
BackupRemoval remove_own_backup(AppState& app, const std::filesystem::path& path, BackupEntryKind kind);

}  // namespace corvane
