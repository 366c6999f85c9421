#include "routes/discovery/backups/backup_policy.h"

namespace corvane {

// Automatic backups arrive with the backups subsystem; until then a pass has nothing to do.
void run_backup_policy_cycle(AppState&) {}

}  // namespace corvane
