#pragma once

// The backup settings record, kept in "backup-settings/state.json" of the companion root,
// its JSON view, and the choice of the folder a snapshot goes to.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "files/path_resolver.h"
#include "state/runtime_folders.h"

namespace corvane {

struct BackupSettingsStateFile {
    std::optional<std::string> manual_backup_directory;
    std::string automatic_backups = "off";
    std::string run_at = "03:00";
    std::string run_weekday = "sunday";
    uint64_t retain_automatic_backups = 14;
    // Written by the automatic backup worker only.
    std::optional<std::string> last_automatic_run_at;
    std::optional<std::string> last_automatic_backup_at;
    std::optional<std::string> last_automatic_backup_id;
    std::optional<std::string> last_automatic_backup_name;
    std::optional<std::string> last_automatic_backup_status;
    std::optional<std::string> last_automatic_backup_error;
};

inline constexpr uint64_t kMaxRetainedAutomaticBackups = 90;

std::filesystem::path backup_settings_state_file_path(const std::filesystem::path& db_path);
// The saved record repaired to its invariants; the defaults when the file cannot be read.
BackupSettingsStateFile load_backup_settings_state_file(const std::filesystem::path& db_path);
void write_backup_settings_state_file(const std::filesystem::path& db_path, const BackupSettingsStateFile& record);

uint64_t normalize_automatic_backup_retain_count(std::optional<uint64_t> count);
nlohmann::json backup_settings_payload(const BackupSettingsStateFile& record,
                                       const std::filesystem::path& effective_backup_dir, int64_t now);

// The requested folder, else the saved manual folder (both checked against the local
// stores), else the default backup folder.
std::filesystem::path resolve_manual_backup_directory(const std::filesystem::path& db_path,
                                                      const std::optional<std::string>& requested);
// `backup_directory`, else (only when absent) `directory`, trimmed; none when blank.
std::optional<std::string> requested_manual_backup_directory(const nlohmann::json& body);
// A member read as a list of strings: absent or null is empty; each string trimmed and not
// blank, else 400 "{field} must be an array of non-empty strings" at the field.
std::vector<std::string> required_string_list(const nlohmann::json& payload, const std::string& field);

// The stores of the database at `db_path` that nothing a request names may reach: the
// database with its side files, the companion root's own folders, and the default and the
// saved manual backup folders with the snapshots in them.
ServiceStores service_stores(const std::filesystem::path& db_path);

// Current Unix time in whole seconds; 500 "system clock is before the Unix epoch: ...".
int64_t unix_seconds_now();

// Replaces `target` by writing a fresh "<stem>.<uuid>.tmp" beside it and renaming it over.
// The messages name the failed step ("failed to write ... state", "failed to finalize ...").
// The folder is the runtime folder held for it (held_folder_at): a stranger in its place is
// refused, never written into.
void replace_state_file(const std::filesystem::path& target, const std::string& text, const std::string& what);
// The same, into `folder` already held.
void replace_state_file(const HeldFolder& folder, const std::string& name, const std::string& text,
                        const std::string& what);
// A state file's whole text, read through the runtime folder held for its folder
// (held_folder_to_read_at); none when it cannot be read, is no regular file or is one of the
// stores' database files.
std::optional<std::string> read_state_file(const std::filesystem::path& target, const ServiceStores& stores);

// What a state file held before a write replaces it, read at once: its bytes, or that there
// was none. put_back() restores it, for a write that is rolled back after replacing it
// (ApiError as replace_state_file); a file that could not be read, or one of the stores'
// database files linked there, is left as it is, logged.
class StateFileBefore {
public:
    StateFileBefore(std::filesystem::path target, std::string what, const ServiceStores& stores);
    void put_back() const;

private:
    std::filesystem::path target_;
    std::string what_;
    bool absent_ = false;
    std::optional<std::string> text_;
    int read_error_ = 0;
};

}  // namespace corvane
