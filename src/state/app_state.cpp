#include "state/app_state.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "error/api_error.h"
#include "files/durable_file.h"
#include "files/folder_walk.h"
#include "files/path_resolver.h"
#include "state/database_init.h"
#include "state/file_descriptor.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Created private, or narrowed to private when another program or an older start left it
// open to group or others.
void create_folder(const fs::path& folder, const char* failure) {
    std::error_code error;
    if (!create_private_folders(folder) || !tighten_private_mode(folder))
        error = std::error_code(errno, std::generic_category());
    if (!error && !fs::is_directory(folder, error) && !error) error = std::make_error_code(std::errc::not_a_directory);
    if (error) throw StartupError(failure + folder.string(), error.message());
}

// The log and shared-memory index are the service's own, 0600 whatever mode they were left
// with: a start that failed on a read-only database leaves them read-only, and the next start
// would fail on them after the database's mode is back.
void give_side_files_private_mode(const std::string& db_path) {
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string file = db_path + suffix;
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 0777) == 0600)
            continue;
        if (::fchmodat(AT_FDCWD, file.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP)
            spdlog::warn("could not give {} mode 0600: {}", file, std::strerror(errno));
    }
}

// The live database and its side files are the service's alone. Done before the pool opens
// the file: closing any descriptor of a database drops the locks SQLite holds on it in this
// process. A new database is made here, empty and private, and SQLite gives its log and
// shared-memory files the database's own mode. The companion root's folders are narrowed too.
void make_live_files_private(const std::string& db_path) {
    // Empty, a URI or a name SQLite keeps in memory: no file of that name is made.
    const bool plain_file = !db_path.empty() && db_path.front() != ':' && !db_path.starts_with("file:");
    if (plain_file) {
        FileDescriptor made(::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // A new database's name is on the disk before anything is written into it.
        if (made.valid()) ::fchmod(made.get(), 0600);
        if (made.valid() && !sync_file_and_folder(made.get(), db_path))
            spdlog::warn("could not sync the new database {}: {}", db_path, std::strerror(errno));
        std::vector<fs::path> files{db_path};
        for (const char* suffix : kDatabaseSideSuffixes) files.push_back(db_path + suffix);
        for (const fs::path& file : files) {
            if (!tighten_private_mode(file))
                spdlog::warn("could not narrow {} to mode 0600: {}", file.string(), std::strerror(errno));
        }
        give_side_files_private_mode(db_path);
    }
    fs::path root;
    try {
        root = companion_root_for(db_path);
    } catch (const StartupError&) {
        return;
    }
    for (const char* folder : {"", "data", "backups", "evidence", "logs", "imports", "migration-backups",
                               "backup-settings", "cloud-sync"}) {
        const fs::path place = *folder ? root / folder : root;
        if (!tighten_private_mode(place))
            spdlog::warn("could not narrow {} to mode 0700: {}", place.string(), std::strerror(errno));
    }
    // Evidence files an older start, or a looser umask, left open to group or others.
    try {
        const FileDescriptor evidence = open_walk_root(root / "evidence", false);
        narrow_tree_modes(evidence.get(), root / "evidence");
    } catch (const FolderWalkError& e) {
        if (e.error() != ENOENT) spdlog::warn("could not narrow the evidence folder: {}", e.describe());
    }
}

// A regular file with content counts as an existing database; anything else is new.
bool database_file_exists(const std::string& db_path) {
    std::error_code error;
    if (!fs::is_regular_file(db_path, error) || error) return false;
    auto size = fs::file_size(db_path, error);
    return !error && size > 0;
}

}  // namespace

// The writer lock the pool's checkpoints take to copy the last of the log, while the state
// that owns it lives.
struct WriteHold {
    std::mutex mutex;
    WriterLock* writes = nullptr;
};

namespace {

// Long enough for a group of writes to commit, short enough that a checkpoint never keeps a
// maintenance thread from its other work: the copy is tried again after a later commit.
constexpr auto kCheckpointHoldWait = std::chrono::milliseconds(200);

}  // namespace

AppState::AppState(std::shared_ptr<db::Pool> pool, std::string db_path)
    : pool(std::move(pool)), db_path(std::move(db_path)) {}

AppState::~AppState() {
    if (!write_hold) return;
    std::lock_guard lock(write_hold->mutex);
    write_hold->writes = nullptr;
}

std::shared_ptr<AppState> AppState::create() {
    // Taken as given: not trimmed, not checked, no folder created for it.
    if (auto explicit_path = env_text("CORVANE_DB_PATH")) return create_at_path(*explicit_path);

    fs::path root = resolve_runtime_root_dir();
    create_folder(root, "failed to create runtime root directory ");
    create_folder(root / "data", "failed to create runtime data directory ");
    create_folder(root / "backups", "failed to create backup directory ");
    create_folder(root / "evidence", "failed to create evidence directory ");
    create_folder(root / "imports", "failed to create import directory ");
    create_folder(root / "migration-backups", "failed to create migration backup directory ");
    return create_at_path((root / "data" / "corvane.db").string());
}

std::shared_ptr<AppState> AppState::create_at_path(const std::string& db_path) {
    // Noted before the pool's first connection creates the file.
    bool existed = database_file_exists(db_path);
    // Before SQLite reads the log: a log proven another file's is not replayed into this one.
    set_aside_foreign_log(db_path);
    make_live_files_private(db_path);
    std::shared_ptr<DatabaseIdentity> identity = DatabaseIdentity::watch(db_path);
    std::shared_ptr<db::Pool> pool;
    auto write_hold = std::make_shared<WriteHold>();
    try {
        db::PoolOptions options;
        options.hold_writes = [write_hold](const std::function<void()>& copy) {
            std::lock_guard lock(write_hold->mutex);
            // Before the state exists (the start's own writes are not concurrent) or after it.
            if (!write_hold->writes) {
                copy();
                return true;
            }
            if (!write_hold->writes->try_lock_for(kCheckpointHoldWait)) return false;
            std::lock_guard writes(*write_hold->writes, std::adopt_lock);
            copy();
            return true;
        };
        if (identity) options.before_open = [watched = std::weak_ptr(identity)] {
            if (auto identity = watched.lock()) identity->ensure_ours();
        };
        options.caller_takes_reserve = true;
        pool = db::Pool::create(db_path, std::string(kConnectionInitSql), std::move(options));
    } catch (const db::PoolError& e) {
        throw StartupError("failed to create SQLite pool", e.cause());
    }
    initialize_database(*pool, db_path, existed);
    // After the start's own writes (schema, bootstrap token), which a disk full but for the
    // reserve has room for only while it is let go. Without room for it then, the log a
    // killed process left, grown by them, is copied into the file and emptied: the room it
    // gives back is the reserve's.
    if (!pool->take_checkpoint_reserve(false)) {
        try {
            auto conn = pool->checkout();
            pool->truncate_log_at_once(*conn);
        } catch (const db::PoolError&) {
            // No connection now: the reserve is taken at the next truncation that empties the log.
        }
        pool->take_checkpoint_reserve();
    }
    // The file and its log as initialisation left them are the ones the record names.
    if (identity) identity->take_as_opened();
    auto state = std::make_shared<AppState>(std::move(pool), db_path);
    {
        std::lock_guard lock(write_hold->mutex);
        write_hold->writes = &state->writer_lock;
    }
    state->write_hold = std::move(write_hold);
    state->identity = std::move(identity);
    state->folders = RuntimeFolders::of(db_path);
    return state;
}

void AppState::ensure_database_is_ours() {
    if (identity) identity->ensure_ours();
}

void AppState::ensure_database_holds_commit() {
    if (identity) identity->ensure_holds_commit();
}

void AppState::ensure_folder_is_ours(RuntimeFolder folder) {
    if (folders) folders->ensure_ours(folder);
}

void AppState::ensure_folder_is_ours_at(const fs::path& folder) {
    if (folders) folders->ensure_ours_at(folder);
}

std::optional<std::string> AppState::database_problem() {
    return identity ? identity->problem() : std::nullopt;
}

db::PooledConnection AppState::connection() {
    try {
        return pool->checkout();
    } catch (const db::PoolError& e) {
        throw ApiError::internal(std::string("failed to acquire SQLite connection: ") + e.what());
    }
}

}  // namespace corvane
