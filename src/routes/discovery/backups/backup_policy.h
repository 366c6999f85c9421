#pragma once

namespace corvane {

class AppState;

// One pass of the automatic backup policy; throws ApiError on failure.
void run_backup_policy_cycle(AppState& state);

}  // namespace corvane
