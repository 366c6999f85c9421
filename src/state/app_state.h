#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "state/database_identity.h"
#include "state/runtime_folders.h"
#include "state/writer_lock.h"

namespace corvane {

// Run on every new connection, in this order, before it joins the pool, and on every other
// connection that writes the live file.
// synchronous = FULL: in WAL mode NORMAL syncs the log only at checkpoints, so the last
// commits before a power cut or an operating-system crash roll back although they were
// answered; FULL syncs the log at every commit, and an answered write is on the disk.
// SQLite's automatic checkpoint (1000 pages) keeps the log small under the writes of a
// connection outside the pool; the pool copies it beside its connections' writes instead,
// the journal size limit cuts it back when it starts over, and the pool truncates it when
// writes stop (PoolOptions).
inline constexpr std::string_view kConnectionInitSql =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -8192;"
    "PRAGMA journal_size_limit = 16777216;"
    "PRAGMA wal_autocheckpoint = 1000;";

// The state every handler and the backup worker share for the life of the process. The
// runtime folders are held by `folders`; their paths come from db_path through the
// runtime_dirs resolvers, for answers and messages.
class AppState {
public:
    AppState(std::shared_ptr<db::Pool> pool, std::string db_path);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The database of CORVANE_DB_PATH, else <runtime root>/data/corvane.db with the default
    // folder tree created. Throws StartupError.
    static std::shared_ptr<AppState> create();
    // Holds the runtime folders (RuntimeFolders::open_at_start, the default tree made first
    // with `make_default_tree`), opens the pool for `db_path` and initialises the database.
    // Throws StartupError.
    static std::shared_ptr<AppState> create_at_path(const std::string& db_path, bool make_default_tree = false);

    // A pooled connection; ApiError::internal("failed to acquire SQLite connection: ...")
    // when none is free within the checkout timeout.
    db::PooledConnection connection();

    // ApiError::internal once the database path no longer names the file the service
    // opened, the file holds what neither the service nor a checkpoint of its log put there,
    // or it reads as damaged; before every write.
    void ensure_database_is_ours();
    // After a commit: the same only when the file at the path is proven not to hold it (see
    // DatabaseIdentity::ensure_holds_commit); a check that could not be made is logged.
    void ensure_database_holds_commit();
    // A runtime folder for the writes into it (RuntimeFolders::hold): ApiError::internal when
    // it is not the service's. A write that touches none of them is refused by none. Without a
    // start (tests), the folder at its path, made when missing. `data` is the folder that holds
    // the database, never made: data/ held when the database lies there, else its own folder
    // (invalid for a database that is no file).
    HeldFolder runtime_folder(RuntimeFolder folder);
    // Before a write that may touch it (RuntimeFolders::ensure_ours): the same refusal, and
    // nothing made.
    void ensure_folder_is_ours(RuntimeFolder folder);
    // For reads from it (RuntimeFolders::hold_for_reading): none when nothing is there.
    std::optional<HeldFolder> runtime_folder_to_read(RuntimeFolder folder);
    // A folder files are written into or removed from by its path (a backup folder, the
    // database's folder): the runtime folder whose place `folder` names, held as
    // runtime_folder() holds it; any other folder opened once for the whole work, made first
    // when missing with `make` (else 500 "failed to create backup directory ..."); without
    // `make`, invalid with errno set when it cannot be opened.
    HeldFolder folder_at(const std::filesystem::path& folder, bool make = true);
    // What happened to the database file, once it is no longer the service's.
    std::optional<std::string> database_problem();

    std::shared_ptr<db::Pool> pool;
    std::string db_path;
    // Guards no data: holding it is the right to write. Concurrent writes of the write frame
    // share commits through it (writer_lock.h).
    WriterLock writer_lock;
    // None for a database that is not a plain file.
    std::shared_ptr<DatabaseIdentity> identity;
    // None for a state built without a start (tests).
    std::shared_ptr<RuntimeFolders> folders;
    // How the pool's checkpoints hold this state's writes; none for a state built without a
    // start. Let go by the destructor: the pool can outlive the state.
    std::shared_ptr<struct WriteHold> write_hold;
};

}  // namespace corvane
