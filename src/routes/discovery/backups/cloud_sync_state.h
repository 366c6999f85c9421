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
std::string normalize_cloud_sync_provider(const std::string& text);
std::string cloud_sync_provider_label(const std::string& provider);
nlohmann::json cloud_sync_record_payload(const CloudSyncHistoryRecord& record);
nlohmann::json cloud_sync_status_payload(const CloudSyncStateFile& state);

}  // namespace corvane
