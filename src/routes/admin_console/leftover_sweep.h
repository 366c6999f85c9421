#pragma once

// What a crash leaves of the service's own work under its hidden or staging names: partial
// snapshots in the backup folders, the evidence of imports that never committed, the
// staging folders of bundles, and a restore's working files and evidence swap (the swap
// finished or undone as the restore's database decided). Removed at start-up and, but for
// the staging folders that a preview may be using and what a restore left, before a
// cleanup; both run while no snapshot, import or restore does.
#include <filesystem>

#include "db/sqlite.h"

namespace corvane {

class AppState;

enum class LeftoverScope { startup, cleanup };

// Failures are logged and never stop the caller: a leftover stays for the next sweep. What
// lies in the runtime folders is reached through the folders held.
void sweep_leftovers(db::Connection& conn, AppState& app, LeftoverScope scope);

}  // namespace corvane
