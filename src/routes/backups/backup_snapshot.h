#pragma once

// Snapshot folders: "database.db", a copy of the managed evidence folder and
// "manifest.json" (format "corvane-backup-bundle"), and the answer describing a new one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "db/sqlite.h"
#include "files/path_resolver.h"
#include "state/runtime_folders.h"

namespace corvane {

class AppState;

struct BackupSnapshot {
    std::filesystem::path folder;
    std::filesystem::path database_copy;
    std::optional<std::filesystem::path> evidence_copy;
    uint64_t attachment_file_count = 0;
    uint64_t attachment_file_bytes = 0;
    // One text per evidence file the books register that is not in the copy (it is gone).
    std::vector<std::string> missing_evidence;
    // The folder it was written into and its name there: what reads it again goes through them.
    HeldFolder backup_folder;
    std::string name;
};

struct ContentStats {
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// Files under a path and their total size; a missing path counts as zero. The root is
// followed when it is a link; links inside it are neither followed nor counted, so a link
// cycle cannot make the walk run forever, and the walk goes by descriptors.
ContentStats directory_content_stats(const std::filesystem::path& path);
// Copies a folder tree of folders and regular files into a new private folder (files 0600,
// folders 0700) by the descriptor walk; a link anywhere, also one swapped in during the
// copy, is refused (400 "INVALID_BACKUP"), and so is a file of the stores' database, never
// opened; devices and sockets are skipped. The files are copied by a few threads; the first
// failure stops them.
void copy_directory_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                              const ServiceStores& stores);
// The same into a new folder `name` of `parent`.
void copy_directory_recursive_into(const std::filesystem::path& source, const HeldFolder& parent,
                                   const std::string& name, const ServiceStores& stores);

enum class DatabaseCopyMethod { file, online_backup };
// Copies the database of `source` to a new file `name` of `folder` as it stands at the last
// commit, in rollback journal mode. The file itself is copied while a read pins it when the
// log can be emptied first without waiting; otherwise the copy goes through SQLite's online
// backup, by a path through the folder's descriptor. The caller holds the writer lock;
// `while_pinned` runs during a file copy, with the read still open.
DatabaseCopyMethod copy_live_database_into(db::Connection& source, const HeldFolder& folder, const std::string& name,
                                           const std::function<void()>& while_pinned = {});
// The same into the file `target`, its folder opened once.
DatabaseCopyMethod copy_live_database(db::Connection& source, const std::filesystem::path& target,
                                      const std::function<void()>& while_pinned = {});

// Writes one snapshot folder "<prefix>-<UTC time>-<uuid>" in `backup_folder`, the database
// copied by `copy_live_database_into`, so the copy holds every committed write whatever the
// state of the write-ahead log, and `evidence` copied beside it (none: no evidence copy).
// The folder is written under its name behind `kPartialSnapshotPrefix`, manifest last,
// synced, and renamed into place, all relative to the folder's descriptor: a snapshot under
// its own name is always whole, and a failed one is removed before this returns. Files are
// 0600, folders 0700. The caller holds the writer lock; `while_pinned` as for the copy.
BackupSnapshot create_backup_bundle(db::Connection& source, const std::optional<HeldFolder>& evidence,
                                    const HeldFolder& backup_folder, const std::string& prefix,
                                    const std::function<void()>& while_pinned = {});
// The stores of ServiceStores as service_stores gives them, with the runtime folders the
// service holds known by their descriptors.
ServiceStores service_stores_of(AppState& app);
// A backup folder for one operation: the runtime `backups/` held when `folder` is its place
// or leads to it; any other (a folder a request or the settings name, CORVANE_BACKUP_DIR) is
// the user's: opened once with open_named_folder (made 0700 where missing with `make`, its
// own mode never changed, never held beyond the operation) and refused at
// "backup_directory" when it is, through any link, one of the service's own folders or lies
// in one. Invalid, errno ENOENT, when it is missing and not `make`.
HeldFolder open_backup_folder(AppState& app, const std::filesystem::path& folder, bool make);
// The snapshot a route or the worker takes into `folder` (open_backup_folder) of the
// managed evidence folder as the service holds it; a link in that folder's place refused
// (400 "INVALID_BACKUP") as any link in it. When the folder's path no longer leads to it
// once the snapshot is written, the snapshot's paths name where it was written.
BackupSnapshot take_backup_snapshot(AppState& app, db::Connection& source, const std::filesystem::path& folder,
                                    const std::string& prefix, const std::function<void()>& while_pinned = {});
// The hidden name of a snapshot being written; never listed, removed by
// `remove_partial_snapshots` when a crash left one.
inline constexpr std::string_view kPartialSnapshotPrefix = ".corvane-partial-";
// The hidden name a snapshot of ours takes while it is being removed; a removal cut short
// leaves it, and `remove_partial_snapshots` finishes it.
inline constexpr std::string_view kRemovingSnapshotPrefix = ".corvane-removing-";
// Whether a name is one the service gives its snapshots: a known prefix, the time stamp and
// 32 hexadecimal digits.
bool is_snapshot_name(std::string_view name);
// Removes the partial snapshots a crash left in a backup folder, and finishes the removals of
// snapshots it cut short; failures are logged.
void remove_partial_snapshots(const HeldFolder& backup_folder);

// A "corvane-restore-guard" snapshot in the default backup folder (never the manual one),
// taken from `source` before a restore replaces anything; gives its folder. `while_pinned`
// as for `copy_live_database`.
std::filesystem::path create_guard_backup(AppState& app, db::Connection& source,
                                          const std::function<void()>& while_pinned = {});
// `backup_directory` is the folder the snapshot was written into.
nlohmann::json build_backup_created_response(const BackupSnapshot& snapshot, const std::filesystem::path& db_path,
                                             const std::string& kind);

// "PRAGMA wal_checkpoint(TRUNCATE)", keeping the log small before a copy; 500 "failed to
// checkpoint database: ..." when the statement fails.
void checkpoint_before_snapshot(db::Connection& conn);

// The current time as the manifest and the answers write it; 500 on a clock before 1970.
std::string backup_clock_now();

}  // namespace corvane
