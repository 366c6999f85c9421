#pragma once

// What cloud sync remembers: its settings and the history of its runs, kept in
// "cloud-sync/state.json" of the companion root, and the status the backup center shows.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct CloudSyncConfigState {
    std::string provider = "remote-folder";
    std::string provider_label = "Remote archive";
    bool enabled = false;
    std::optional<std::string> remote_directory;
};

struct CloudSyncHistoryRecord {
    std::string id;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::string status;
    std::string provider;
    std::string provider_label;
    std::string backup_id;
    std::string backup_name;
    std::string backup_kind;
    bool created_backup = false;
    uint64_t bytes = 0;
    std::optional<std::string> remote_path;
    std::optional<std::string> message;
};

struct CloudSyncStateFile {
    CloudSyncConfigState config;
    std::vector<CloudSyncHistoryRecord> history;  // newest first, at most 100
};

std::filesystem::path cloud_sync_state_file_path(const std::filesystem::path& db_path);
// The defaults when the file cannot be read; 500 "failed to parse cloud sync state ..."
// when it cannot be decoded.
CloudSyncStateFile load_cloud_sync_state_file(const std::filesystem::path& db_path);
// Replaces the state file (written pretty, members in declared order) through a temporary
// file beside it; 500 naming the failed step.
void write_cloud_sync_state_file(const std::filesystem::path& db_path, const CloudSyncStateFile& state);
// A saved folder must lie apart from every local store of the database, and sync cannot
// be on without one. 400 "VALIDATION_FAILED" at remote_directory.
void validate_cloud_sync_config(const CloudSyncConfigState& config, const std::filesystem::path& db_path);
// The record goes first; the oldest beyond 100 are dropped.
void push_cloud_sync_record(CloudSyncStateFile& state, CloudSyncHistoryRecord record);
std::string normalize_cloud_sync_provider(const std::string& text);
std::string cloud_sync_provider_label(const std::string& provider);
nlohmann::json cloud_sync_record_payload(const CloudSyncHistoryRecord& record);
nlohmann::json cloud_sync_status_payload(const CloudSyncStateFile& state);

}  // namespace corvane
