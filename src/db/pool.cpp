#include "db/pool.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::db {

namespace {

using Clock = std::chrono::steady_clock;

// Back-off between attempts to open a connection after one failed, so a missing folder
// does not turn the maintenance threads into a busy loop.
constexpr std::chrono::milliseconds kFirstRetryDelay{50};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

constexpr const char* kTimeoutMessage = "timed out waiting for connection";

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

}  // namespace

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
    std::condition_variable checkpointed;  // a due checkpoint ran
    std::vector<IdleConnection> idle;     // back() is the most recently returned
    size_t open = 0;                      // idle + checked out + being opened
    size_t opening = 0;                   // being opened by the maintenance threads
    std::optional<std::string> last_error;
    Clock::time_point next_reap;
    Clock::time_point retry_at{};
    std::chrono::milliseconds retry_delay = kFirstRetryDelay;
    bool stopping = false;
    bool checkpoint_due = false;
    bool restart_due = false;                  // the due checkpoint is to restart the log
    bool checkpointing = false;                // one maintenance thread checkpoints at a time
    size_t restarts = 0;                       // restarting checkpoints that completed
    std::atomic<int> copied_frames{0};         // frames of the log the last checkpoint found copied
    std::atomic<size_t> settles{0};            // commits that copied the rest of the log themselves
    std::unique_ptr<Connection> checkpointer;  // used only by the thread that checkpoints
    std::vector<std::thread> threads;

    std::unique_ptr<Connection> open_connection() {
        auto conn = open_plain_connection();
        // The hook replaces SQLite's automatic checkpoint on this connection.
        if (options.checkpoint_frames > 0) sqlite3_wal_hook(conn->raw(), &Impl::after_wal_commit, this);
        return conn;
    }

    std::unique_ptr<Connection> open_plain_connection() const {
        if (options.before_open) options.before_open();
        auto conn = std::make_unique<Connection>(path);
        if (!init_sql.empty()) conn->exec(init_sql);
        return conn;
    }

    static int after_wal_commit(void* self, sqlite3* db, const char*, int frames) {
        auto& impl = *static_cast<Impl*>(self);
        if (impl.settle(db, frames)) return SQLITE_OK;
        if (frames >= impl.options.checkpoint_frames)
            impl.request_checkpoint(impl.options.restart_frames > 0 && frames >= impl.options.restart_frames);
        return SQLITE_OK;
    }

    // Copies the last few frames of a long log on the committing connection (see
    // settle_frames); false when the log is short or too much of it is left to copy.
    bool settle(sqlite3* db, int frames) {
        int copied = copied_frames.load(std::memory_order_relaxed);
        if (frames < copied) {
            // The log started over since the last checkpoint.
            copied = 0;
            copied_frames.store(0, std::memory_order_relaxed);
        }
        if (options.settle_frames <= 0 || frames < options.settle_frames || frames - copied > options.settle_gap)
            return false;
        // Busy while a maintenance thread checkpoints: a later commit settles.
        checkpoint_on(db);
        settles.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // A checkpoint on `db` that notes how much of the log it found copied; its result code.
    int checkpoint_on(sqlite3* db, int mode = SQLITE_CHECKPOINT_PASSIVE) {
        int log_frames = -1, copied = -1;
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, &log_frames, &copied);
        // A log copied to its end starts over at the next write, and its frames count from
        // nothing again: kept, the count would make a large first commit of the new log look
        // nearly copied, and that commit would copy all of it itself while every writer waits.
        // Where a reader keeps the log from starting over, a settle is merely skipped.
        if (rc == SQLITE_OK && copied >= 0)
            copied_frames.store(copied >= log_frames ? 0 : copied, std::memory_order_relaxed);
        return rc;
    }

    void request_checkpoint(bool restart) {
        {
            std::lock_guard lock(mutex);
            if (checkpoint_due && (restart_due || !restart)) return;
            checkpoint_due = true;
            restart_due = restart_due || restart;
        }
        maintenance.notify_one();
    }

    // The checkpoint's result code.
    int checkpoint(bool restart) noexcept;

    bool short_of_idle() const {
        return idle.size() + opening < options.min_idle && open < options.max_size;
    }

    std::string timeout_cause() const {
        std::string cause = kTimeoutMessage;
        if (last_error) cause.append(": ").append(*last_error);
        return cause;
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

// Passive: it copies what it can without waiting for readers or blocking writers. A
// restart holds the writers back for at most the restart wait, then copies the few frames
// the passive ones left, so the next commit writes the log from its start.
int Pool::Impl::checkpoint(bool restart) noexcept {
    try {
        if (!checkpointer) {
            checkpointer = open_plain_connection();
            sqlite3_busy_timeout(checkpointer->raw(), static_cast<int>(options.restart_wait.count()));
        }
        const int rc =
            checkpoint_on(checkpointer->raw(), restart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            spdlog::warn("checkpoint of {} failed: {}", path, sqlite3_errmsg(checkpointer->raw()));
        return rc;
    } catch (const std::exception& e) {
        spdlog::warn("checkpoint of {} failed: {}", path, e.what());
        checkpointer.reset();
        return SQLITE_ERROR;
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
        if (checkpoint_due && !checkpointing) {
            const bool restart = std::exchange(restart_due, false);
            checkpoint_due = false;
            checkpointing = true;
            lock.unlock();
            const int rc = checkpoint(restart);
            lock.lock();
            checkpointing = false;
            if (restart && rc == SQLITE_OK) ++restarts;
            checkpointed.notify_all();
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
    return pool;
}

Pool::~Pool() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->maintenance.notify_all();
    impl_->available.notify_all();
    impl_->checkpointed.notify_all();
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

void Pool::wait_for_checkpoints() const {
    std::unique_lock lock(impl_->mutex);
    impl_->checkpointed.wait(lock, [&] { return impl_->stopping || (!impl_->checkpoint_due && !impl_->checkpointing); });
}

size_t Pool::completed_restarts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->restarts;
}

size_t Pool::settled_commits() const { return impl_->settles.load(std::memory_order_relaxed); }

}  // namespace corvane::db
