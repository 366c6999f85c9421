#include "db/pool.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/hold_point.h"
#include "files/durable_file.h"

namespace corvane::db {

namespace {

using Clock = std::chrono::steady_clock;

// Back-off between attempts to open a connection after one failed, so a missing folder
// does not turn the maintenance threads into a busy loop.
constexpr std::chrono::milliseconds kFirstRetryDelay{50};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

constexpr std::chrono::milliseconds kMaxTruncateRetry{30000};

constexpr const char* kTimeoutMessage = "timed out waiting for connection";
// Copies of the log beside the writes after the first, while the writes add frames to it.
constexpr int kCopiesAgain = 3;
// A checkpoint that restarts the log looks for the readers that hold it this often, and
// tries afresh after this many looks.
constexpr std::chrono::microseconds kRestartLook{200};
constexpr int kRestartLooksPerTry = 5;

// True when the connection can serve another request. Leaves no statement active.
bool connection_is_healthy(Connection& conn) noexcept {
    try {
        if (conn.in_transaction()) return false;
        Statement& probe = conn.cached("SELECT 1");
        bool has_row = probe.step();
        probe.reset();
        return has_row;
    } catch (...) {
        return false;
    }
}

// Brings a returned connection back to a clean state; false when that is not possible.
bool recycle_connection(Connection& conn) noexcept {
    conn.reset_statements();
    if (conn.in_transaction()) {
        try {
            conn.exec("ROLLBACK");
        } catch (...) {
        }
    }
    return !conn.in_transaction();
}

// The pages the connection has written to its files and logs: each page of a commit, and each
// its cache gave up in the middle of a transaction. A count that only grows, and wraps.
std::uint32_t pages_written(sqlite3* db) noexcept {
    int current = 0;
    int highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
    return static_cast<std::uint32_t>(current);
}

std::int64_t pragma_value(Connection& conn, std::string_view sql) {
    Statement& read = conn.cached(sql);
    const std::int64_t value = read.step() ? read.column_int64(0) : 0;
    read.reset();
    return value;
}

// The most pages the connection's cache holds, so the most a transaction has not written yet.
std::int64_t cache_pages(Connection& conn) {
    const std::int64_t size = pragma_value(conn, "PRAGMA cache_size");
    if (size >= 0) return size;
    // A size in KiB.
    return -size * 1024 / std::max<std::int64_t>(pragma_value(conn, "PRAGMA page_size"), 512);
}

// The connection's busy timeout in milliseconds; 0 when it cannot be read.
int busy_timeout_of(sqlite3* db) noexcept {
    sqlite3_stmt* read = nullptr;
    int wait = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &read, nullptr) == SQLITE_OK && sqlite3_step(read) == SQLITE_ROW)
        wait = sqlite3_column_int(read, 0);
    sqlite3_finalize(read);
    return wait;
}

// The connection's journal size limit in pages; 0 for none.
std::int64_t journal_limit_pages(Connection& conn) {
    const std::int64_t limit = pragma_value(conn, "PRAGMA journal_size_limit");
    return limit > 0 ? limit / std::max<std::int64_t>(pragma_value(conn, "PRAGMA page_size"), 512) : 0;
}

}  // namespace

// A file of fixed size whose blocks are allocated: room on the disk that only its release
// gives to others.
class DiskReserve {
public:
    DiskReserve(std::string path, std::int64_t bytes) : path_(std::move(path)), bytes_(bytes) {
        folder_ = std::filesystem::path(path_).parent_path().string();
        if (folder_.empty()) folder_ = ".";
    }

    // Allocates the file when it is missing or short; false (and no file) when the disk has
    // no room for all of it.
    bool take() noexcept {
        held_ = false;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        struct stat file {};
        struct statvfs disk {};
        // An allocation bound to fail would fill the disk for a moment, and fail others' writes.
        const bool room = ::fstat(fd, &file) == 0 && ::fstatvfs(fd, &disk) == 0 &&
                          static_cast<std::int64_t>(disk.f_bfree * disk.f_frsize) >= bytes_ - file.st_blocks * 512;
        // Blocks freed a moment ago (this reserve released, a log emptied) are handed out again
        // only once the file system's journal holds their release: ext4 refuses them until it
        // commits, and syncing the folder commits it.
        held_ = room && sync_folder() && ::posix_fallocate(fd, 0, bytes_) == 0 && ::fsync(fd) == 0;
        ::close(fd);
        if (!held_) ::unlink(path_.c_str());
        return held_;
    }
    void release() noexcept {
        held_ = false;
        ::unlink(path_.c_str());
    }
    // Taken, and not released since.
    bool held() const noexcept { return held_; }

private:
    bool sync_folder() const noexcept {
        try {
            return corvane::sync_folder(folder_);
        } catch (...) {
            return false;
        }
    }

    std::string path_;
    std::string folder_;
    std::int64_t bytes_;
    bool held_ = false;
};

struct Pool::Impl {
    struct IdleConnection {
        std::unique_ptr<Connection> conn;
        Clock::time_point since;
    };

    std::string path;
    std::string init_sql;
    PoolOptions options;

    mutable std::mutex mutex;
    std::condition_variable available;    // a connection came back, was opened, or a slot freed
    std::condition_variable maintenance;  // work for the maintenance threads
    std::condition_variable checkpointed; // `truncating` was cleared
    std::vector<IdleConnection> idle;     // back() is the most recently returned
    size_t open = 0;                      // idle + checked out + being opened
    size_t opening = 0;                   // being opened by the maintenance threads
    std::optional<std::string> last_error;
    Clock::time_point next_reap;
    Clock::time_point retry_at{};
    std::chrono::milliseconds retry_delay = kFirstRetryDelay;
    bool stopping = false;
    bool truncate_due = false;                 // a commit came since the log was last truncated
    bool truncating = false;                   // one checkpoint of the pool's at a time
    std::thread::id truncating_thread;         // the one that runs it
    bool checkpoint_due = false;               // a commit left checkpoint_pages or more to copy
    int log_pages = 0;                         // the log's length after the last commit
    int log_copied = 0;                        // of which the last checkpoint copied this many
    int commit_copies_waiting = 0;             // commits waiting to copy the log themselves
    int restart_given_up_at = 0;               // the log's pages when a restart's wait last ran out
    std::uint64_t log_runs = 0;                // times a commit found the log started over
    std::chrono::milliseconds truncate_retry{};  // grows while tries stay busy or fail
    Clock::time_point last_commit{};
    std::unique_ptr<Connection> checkpointer;  // used only by the maintenance thread that truncates
    std::mutex reserve_mutex;                  // held while the reserve is released or taken
    std::optional<DiskReserve> reserve;
    std::vector<std::thread> threads;

    std::unique_ptr<Connection> open_connection() {
        if (options.before_open) options.before_open();
        auto conn = std::make_unique<Connection>(path);
        if (!init_sql.empty()) conn->exec(init_sql);
        if (options.idle_truncate_after.count() > 0) sqlite3_commit_hook(conn->raw(), &Impl::before_commit, this);
        // In place of the automatic checkpoint the init SQL may have set.
        if (options.checkpoint_pages > 0) sqlite3_wal_hook(conn->raw(), &Impl::after_commit, this);
        return conn;
    }

    // Called by SQLite after every commit of a pooled connection, with the log's length in
    // pages; it only asks for the copy, but past the hard limit makes it. Not again for a log
    // copied to its end: a checkpoint running when the next write starts keeps that write from
    // starting the log over.
    static int after_commit(void* self, sqlite3* db, const char*, int pages) {
        auto& impl = *static_cast<Impl*>(self);
        bool copy_now = false;
        {
            std::lock_guard lock(impl.mutex);
            // Started over: a commit that appends adds a page at least, so one that leaves the
            // log no longer than the last (as long, say, as the same write again) started it over.
            if (pages <= impl.log_pages) {
                impl.log_copied = 0;
                impl.restart_given_up_at = 0;
                ++impl.log_runs;
            }
            impl.log_pages = pages;
            const int limit = impl.options.copy_at_commit_pages;
            copy_now = limit > 0 && pages >= limit && pages > impl.log_copied;
            if (!copy_now) {
                if (impl.checkpoint_due || pages - impl.log_copied < impl.options.checkpoint_pages) return SQLITE_OK;
                impl.checkpoint_due = true;
            }
        }
        if (copy_now) {
            impl.copy_log_at_commit(db);
        } else {
            impl.maintenance.notify_one();
        }
        return SQLITE_OK;
    }

    // The commit's own copy of a log past the hard limit, on its connection, once the pool's
    // copy under way is over (which then leaves the writes it would hold to this one). The
    // next write starts a log copied to its end over. A copy that fails leaves the log as it
    // was: the commit is in it, and the next commit or the pool's copy tries again.
    void copy_log_at_commit(sqlite3* db) noexcept;

    // The passive copy of the log into the file beside the writes, then again while they are
    // held. A copy that failed, or whose writes could not be held, is tried after a later commit.
    void checkpoint_log() noexcept;

    // Called by SQLite inside every commit of a pooled connection; it only notes the time.
    // A thread already waiting for an earlier truncation time wakes then and waits again for
    // the new one: so only the commit that sets the time, or one that may bring a retry's time
    // forward, wakes a thread. Waking another core inside every commit, under the write lock,
    // cost a seventh of the process's CPU per entry posted by one client.
    static int before_commit(void* self) {
        auto& impl = *static_cast<Impl*>(self);
        bool wake = false;
        {
            std::lock_guard lock(impl.mutex);
            wake = !impl.truncate_due || impl.truncate_retry.count() > 0;
            impl.last_commit = Clock::now();
            impl.truncate_due = true;
            impl.truncate_retry = {};
        }
        if (wake) impl.maintenance.notify_one();
        return 0;
    }

    // TRUNCATE: copies every frame into the database file, syncs it, and empties the log. A
    // reader of old frames or a writer keeps it busy for at most the truncate wait; the log
    // is then left as it is and the next idle period tries again.
    bool truncate_log() noexcept;
    // The maintenance threads' own connection for checkpoints, opened on first use.
    Connection& checkpoint_connection();

    // A TRUNCATE checkpoint on `db`; refused for a full disk, it is tried once more with the
    // reserve's room, and the reserve is taken back afterwards. Its result code.
    int truncate_with_reserve(sqlite3* db) {
        auto checkpoint = [db] {
            return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        };
        int rc = checkpoint();
        if (!reserve) return rc;
        std::lock_guard lock(reserve_mutex);
        if ((rc & 0xff) != SQLITE_FULL) {
            // A reserve that did not come back (the retried checkpoint failed, or a write took
            // the room first) is taken from the room the emptied log gives back, not only at
            // the next start: else the next full disk finds none.
            if (rc == SQLITE_OK && !reserve->held()) reserve->take();
            return rc;
        }
        reserve->release();
        hold_point("checkpoint-reserve-released");
        rc = checkpoint();
        hold_point("checkpoint-reserve-retried");
        if (!reserve->take()) spdlog::warn("the disk of {} has no room for its checkpoint reserve", path);
        return rc;
    }

    bool short_of_idle() const {
        return idle.size() + opening < options.min_idle && open < options.max_size;
    }

    std::string timeout_cause() const {
        std::string cause = kTimeoutMessage;
        if (last_error) cause.append(": ").append(*last_error);
        return cause;
    }

    // Runs `copy` (lock held on entry, released while it runs) as the pool's one checkpoint at
    // a time; a truncation at once from inside it (`hold_writes`) sees it is its own thread's.
    template <class Copy>
    bool run_as_the_one_checkpoint(std::unique_lock<std::mutex>& lock, Copy copy) {
        truncating = true;
        truncating_thread = std::this_thread::get_id();
        lock.unlock();
        const bool done = copy();
        lock.lock();
        truncating = false;
        checkpointed.notify_all();
        return done;
    }

    void maintain();
    void reap(std::unique_lock<std::mutex>& lock, Clock::time_point now);
};

void Pool::Impl::reap(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
    std::vector<std::unique_ptr<Connection>> expired;
    for (auto it = idle.begin(); it != idle.end();) {
        bool idle_too_long = now - it->since >= options.idle_timeout;
        bool lived_too_long = now - it->conn->opened_at() >= options.max_lifetime;
        if (idle_too_long || lived_too_long) {
            expired.push_back(std::move(it->conn));
            it = idle.erase(it);
            --open;
        } else {
            ++it;
        }
    }
    if (expired.empty()) return;
    lock.unlock();
    expired.clear();
    lock.lock();
    available.notify_all();
}

Connection& Pool::Impl::checkpoint_connection() {
    // Never a checkpoint of a path that names another file than the pool's: a new
    // connection would replay the log into it.
    if (options.before_open) options.before_open();
    if (!checkpointer) {
        checkpointer = std::make_unique<Connection>(path);
        if (!init_sql.empty()) checkpointer->exec(init_sql);
        // Its own commits, if any, never checkpoint inside them either.
        sqlite3_wal_autocheckpoint(checkpointer->raw(), 0);
        sqlite3_busy_timeout(checkpointer->raw(), static_cast<int>(options.truncate_wait.count()));
    }
    return *checkpointer;
}

void Pool::Impl::checkpoint_log() noexcept {
    try {
        sqlite3* db = checkpoint_connection().raw();
        int pages = 0;
        int copied = 0;
        const std::uint64_t run = [&] {
            std::lock_guard lock(mutex);
            return log_runs;
        }();
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied) != SQLITE_OK) return;
        // Again beside the writes while they added frames during the last copy: each copies
        // what came during the one before, and one that meets no commit syncs the file
        // itself. So the held copy is left few frames or none, and few pages to sync: the
        // writes wait for that alone, not for the sync of the whole copy.
        for (int again = 0; again < kCopiesAgain; ++again) {
            {
                std::lock_guard lock(mutex);
                if (log_runs != run || log_pages <= pages || commit_copies_waiting > 0) break;
            }
            if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied) != SQLITE_OK) return;
        }
        // Again while writes are held, whether or not that copy reached the end: a write that
        // started during it read the log as it was, and it alone would not start the log over.
        // This copy is what the writes added since, and nothing when they added nothing. Not
        // once a write started the log over after it: that copy reached the end of its run,
        // and this one would copy the new run's first frames and start it over at once.
        bool held_copy_ok = true;
        auto copy_the_rest = [&] {
            {
                std::lock_guard lock(mutex);
                if (log_runs != run) return;
            }
            held_copy_ok = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied) == SQLITE_OK;
        };
        {
            // A commit past the hard limit waits for this copy with the writes held: it copies
            // the rest itself.
            std::lock_guard lock(mutex);
            if (commit_copies_waiting > 0) return;
        }
        if (options.hold_writes) {
            if (!options.hold_writes(copy_the_rest)) return;
        } else {
            copy_the_rest();
        }
        if (!held_copy_ok) return;
        std::lock_guard lock(mutex);
        // What it copied was of a run a write has started over since: none of the new one.
        if (log_runs == run && pages <= log_pages) log_copied = copied;
        // A commit during the copy asked for one against what was copied before it: this copy
        // took its pages, and one more would hold the writes for the few frames of a log just
        // started over, and start it over again.
        if (log_pages - log_copied < options.checkpoint_pages) checkpoint_due = false;
    } catch (const std::exception& e) {
        spdlog::warn("checkpointing the write-ahead log of {} failed: {}", path, e.what());
        checkpointer.reset();
    }
}

void Pool::Impl::copy_log_at_commit(sqlite3* db) noexcept {
    try {
        std::unique_lock lock(mutex);
        // A commit of the pool's own copy (holding the writes commits the open group): that
        // copy goes on right after it.
        if (truncating && truncating_thread == std::this_thread::get_id()) return;
        ++commit_copies_waiting;
        if (options.commit_copy_waits) options.commit_copy_waits();
        checkpointed.wait(lock, [&] { return !truncating; });
        --commit_copies_waiting;
        const std::uint64_t run = log_runs;
        if (log_copied >= log_pages) return;  // the copy under way took it all
        const int restart_at = options.restart_at_pages;
        const bool restart = restart_at > 0 && log_pages >= restart_at &&
                             (restart_given_up_at == 0 || log_pages >= restart_given_up_at + options.copy_at_commit_pages);
        int pages = 0;
        int copied = 0;
        int rc = SQLITE_OK;
        const bool done = run_as_the_one_checkpoint(lock, [&] {
            if (!restart) {
                rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
                return rc == SQLITE_OK;
            }
            // Tried again and again, each try holding SQLite's write lock while it waits, for a
            // few looks at the readers' slots at short intervals, and the next begun at once:
            // - SQLite's busy handler alone waits on a reader's slot as it first found it, and
            //   readers back to back each take that slot again as the last leaves it, whatever
            //   frames they read, so the wait runs out while their frames are long copied;
            // - tries with pauses between them leave the write lock free, and a writer outside
            //   the service's writes (the record of token uses) then adds frames the copy has
            //   not taken, which the next readers hold, so it never reaches the end while
            //   reads overlap.
            const int saved_wait = busy_timeout_of(db);
            Clock::time_point give_up_at = Clock::now() + options.restart_wait;
            sqlite3_busy_handler(
                db,
                [](void* deadline, int looks) {
                    if (Clock::now() >= *static_cast<const Clock::time_point*>(deadline)) return 0;
                    std::this_thread::sleep_for(kRestartLook);
                    return looks + 1 < kRestartLooksPerTry ? 1 : 0;
                },
                &give_up_at);
            while ((rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, &pages, &copied)) ==
                       SQLITE_BUSY &&
                   Clock::now() < give_up_at) {
                if (options.restart_waits) options.restart_waits();
            }
            sqlite3_busy_timeout(db, saved_wait);
            // Busy: a reader outlasted the wait, or held frames the copy could not take.
            return rc == SQLITE_OK || rc == SQLITE_BUSY;
        });
        if (restart) {
            restart_given_up_at = rc == SQLITE_OK ? 0 : log_pages;
            if (rc == SQLITE_BUSY)
                spdlog::debug("the write-ahead log of {} stays at {} pages: a read outlasted the wait to start it over",
                              path, pages);
        }
        if (done && log_runs == run && pages <= log_pages) log_copied = copied;
        if (log_pages - log_copied < options.checkpoint_pages) checkpoint_due = false;
        lock.unlock();
        // A copy asked for meanwhile runs now.
        maintenance.notify_one();
    } catch (const std::exception& e) {
        spdlog::warn("copying the write-ahead log of {} at a commit failed: {}", path, e.what());
    }
}

bool Pool::Impl::truncate_log() noexcept {
    try {
        checkpoint_connection();
        const int rc = truncate_with_reserve(checkpointer->raw());
        if (rc == SQLITE_OK) return true;
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
            spdlog::warn("truncating the write-ahead log of {} failed: {}", path, sqlite3_errmsg(checkpointer->raw()));
        return false;
    } catch (const std::exception& e) {
        spdlog::warn("truncating the write-ahead log of {} failed: {}", path, e.what());
        checkpointer.reset();
        return false;
    }
}

void Pool::Impl::maintain() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        auto now = Clock::now();
        if (now >= next_reap) {
            next_reap = now + options.reaper_period;
            reap(lock, now);
            continue;
        }
        // A commit waiting to copy the log itself comes first.
        const bool commit_copies = commit_copies_waiting > 0;
        if (checkpoint_due && !truncating && !commit_copies) {
            checkpoint_due = false;
            run_as_the_one_checkpoint(lock, [&] {
                checkpoint_log();
                return true;
            });
            continue;
        }
        const auto truncate_at = last_commit + options.idle_truncate_after;
        if (truncate_due && !truncating && !commit_copies && now >= truncate_at + truncate_retry) {
            // Cleared first: a commit while the log is truncated asks for the next one.
            truncate_due = false;
            const bool truncated = run_as_the_one_checkpoint(lock, [&] { return truncate_log(); });
            if (truncated) {
                truncate_retry = {};
            } else {
                // A long reader, or a disk too full for the copy: tried again, less often.
                truncate_due = true;
                last_commit = Clock::now();
                truncate_retry = std::min(std::max(truncate_retry * 2, options.idle_truncate_after), kMaxTruncateRetry);
            }
            continue;
        }
        if (short_of_idle() && now >= retry_at) {
            ++open;
            ++opening;
            lock.unlock();
            std::unique_ptr<Connection> conn;
            std::string error;
            try {
                conn = open_connection();
            } catch (const std::exception& e) {
                error = e.what();
            }
            lock.lock();
            --opening;
            if (conn) {
                idle.push_back({std::move(conn), Clock::now()});
                last_error.reset();
                retry_delay = kFirstRetryDelay;
                retry_at = {};
            } else {
                spdlog::error("failed to open SQLite connection to {}: {}", path, error);
                --open;
                last_error = std::move(error);
                retry_at = Clock::now() + retry_delay;
                retry_delay = std::min(retry_delay * 2, kMaxRetryDelay);
            }
            available.notify_all();
            continue;
        }
        auto wake = next_reap;
        if (short_of_idle()) wake = std::min(wake, retry_at);
        if (truncate_due && !truncating && !commit_copies) wake = std::min(wake, truncate_at + truncate_retry);
        maintenance.wait_until(lock, wake);
    }
}

// ---------------------------------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::~PooledConnection() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        if (pool_ && conn_) pool_->give_back(std::move(conn_));
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

// ---------------------------------------------------------------------------------------

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Pool> Pool::create(std::string path, std::string init_sql, PoolOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->path = std::move(path);
    impl->init_sql = std::move(init_sql);
    impl->options = options;
    impl->options.max_size = std::max<size_t>(impl->options.max_size, 1);
    impl->options.min_idle = std::min(impl->options.min_idle, impl->options.max_size);
    impl->next_reap = Clock::now() + impl->options.reaper_period;
    // A file name, not a URI or a database in memory. Opening sets the log's shared memory up
    // afresh, which needs room on the disk of its own: on a disk full but for the reserve,
    // SQLite's first touch of that memory ended the process (SIGBUS). So the last run's
    // reserve is let go until the first connections are open, and taken then.
    const std::string& file = impl->path;
    if (impl->options.checkpoint_reserve_bytes > 0 && !file.empty() && file.front() != ':' && !file.starts_with("file:")) {
        impl->reserve.emplace(file + kCheckpointReserveSuffix, impl->options.checkpoint_reserve_bytes);
        impl->reserve->release();
    }

    std::shared_ptr<Pool> pool(new Pool(std::move(impl)));
    Impl& state = *pool->impl_;
    size_t thread_count = std::max<size_t>(state.options.maintenance_threads, 1);
    for (size_t i = 0; i < thread_count; ++i) {
        state.threads.emplace_back([&state] { state.maintain(); });
    }

    auto deadline = Clock::now() + state.options.checkout_timeout;
    std::unique_lock lock(state.mutex);
    bool ready = state.available.wait_until(lock, deadline, [&state] {
        return state.open - state.opening >= state.options.min_idle;
    });
    if (!ready) {
        std::string cause = state.last_error.value_or(kTimeoutMessage);
        lock.unlock();
        throw PoolError("failed to create SQLite pool", std::move(cause));
    }
    lock.unlock();
    // Taken at every start, also after a process that died between releasing and taking it back.
    if (!state.options.caller_takes_reserve) pool->take_checkpoint_reserve();
    return pool;
}

TransactionStart Pool::transaction_start(Connection& conn) const {
    const std::uint32_t written = pages_written(conn.raw());
    std::lock_guard lock(impl_->mutex);
    return {impl_->log_pages, written};
}

bool Pool::reaches_copy_mark(Connection& conn, const TransactionStart& start) noexcept {
    const int mark = impl_->options.copy_at_commit_pages;
    if (mark <= 0 || impl_->options.checkpoint_pages <= 0) return false;
    sqlite3* db = conn.raw();
    const auto pages = [&] { return std::int64_t{start.log_pages} + (pages_written(db) - start.written); };
    if (pages() >= mark) return true;
    try {
        const std::int64_t at_most = pages() + cache_pages(conn);
        if (at_most < mark) return false;
        // Writing them costs again each page a later write of the transaction changes, which
        // for small writes is most of theirs: so only for a transaction the cache no longer
        // holds whole (a large one), or whose pages might take the log past its size limit.
        if (pages_written(db) == start.written && at_most < std::max<std::int64_t>(mark, journal_limit_pages(conn)))
            return false;
    } catch (const std::exception&) {
        return true;
    }
    // A write that failed ends the transaction: its commit fails with it.
    if (sqlite3_db_cacheflush(db) != SQLITE_OK) return true;
    return pages() >= mark;
}

bool Pool::take_checkpoint_reserve(bool warn) noexcept {
    Impl& state = *impl_;
    if (!state.reserve) return true;
    std::lock_guard reserve_lock(state.reserve_mutex);
    if (state.reserve->held() || state.reserve->take()) return true;
    if (warn) spdlog::warn("the disk of {} has no room for its checkpoint reserve", state.path);
    return false;
}

Pool::~Pool() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->maintenance.notify_all();
    impl_->available.notify_all();
    for (auto& thread : impl_->threads) {
        if (thread.joinable()) thread.join();
    }
}

PooledConnection Pool::checkout() { return checkout(impl_->options.checkout_timeout); }

PooledConnection Pool::checkout(std::chrono::milliseconds timeout) {
    Impl& state = *impl_;
    const auto deadline = Clock::now() + timeout;
    Clock::time_point open_retry_at{};
    std::chrono::milliseconds open_retry_delay = kFirstRetryDelay;

    std::unique_lock lock(state.mutex);
    for (;;) {
        if (!state.idle.empty()) {
            auto conn = std::move(state.idle.back().conn);
            state.idle.pop_back();
            if (state.short_of_idle()) state.maintenance.notify_one();
            lock.unlock();
            if (connection_is_healthy(*conn)) return PooledConnection(shared_from_this(), std::move(conn));
            conn.reset();
            lock.lock();
            --state.open;
            state.maintenance.notify_one();
            continue;
        }

        auto now = Clock::now();
        if (state.open < state.options.max_size && now >= open_retry_at) {
            ++state.open;
            lock.unlock();
            try {
                auto conn = state.open_connection();
                lock.lock();
                state.last_error.reset();
                lock.unlock();
                return PooledConnection(shared_from_this(), std::move(conn));
            } catch (const std::exception& e) {
                spdlog::error("failed to open SQLite connection to {}: {}", state.path, e.what());
                lock.lock();
                --state.open;
                state.last_error = e.what();
                state.available.notify_one();
                open_retry_at = Clock::now() + open_retry_delay;
                open_retry_delay = std::min(open_retry_delay * 2, kMaxRetryDelay);
                continue;
            }
        }

        if (now >= deadline) throw PoolError(state.timeout_cause());
        auto wake = deadline;
        if (state.open < state.options.max_size) wake = std::min(wake, open_retry_at);
        state.available.wait_until(lock, wake);
    }
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
    if (!recycle_connection(*conn)) conn.reset();
    std::lock_guard lock(impl_->mutex);
    if (conn) {
        impl_->idle.push_back({std::move(conn), Clock::now()});
    } else {
        --impl_->open;
        impl_->maintenance.notify_one();
    }
    impl_->available.notify_one();
}

const std::string& Pool::path() const { return impl_->path; }

size_t Pool::open_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open - impl_->opening;
}

size_t Pool::idle_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->idle.size();
}

bool Pool::truncate_log_at_once(Connection& conn) noexcept {
    Impl& state = *impl_;
    if (conn.in_transaction()) return false;
    const auto truncate = [&] {
        try {
            const int saved_wait = static_cast<int>(conn.query_int64("PRAGMA busy_timeout").value_or(0));
            sqlite3_busy_timeout(conn.raw(), 0);
            const int rc = state.truncate_with_reserve(conn.raw());
            sqlite3_busy_timeout(conn.raw(), saved_wait);
            return rc == SQLITE_OK;
        } catch (const std::exception&) {
            return false;
        }
    };
    // After the pool's own checkpoint, if one is under way, and none begins meanwhile: beside
    // it, this one would find the log busy and give up, and the room the log holds would stay
    // taken on a full disk (the reserve's, at a start). The pool's copy waits a moment at most
    // for writes held by this caller. Called by that copy itself, while it holds the writes
    // (a group it commits fails), it runs at once: the copy is between two of its passes.
    std::unique_lock lock(state.mutex);
    if (state.truncating && state.truncating_thread == std::this_thread::get_id()) {
        lock.unlock();
        return truncate();
    }
    state.checkpointed.wait(lock, [&] { return !state.truncating; });
    const bool truncated = state.run_as_the_one_checkpoint(lock, truncate);
    lock.unlock();
    // A copy asked for meanwhile runs now.
    state.maintenance.notify_one();
    return truncated;
}

}  // namespace corvane::db
