#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace corvane {

class AppState;

// One pass of the automatic backup policy: the run summary when a slot was due, none when
// nothing was due; throws ApiError on failure.
std::optional<nlohmann::json> run_backup_policy_cycle(AppState& state);
// The same pass for a given start time (whole Unix seconds).
std::optional<nlohmann::json> run_backup_policy_cycle_at(AppState& state, int64_t now);

// The time of a last run written as YYYY-MM-DDTHH:MM:SS.mmmZ, in Unix seconds; none for any
// other form.
std::optional<int64_t> recorded_run_seconds(const std::string& text);

}  // namespace corvane
