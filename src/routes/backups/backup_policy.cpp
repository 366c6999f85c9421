/*
 * Runs one pass of the automatic backup policy under the writer lock. A pass compares the latest
 * scheduled slot with the last recorded run, and when the slot is still open it takes a snapshot
 * and then prunes older automatic ones through the same ownership test that deletion uses. The
 * settings record read at the start carries the outcome and is written back after success or an
 * ApiError alike, so the next pass can tell that the slot was used.
 */
#include "routes/backups/backup_policy.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "error/api_error.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_schedule.h"
#include "routes/backups/backup_settings.h"
#include "routes/backups/backup_snapshot.h"
#include "state/app_state.h"
#include "state/timestamps.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Does no bounds check of its own: each position must lie inside `text`, which the caller ensures
// by testing the length first.
bool digits_at(const std::string& text, std::initializer_list<size_t> positions) {
    for (size_t at : positions)
        if (text[at] < '0' || text[at] > '9') return false;
    return true;
}

int field(const std::string& text, size_t at, size_t count) { return std::stoi(text.substr(at, count)); }

// Removes the oldest automatic snapshots of the effective folder beyond `retain`.
json prune_automatic_backups(AppState& state, const fs::path& db_path, const fs::path& effective, uint64_t retain) {
    const fs::path default_dir = backup_directory(db_path);
    std::vector<fs::path> automatic;
    for (const auto& candidate : backup_inventory_candidates(db_path, effective, default_dir))
        if (candidate.storage_scope == "manual_backup_directory" &&
            backup_kind_for_path(candidate.path, db_path) == "automatic_backup" && is_own_backup(candidate.path, BackupEntryKind::snapshot))
            automatic.push_back(candidate.path);
    const ServiceStores stores = ServiceStores::of_database(db_path);
    // Creation time from the bundle when it can be had, otherwise the name. Both are compared as
    // text, so descending order means newest first only while the time format sorts as text.
    auto key = [&stores](const fs::path& path) {
        if (auto created = backup_bundle_created_at(path, stores)) return *created;
        return backup_name(path);
    };
    std::stable_sort(automatic.begin(), automatic.end(),
                     [&](const fs::path& a, const fs::path& b) { return key(a) > key(b); });
    json pruned = json::array();
    // With five automatic snapshots and `retain` 3, indexes 3 and 4 go, the two oldest. A `retain`
    // at or above the count removes nothing.
    for (size_t i = retain; i < automatic.size(); ++i) {
        const fs::path& path = automatic[i];
        const std::string id = backup_inventory_id(path);
        const BackupRemoval removal = remove_own_backup(state, path, BackupEntryKind::snapshot);
        // Judged again at the removal: one that stopped being ours meanwhile stays.
        if (removal.outcome == BackupRemoval::Outcome::not_ours) continue;
        // Stops the pruning at the first failure. Snapshots already removed stay removed, and the
        // caller records the run as failed.
        if (removal.outcome == BackupRemoval::Outcome::failed)
            throw ApiError::internal("failed to prune automatic backup " + path.string() + ": " +
                                     system_error_text(std::error_code(removal.error, std::generic_category())));
        pruned.push_back(id);
    }
    return pruned;
}

}  // namespace

std::optional<int64_t> recorded_run_seconds(const std::string& text) {
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z')
        return std::nullopt;
    if (!digits_at(text, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})) return std::nullopt;
    const auto day = days_from_civil(field(text, 0, 4), static_cast<uint32_t>(field(text, 5, 2)),
                                     static_cast<uint32_t>(field(text, 8, 2)));
    if (!day) return std::nullopt;
    // The milliseconds are checked as digits but dropped: 1970-01-02T00:01:05.900Z gives 86400 +
    // 60 + 5 = 86465.
    return *day * 86400 + field(text, 11, 2) * 3600 + field(text, 14, 2) * 60 + field(text, 17, 2);
}

std::optional<json> run_backup_policy_cycle(AppState& state) {
    return run_backup_policy_cycle_at(state, unix_seconds_now());
}

std::optional<json> run_backup_policy_cycle_at(AppState& state, int64_t now) {
    std::unique_lock writer(state.writer_lock);
    state.ensure_database_is_ours();
    db::PooledConnection conn = state.connection();
    const fs::path db_path = state.db_path;
    BackupSettingsStateFile record = load_backup_settings_state_file(db_path);
    const auto bounds =
        automatic_backup_schedule_bounds(record.automatic_backups, record.run_at, record.run_weekday, now);
    if (!bounds || now < bounds->latest) return std::nullopt;
    // With a daily 02:00 slot, a run recorded at 02:00:10 today closes it, while yesterday's
    // leaves it open. Several missed slots lead to one run, since just the latest is compared. An
    // unreadable time counts as no run.
    if (record.last_automatic_run_at) {
        const auto last = recorded_run_seconds(*record.last_automatic_run_at);
        if (last && *last >= bounds->latest) return std::nullopt;
    }

    // Kept outside the try: an error thrown here leaves the settings file unwritten, so the slot
    // stays due.
    checkpoint_before_snapshot(*conn);
    const std::string started = unix_millis_to_rfc3339(now, 0);
    record.last_automatic_run_at = started;
    std::optional<json> summary;
    std::optional<ApiError> failure;
    try {
        const fs::path effective = resolve_manual_backup_directory(db_path, std::nullopt);
        const BackupSnapshot snapshot = take_backup_snapshot(state, *conn, effective, "corvane-auto-backup");
        json answer = build_backup_created_response(snapshot, db_path, "automatic_backup");
        record.last_automatic_backup_at = answer["created_at"].is_string() ? answer["created_at"].get<std::string>() : started;
        record.last_automatic_backup_id = answer["backup_id"].get<std::string>();
        record.last_automatic_backup_name = answer["backup_name"].get<std::string>();
        record.last_automatic_backup_status = "success";
        record.last_automatic_backup_error.reset();
        // Pruning follows the snapshot, so no old backup is given up before a new one exists. If
        // it throws, the record keeps the new backup's id and name but its status turns to failed.
        answer["pruned_automatic_backup_ids"] = prune_automatic_backups(state, db_path, effective, record.retain_automatic_backups);
        answer["backup_settings"] =
            backup_settings_payload(record, resolve_manual_backup_directory(db_path, std::nullopt), now);
        summary = std::move(answer);
    } catch (const ApiError& e) {
        record.last_automatic_backup_status = "failed";
        record.last_automatic_backup_error = e.message();
        failure = e;
    }
    // Written before the rethrow, because a failed run must use up its slot too; otherwise the
    // next pass would try again at once.
    write_backup_settings_state_file(db_path, record);
    if (failure) throw *failure;
    return summary;
}

}  // namespace corvane
