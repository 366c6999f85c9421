#pragma once

#include <string>

#include "db/pool.h"
#include "state/runtime_folders.h"

namespace corvane {

// Brings the database at `db_path` to the current schema version, seeds the bootstrap
// token and prunes idempotency rows older than 30 days. A database below the current
// version is migrated in one immediate transaction, after a guard copy of the file when
// it existed and holds application tables; one at or above it is left alone, but for the
// creation-time index of idempotency rows that pruning needs on every start. `existed`
// is true when the file was a non-empty regular file before the pool opened it. The guard
// copy goes into the migration-backups folder `folders` holds (without them, the folder at
// its path). Throws StartupError.
void initialize_database(db::Pool& pool, const std::string& db_path, bool existed, RuntimeFolders* folders = nullptr);

}  // namespace corvane
