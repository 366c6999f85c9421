/*
 * Keeps the cloud sync settings and the run history together in one JSON state file, and turns
 * them into response payloads. A caller loads the state, changes it in memory and writes the whole
 * of it back; nothing is cached here between calls. Loading decodes strictly, then sorts, trims
 * and normalizes, so the other functions can count on a history that is newest first. Writing does
 * not validate, so settings must pass validate_cloud_sync_config before they are written.
 */
#include "routes/backups/cloud_sync_state.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

#include "error/api_error.h"
#include "files/path_resolver.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_settings.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The most records the file holds, applied both on loading and on adding one.
constexpr size_t kKeptHistory = 100;
// The most records a status response lists. With 35 stored it shows the newest 20, while
// history_count still says 35.
constexpr size_t kShownHistory = 20;
// Compared after lowercasing, so entries have to be lowercase. Their order here is the order the
// refusal message lists them in.
constexpr std::array<std::string_view, 5> kProviders = {"remote-folder", "google-drive", "icloud-drive", "dropbox",
                                                        "onedrive"};

// Raised for JSON of the wrong shape. The loader catches it along with the parser's own errors and
// adds the file's path, so the messages name only the field.
struct CloudSyncDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A null pointer means the key is missing; a key holding JSON null gives a pointer to that null.
// The pointer leads into the object and lasts no longer than it.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Without a fallback the field is required. The fallback stands in only for a missing key: a null
// or a number is an error even where there is one.
std::string text_member(const json& object, const char* key, std::optional<std::string> fallback) {
    const json* value = member(object, key);
    if (!value) {
        if (fallback) return *fallback;
        throw CloudSyncDecodeError(std::string("missing field `") + key + "`");
    }
    if (!value->is_string()) throw CloudSyncDecodeError(std::string(key) + " must be a string");
    return value->get<std::string>();
}

// A missing key and a null both read as none; any other type that is not a string is an error.
std::optional<std::string> optional_text_member(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw CloudSyncDecodeError(std::string(key) + " must be a string or null");
    return value->get<std::string>();
}

// Follows text_member's rule for missing keys, and takes only true or false: 1 and "true" are
// errors.
bool bool_member(const json& object, const char* key, std::optional<bool> fallback) {
    const json* value = member(object, key);
    if (!value) {
        if (fallback) return *fallback;
        throw CloudSyncDecodeError(std::string("missing field `") + key + "`");
    }
    if (!value->is_boolean()) throw CloudSyncDecodeError(std::string(key) + " must be a boolean");
    return value->get<bool>();
}

// One bad record fails the loading of the whole file, since the error is not caught per entry.
// Members not read here are ignored, and are gone after the next write.
CloudSyncHistoryRecord decode_record(const json& doc) {
    if (!doc.is_object()) throw CloudSyncDecodeError("history record must be an object");
    CloudSyncHistoryRecord record;
    record.id = text_member(doc, "id", std::nullopt);
    record.started_at = text_member(doc, "started_at", std::nullopt);
    record.completed_at = optional_text_member(doc, "completed_at");
    record.status = text_member(doc, "status", std::nullopt);
    record.provider = text_member(doc, "provider", std::nullopt);
    record.provider_label = text_member(doc, "provider_label", std::nullopt);
    record.backup_id = text_member(doc, "backup_id", std::nullopt);
    record.backup_name = text_member(doc, "backup_name", std::nullopt);
    record.backup_kind = text_member(doc, "backup_kind", std::nullopt);
    record.created_backup = bool_member(doc, "created_backup", std::nullopt);
    const json* bytes = member(doc, "bytes");
    if (!bytes) throw CloudSyncDecodeError("missing field `bytes`");
    // The parser stores a non-negative integer as unsigned, so 12 passes, while -1 and 12.0 are
    // refused.
    if (!bytes->is_number_unsigned()) throw CloudSyncDecodeError("bytes must be a non-negative integer");
    record.bytes = bytes->get<uint64_t>();
    record.remote_path = optional_text_member(doc, "remote_path");
    record.message = optional_text_member(doc, "message");
    return record;
}

CloudSyncStateFile decode_cloud_sync_state(const std::string& text) {
    // Checked ahead of the parser, so bad bytes are reported in these words and not in the
    // parser's.
    if (!valid_utf8(text)) throw CloudSyncDecodeError("stream did not contain valid UTF-8");
    const json doc = json::parse(text);
    if (!doc.is_object()) throw CloudSyncDecodeError("expected a JSON object");
    CloudSyncStateFile state;
    // A missing config or history keeps the struct's defaults, so "{}" decodes to the default
    // settings with no history. A wrong type in either is an error.
    if (const json* config = member(doc, "config")) {
        if (!config->is_object()) throw CloudSyncDecodeError("config must be an object");
        state.config.provider = text_member(*config, "provider", state.config.provider);
        state.config.provider_label = text_member(*config, "provider_label", state.config.provider_label);
        state.config.enabled = bool_member(*config, "enabled", state.config.enabled);
        state.config.remote_directory = optional_text_member(*config, "remote_directory");
    }
    if (const json* history = member(doc, "history")) {
        if (!history->is_array()) throw CloudSyncDecodeError("history must be an array");
        for (const json& entry : *history) state.history.push_back(decode_record(entry));
    }
    return state;
}

json optional_cloud_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The ordered variant is for the state file, whose members keep the order they are added in; plain
// json sorts its keys.
nlohmann::ordered_json optional_state_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Has to write each member that decode_record requires, under the same name and type, or the next
// load of the file fails. Absent optional texts are written as null, which reads back as none.
nlohmann::ordered_json encode_record(const CloudSyncHistoryRecord& record) {
    nlohmann::ordered_json doc;
    doc["id"] = record.id;
    doc["started_at"] = record.started_at;
    doc["completed_at"] = optional_state_text(record.completed_at);
    doc["status"] = record.status;
    doc["provider"] = record.provider;
    doc["provider_label"] = record.provider_label;
    doc["backup_id"] = record.backup_id;
    doc["backup_name"] = record.backup_name;
    doc["backup_kind"] = record.backup_kind;
    doc["created_backup"] = record.created_backup;
    doc["bytes"] = record.bytes;
    doc["remote_path"] = optional_state_text(record.remote_path);
    doc["message"] = optional_state_text(record.message);
    return doc;
}

}  // namespace

// The file sits in a folder beside the evidence directory: evidence at /data/evidence gives
// /data/cloud-sync/state.json.
fs::path cloud_sync_state_file_path(const fs::path& db_path) {
    const fs::path evidence = evidence_directory(db_path);
    if (!evidence.has_parent_path()) throw ApiError::internal("failed to resolve cloud sync companion root");
    return evidence.parent_path() / "cloud-sync" / "state.json";
}

void write_cloud_sync_state_file(const fs::path& db_path, const CloudSyncStateFile& state) {
    const fs::path path = cloud_sync_state_file_path(db_path);
    // Held, checked as the service's own, and made when missing.
    const HeldFolder folder = held_folder_at(path.parent_path(), true);
    if (!folder.valid())
        throw ApiError::internal("failed to create cloud sync state directory " + path.parent_path().string() + ": " +
                                 system_error_text(std::error_code(errno, std::generic_category())));
    nlohmann::ordered_json config;
    config["provider"] = state.config.provider;
    config["provider_label"] = state.config.provider_label;
    config["enabled"] = state.config.enabled;
    config["remote_directory"] = optional_state_text(state.config.remote_directory);
    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    for (const CloudSyncHistoryRecord& record : state.history) history.push_back(encode_record(record));
    nlohmann::ordered_json doc;
    doc["config"] = std::move(config);
    doc["history"] = std::move(history);
    std::string text;
    try {
        // Dumping throws when a string is not valid UTF-8. That happens before the file is
        // replaced, so the stored state stays as it was.
        text = doc.dump(2);
    } catch (const json::exception& e) {
        throw ApiError::internal(e.what());
    }
    replace_state_file(folder, path.filename().string(), text, "cloud sync");
}

// Returns only when the settings can be stored. A disabled sync may go without a folder, but a
// folder that is given is checked even while sync is off.
void validate_cloud_sync_config(const CloudSyncConfigState& config, const fs::path& db_path) {
    const std::string folder = config.remote_directory ? trim_unicode(*config.remote_directory) : std::string();
    if (folder.empty()) {
        if (config.enabled)
            throw ApiError::validation("remote_directory", "VALIDATION_FAILED",
                                       "remote_directory is required when cloud sync is enabled");
        return;
    }
    if (folder == "[hidden]")
        throw ApiError::validation("remote_directory", "VALIDATION_FAILED",
                                   "choose a new local folder before saving cloud sync settings");
    // Compared in canonical form like the stores, so that a link cannot lead into one.
    const fs::path typed = normalize_user_path(folder, "remote_directory");
    const fs::path remote = normalize_existing_or_user_path(typed);
    const fs::path runtime_root = normalize_existing_or_user_path(runtime_root_directory(db_path));
    const fs::path backups = normalize_existing_or_user_path(backup_directory(db_path));
    const fs::path migration = normalize_existing_or_user_path(migration_backup_directory(db_path));
    const fs::path evidence = normalize_existing_or_user_path(evidence_directory(db_path));
    // A database path with no parent, such as "books.db", stands for itself here.
    const fs::path database =
        normalize_existing_or_user_path(db_path.has_parent_path() ? db_path.parent_path() : db_path);
    const std::pair<const char*, const fs::path*> stores[] = {
        {"database directory", &database},   {"runtime root", &runtime_root},
        {"backup directory", &backups},      {"migration backup directory", &migration},
        {"evidence directory", &evidence},
    };
    // Overlap is refused in both directions. With a store at /data/backups, the remote
    // /data/backups/cloud would put copies inside the store, and the remote /data would hold the
    // store itself. The first overlapping entry in the list names the error.
    for (const auto& [name, store] : stores)
        if (path_is_same_or_nested(remote, *store) || path_is_same_or_nested(*store, remote))
            throw ApiError::validation("remote_directory", "VALIDATION_FAILED",
                                       std::string("remote_directory must be outside the local ") + name);
    // Runs after the comparisons, so an overlap with one of the stores above is answered with that
    // store's name.
    ensure_usable_folder(typed, service_stores(db_path), "remote_directory", {});
}

// Puts the new record in front, where the status payload looks for the latest run. With 100
// records already kept, the last and so oldest one drops off.
void push_cloud_sync_record(CloudSyncStateFile& state, CloudSyncHistoryRecord record) {
    state.history.insert(state.history.begin(), std::move(record));
    if (state.history.size() > kKeptHistory) state.history.resize(kKeptHistory);
}

// Blank text means the plain remote folder, and only ASCII letters are lowercased: " DropBox "
// gives "dropbox". Any other word is refused with the list of accepted ones.
std::string normalize_cloud_sync_provider(const std::string& text) {
    std::string word = trim_unicode(text);
    if (word.empty()) return "remote-folder";
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view provider : kProviders)
        if (word == provider) return word;
    std::string list;
    for (std::string_view provider : kProviders) list += (list.empty() ? "" : ", ") + std::string(provider);
    throw ApiError::validation("provider", "VALIDATION_FAILED", "provider must be one of " + list);
}

// Expects a word that has already been normalized. Anything without a preset, "remote-folder"
// included, gets the general label.
std::string cloud_sync_provider_label(const std::string& provider) {
    if (provider == "google-drive") return "Google Drive";
    if (provider == "icloud-drive") return "iCloud Drive";
    if (provider == "dropbox") return "Dropbox";
    if (provider == "onedrive") return "OneDrive";
    return "Remote archive";
}

// A missing file gives the defaults, but one that cannot be decoded is an error. Falling back to
// defaults there would let the next write replace the stored settings and history.
CloudSyncStateFile load_cloud_sync_state_file(const fs::path& db_path) {
    const fs::path path = cloud_sync_state_file_path(db_path);
    // A file of the live database put there reads as the defaults, never opened.
    const std::optional<std::string> bytes = read_state_file(path, ServiceStores::of_database(db_path));
    if (!bytes) return {};
    CloudSyncStateFile state;
    try {
        state = decode_cloud_sync_state(*bytes);
    } catch (const std::exception& e) {
        throw ApiError::internal("failed to parse cloud sync state " + path.string() + ": " + e.what());
    }
    // Start times are compared as text, which is time order as long as they share one fixed-width
    // form; equal ones keep their order in the file. Sorting comes before the cut, so that the
    // newest 100 are the ones kept.
    std::stable_sort(state.history.begin(), state.history.end(),
                     [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
    if (state.history.size() > kKeptHistory) state.history.resize(kKeptHistory);
    try {
        // An unknown provider word in the file, such as "ftp", falls back to the plain folder
        // instead of making the whole state unreadable. In a request the same word is refused.
        state.config.provider = normalize_cloud_sync_provider(state.config.provider);
    } catch (const ApiError&) {
        state.config.provider = "remote-folder";
    }
    // Done after the provider is settled, so a blank label gets the preset of the provider
    // actually in use.
    if (trim_unicode(state.config.provider_label).empty())
        state.config.provider_label = cloud_sync_provider_label(state.config.provider);
    return state;
}

// The remote path goes through visible_optional_path_text here, while encode_record writes the
// stored text unchanged.
json cloud_sync_record_payload(const CloudSyncHistoryRecord& record) {
    return {
        {"backup_id", record.backup_id},
        {"backup_kind", record.backup_kind},
        {"backup_name", record.backup_name},
        {"bytes", record.bytes},
        {"completed_at", optional_cloud_text(record.completed_at)},
        {"created_backup", record.created_backup},
        {"id", record.id},
        {"message", optional_cloud_text(record.message)},
        {"provider", record.provider},
        {"provider_label", record.provider_label},
        {"remote_path", optional_cloud_text(visible_optional_path_text(record.remote_path))},
        {"started_at", record.started_at},
        {"status", record.status},
    };
}

json cloud_sync_status_payload(const CloudSyncStateFile& state) {
    json history = json::array();
    for (size_t i = 0; i < state.history.size() && i < kShownHistory; ++i)
        history.push_back(cloud_sync_record_payload(state.history[i]));
    json last_synced_at = nullptr;
    // Searches the whole kept history, not only the part shown, and stops at the newest success.
    // If the latest run failed and the one before it succeeded, last_status is "failed" and
    // last_synced_at comes from the earlier run.
    for (const auto& record : state.history)
        if (record.status == "success") {
            last_synced_at = optional_cloud_text(record.completed_at);
            break;
        }
    const auto& folder = state.config.remote_directory;
    // "configured" tells only whether a folder is set, apart from whether sync is enabled; a
    // folder of spaces counts as not set.
    return {
        {"configured", folder && !trim_unicode(*folder).empty()},
        {"enabled", state.config.enabled},
        {"history", std::move(history)},
        {"history_count", state.history.size()},
        {"last_status", state.history.empty() ? json(nullptr) : json(state.history.front().status)},
        {"last_synced_at", std::move(last_synced_at)},
        {"provider", state.config.provider},
        {"provider_label", state.config.provider_label},
        {"remote_directory", optional_cloud_text(visible_optional_path_text(folder))},
    };
}

}  // namespace corvane
