#pragma once

// Looking into backups without changing them, and the inventory of every backup the user
// can restore or delete: snapshot folders, bare database files and migration copies.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "files/path_resolver.h"
#include "routes/backups/backup_ownership.h"
#include "state/runtime_folders.h"

namespace corvane {

class ApiError;

struct BackupSource {
    std::filesystem::path root;
    std::filesystem::path database_file;
    std::optional<std::filesystem::path> evidence_folder;
    std::string format;  // "bundle-directory" or "legacy-db-file"
    // The database file is the live database itself, by device and inode: it is never
    // opened as a backup.
    bool live_database = false;
};

// The files of the live database at `db_path` are looked at by identity, never opened: a
// database file that is one of its side files (the log, the shared-memory index, the owner
// record, the reserve), and a snapshot whose manifest is any of its files, are refused (400
// "INVALID_BACKUP"); one that is the database itself is marked `live_database`.
BackupSource resolve_backup_source(const std::filesystem::path& path, const std::filesystem::path& db_path);
// The refusal of the live database or one of its side files as a backup.
ApiError live_database_backup_refused();
// The refusal of a backup holding one of them (its manifest, an evidence file).
ApiError live_content_refused();
// "file:<path>", every byte outside the unreserved set and "/" escaped.
std::string database_file_uri(const std::filesystem::path& path);
// database_file_uri with "?immutable=1": a backup database opened through it is never
// written, nor is anything created beside it.
std::string backup_database_uri(const std::filesystem::path& path);
// The inspection summary of one backup. Its database is opened immutable and read-only,
// with an untrusted schema, so nothing beside it is created or rolled back.
// `held_database`, when given, is the caller's private copy of the backup's database file
// (restore_working_file.h), read instead of the one at its path. The live database is
// refused, never opened.
// `shown_as`, when given, is the path the backup is known by in the answer, when `backup_path`
// reaches it through a held folder (/proc/self/fd/N/name).
nlohmann::json backup_manifest(const std::filesystem::path& backup_path, const std::filesystem::path& db_path,
                               const std::optional<std::filesystem::path>& held_database = std::nullopt,
                               const std::optional<std::filesystem::path>& shown_as = std::nullopt);
// The summary of a backup path that is the live database itself, counted through `live`, a
// connection of the service's own: the file is not opened again.
nlohmann::json live_database_manifest(const std::filesystem::path& backup_path, const std::filesystem::path& db_path,
                                      db::Connection& live);
// The manifest's created_at, else a time stamp in the name, else the modification time. The
// manifest is read through open_named_file: one of the stores' database files is not read.
std::optional<std::string> backup_bundle_created_at(const std::filesystem::path& path, const ServiceStores& stores);

// A listed backup: `path` is the path it is known by, in answers; `read` the one it is read
// through: below the folder held for the runtime backups/ (kept open by `through`), whatever
// stands at its path now, else the path itself.
struct InventoryCandidate {
    std::filesystem::path path;
    std::string storage_scope;
    std::filesystem::path read;
    HeldFolder through;
};

std::vector<InventoryCandidate> backup_inventory_candidates(const std::filesystem::path& db_path,
                                                            const std::filesystem::path& effective_backup_dir,
                                                            const std::filesystem::path& default_backup_dir);
std::string backup_kind_for_path(const std::filesystem::path& path, const std::filesystem::path& db_path);
int backup_inventory_sort_rank(const nlohmann::json& kind);
std::map<std::string, InventoryCandidate> backup_inventory_map(const std::filesystem::path& db_path,
                                                               const std::optional<std::string>& requested);
// The backup of an inventory id, listed with the same requested folder; 404 "BACKUP_NOT_FOUND".
InventoryCandidate resolve_backup_path_from_id(const std::string& id, const std::filesystem::path& db_path,
                                               const std::optional<std::string>& requested);
nlohmann::json backup_center_payload(const std::filesystem::path& db_path, const std::optional<std::string>& requested);

// What the ownership test asks of an entry: a migration copy in the migration backup
// folder, a snapshot anywhere else.
BackupEntryKind backup_entry_kind(const std::filesystem::path& path, const std::filesystem::path& db_path);

}  // namespace corvane
