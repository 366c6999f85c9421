#pragma once

// Looking into backups without changing them, and the inventory of every backup the user
// can restore or delete: snapshot folders, bare database files and migration copies.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "routes/backups/backup_ownership.h"

namespace corvane {

struct BackupSource {
    std::filesystem::path root;
    std::filesystem::path database_file;
    std::optional<std::filesystem::path> evidence_folder;
    std::string format;  // "bundle-directory" or "legacy-db-file"
};

BackupSource resolve_backup_source(const std::filesystem::path& path);
// "file:<path>", every byte outside the unreserved set and "/" escaped.
std::string database_file_uri(const std::filesystem::path& path);
// database_file_uri with "?immutable=1": a backup database opened through it is never
// written, nor is anything created beside it.
std::string backup_database_uri(const std::filesystem::path& path);
// The inspection summary of one backup. Its database is opened immutable and read-only,
// with an untrusted schema, so nothing beside it is created or rolled back.
// `held_database`, when given, is the caller's private copy of the backup's database file
// (restore_working_file.h), read instead of the one at its path.
nlohmann::json backup_manifest(const std::filesystem::path& backup_path, const std::filesystem::path& db_path,
                               const std::optional<std::filesystem::path>& held_database = std::nullopt);
// The manifest's created_at, else a time stamp in the name, else the modification time.
std::optional<std::string> backup_bundle_created_at(const std::filesystem::path& path);

struct InventoryCandidate {
    std::filesystem::path path;
    std::string storage_scope;
};

std::vector<InventoryCandidate> backup_inventory_candidates(const std::filesystem::path& db_path,
                                                            const std::filesystem::path& effective_backup_dir,
                                                            const std::filesystem::path& default_backup_dir);
std::string backup_kind_for_path(const std::filesystem::path& path, const std::filesystem::path& db_path);
int backup_inventory_sort_rank(const nlohmann::json& kind);
std::map<std::string, std::filesystem::path> backup_inventory_map(const std::filesystem::path& db_path,
                                                                  const std::optional<std::string>& requested);
// The path of an inventory id, listed with the same requested folder; 404 "BACKUP_NOT_FOUND".
std::filesystem::path resolve_backup_path_from_id(const std::string& id, const std::filesystem::path& db_path,
                                                  const std::optional<std::string>& requested);
nlohmann::json backup_center_payload(const std::filesystem::path& db_path, const std::optional<std::string>& requested);

// What the ownership test asks of an entry: a migration copy in the migration backup
// folder, a snapshot anywhere else.
BackupEntryKind backup_entry_kind(const std::filesystem::path& path, const std::filesystem::path& db_path);

}  // namespace corvane
