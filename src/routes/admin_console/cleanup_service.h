#pragma once

// Retention cleanup: what the day limits make eligible (old replay-cache rows, old drafts,
// unlinked inactive attachment records, old snapshots and migration copies), the deletion
// of the records, and the deletion of files an operator resubmits. Files are only ever
// looked for in the service's own backup folders, and only entries this service wrote.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {
class AppState;
}

namespace corvane {

inline constexpr int64_t kIdempotencyRetentionDays = 30;
inline constexpr int64_t kDraftRetentionDays = 180;
inline constexpr int64_t kOrphanAttachmentRetentionDays = 180;
inline constexpr int64_t kBackupRetentionDays = 45;
inline constexpr int64_t kMigrationBackupRetentionDays = 90;

// A non-negative integer member; absent or null gives the default. Else 400
// "VALIDATION_FAILED" "{key} must be a non-negative integer" at the key.
int64_t cleanup_days(const nlohmann::json& payload, const std::string& key, int64_t fallback);
// The longest retention the service takes, in days: from any day it runs on, the limit stays
// after 1970, and an answer that echoes it stays inside its contract.
inline constexpr int64_t kMaxRetentionDays = 20000;
// A retention limit in days: as above, and above kMaxRetentionDays is 400 "VALIDATION_FAILED"
// "{key} must be at most 20000", a limit reaching before 1970 "{key} reaches back before 1970",
// at the key.
int64_t cleanup_retention_days(const nlohmann::json& payload, const std::string& key, int64_t fallback);

// Snapshot folders of a backup folder, or the files of the migration-backups folder.
enum class CleanupFolderKind { backups, migration_backups };

// The folders a cleanup lists: the payload's, only when it names the default backup folder
// or the saved manual backup folder (resp. the migration-backups folder) once links are
// resolved, else 400 at the key; the default folder when the payload names none.
std::filesystem::path cleanup_backup_directory_from_payload(const std::filesystem::path& db_path,
                                                            const nlohmann::json& payload);
std::filesystem::path cleanup_migration_backup_directory_from_payload(const std::filesystem::path& db_path,
                                                                      const nlohmann::json& payload);

// The entries of `folder` not modified for `days` days that the ownership test says are
// ours, as sorted path texts. No link is followed: a link is never ours.
std::vector<std::string> cleanup_file_candidates(const std::filesystem::path& folder, int64_t days,
                                                 CleanupFolderKind kind);

// The preview with its file paths as they are; only the service itself reads it so.
nlohmann::json cleanup_preview(db::Connection& conn, const std::filesystem::path& db_path,
                               const nlohmann::json& payload);
// The preview as it leaves the service: every listed path through visible_path.
nlohmann::json redact_cleanup_preview_paths(nlohmann::json preview);

// The record deletions of a cleanup, each answering the number it reports. The managed
// files of deleted attachments go after the commit, and only from the evidence folder.
int64_t delete_cleanup_idempotency_keys(db::Connection& conn, const nlohmann::json& payload);
int64_t delete_cleanup_drafts(db::Connection& conn, const nlohmann::json& payload);
int64_t delete_cleanup_orphan_attachments(Tx& tx, AppState& app,
                                          const nlohmann::json& payload);

// The texts listed under `key` of one eligible category of the unredacted preview.
std::vector<std::string> string_array_field(const nlohmann::json& object, const std::string& key);

// Deletes the requested paths that are eligible and still ours; answers {"deleted": [...],
// "skipped": [{"path", "reason"}]} in request order. A folder goes with everything below
// it, links inside it included but never their targets.
nlohmann::json delete_requested_files(AppState& app, const std::vector<std::string>& requested,
                                      const std::vector<std::string>& eligible, CleanupFolderKind kind);

}  // namespace corvane
