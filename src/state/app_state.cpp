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
// shared-memory files the database's own mode. The runtime folders were narrowed as they
// were taken; the evidence files are narrowed here.
void make_live_files_private(const std::string& db_path, RuntimeFolders& folders) {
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
    // Evidence files an older start, or a looser umask, left open to group or others; not
    // below a folder linked in its place, as before.
    try {
        if (const std::optional<HeldFolder> evidence = folders.hold_for_reading(RuntimeFolder::evidence);
            evidence && !evidence->through_link())
            narrow_tree_modes(evidence->fd(), evidence->path());
    } catch (const FolderWalkError& e) {
        spdlog::warn("could not narrow the evidence folder: {}", e.describe());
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

    const fs::path root = resolve_runtime_root_dir();
    return create_at_path((root / "data" / "corvane.db").string(), true);
}

std::shared_ptr<AppState> AppState::create_at_path(const std::string& db_path, bool make_default_tree) {
    // Noted before the pool's first connection creates the file.
    bool existed = database_file_exists(db_path);
    // Before anything is made or opened in them: a folder of another user ends the start.
    std::shared_ptr<RuntimeFolders> folders = RuntimeFolders::open_at_start(db_path, make_default_tree);
    // Before SQLite reads the log: a log proven another file's is not replayed into this one.
    set_aside_foreign_log(db_path);
    make_live_files_private(db_path, *folders);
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
    initialize_database(*pool, db_path, existed, folders.get());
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
    state->folders = std::move(folders);
    return state;
}

void AppState::ensure_database_is_ours() {
    if (identity) identity->ensure_ours();
}

void AppState::ensure_database_holds_commit() {
    if (identity) identity->ensure_holds_commit();
}

HeldFolder AppState::runtime_folder(RuntimeFolder folder) {
    if (folder == RuntimeFolder::data) {
        // A name SQLite keeps in memory, or a URI, lies in no folder.
        if (db_path.empty() || db_path.front() == ':' || db_path.starts_with("file:")) return HeldFolder();
        const fs::path database = db_path;
        const fs::path place = database.has_parent_path() ? database.parent_path() : fs::path(".");
        HeldFolder held = folder_at(place, false);
        if (!held.valid())
            throw ApiError::internal("failed to open the database folder " + place.string() + ": " +
                                     std::strerror(errno));
        return held;
    }
    if (folders) return folders->hold(folder);
    std::optional<fs::path> path;
    try {
        path = runtime_folder_path(db_path, folder);
    } catch (const StartupError& e) {
        throw ApiError::internal("failed to resolve runtime root: " + e.description());
    }
    HeldFolder opened = HeldFolder::open_path(path.value_or(fs::path()), true);
    if (!opened.valid())
        throw ApiError::internal("failed to open the runtime folder " + path.value_or(fs::path()).string() + ": " +
                                 std::strerror(errno));
    return opened;
}

void AppState::ensure_folder_is_ours(RuntimeFolder folder) {
    if (folder == RuntimeFolder::data) {
        (void)runtime_folder(folder);
        return;
    }
    if (folders) folders->ensure_ours(folder);
}

std::optional<HeldFolder> AppState::runtime_folder_to_read(RuntimeFolder folder) {
    if (folders) return folders->hold_for_reading(folder);
    try {
        const std::optional<fs::path> path = runtime_folder_path(db_path, folder);
        HeldFolder opened = HeldFolder::open_path(path.value_or(fs::path()), false);
        if (opened.valid()) return opened;
    } catch (const StartupError&) {
    }
    return std::nullopt;
}

HeldFolder AppState::folder_at(const fs::path& folder, bool make) {
    // Known by the path it was named by, in answers and messages, as it always was.
    std::optional<HeldFolder> held = folders ? folders->hold_at(folder) : std::nullopt;
    HeldFolder opened = held ? held->named(folder) : HeldFolder::open_path(folder, make);
    if (!opened.valid() && make)
        throw ApiError::internal("failed to create backup directory " + folder.string() + ": " + std::strerror(errno));
    return opened;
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
