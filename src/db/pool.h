#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/sqlite.h"

namespace corvane::db {

struct PoolOptions {
    size_t max_size = 8;
    size_t min_idle = 1;
    std::chrono::milliseconds checkout_timeout{5000};
    std::chrono::seconds max_lifetime{1800};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds reaper_period{30};
    size_t maintenance_threads = 3;
    // A commit that leaves at least this many frames in the write-ahead log asks a
    // maintenance thread for a passive checkpoint, instead of checkpointing (and syncing)
    // itself while every other writer waits behind it; 0 keeps SQLite's own automatic
    // checkpoints.
    int checkpoint_frames = 1000;
    // Under steady writes a passive checkpoint never catches the last commit, so the log
    // never starts over and grows without bound, and whoever finally restarts it truncates
    // gigabytes while new connections wait. A commit that leaves at least this many frames
    // therefore asks for a checkpoint that also restarts the log: it waits up to
    // `restart_wait` for the writer and for readers of old frames, else stays passive.
    // A restart holds every writer back while it copies and syncs (tens of milliseconds
    // under load, the slowest writes of a busy minute), and at the first pause in writes
    // the passive checkpoint catches up and the log starts over by itself: the bound is
    // for writes that never pause, about 256 MiB of log. 0 never restarts.
    int restart_frames = 65536;
    std::chrono::milliseconds restart_wait{100};
    // The log starts over only when a write begins with every frame copied, which the
    // checkpoints behind steady writes never achieve: the log outgrows the journal size
    // limit, and the commit that finally starts it over truncates it, hundreds of
    // megabytes freed inside the writer, while every commit meanwhile extends the file. So
    // a commit that leaves at least `settle_frames` frames, of which the checkpoints behind
    // it have copied all but `settle_gap` or fewer, copies the rest itself (a passive
    // checkpoint of a few frames in its commit, as SQLite's automatic checkpoint would of a
    // thousand), and the next write starts the log over within the limit. 0 never does.
    int settle_frames = 3000;
    int settle_gap = 1000;
    // Run before each new connection opens the file: what it throws refuses the opening, so
    // that no connection opens a path that names another file than the pool's.
    std::function<void()> before_open;
};

// Raised when no connection could be had within the checkout timeout; the message
// carries the last connection error when there was one.
class PoolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // what() is "<context>: <cause>".
    PoolError(const std::string& context, std::string cause)
        : std::runtime_error(context + ": " + cause), cause_(std::move(cause)) {}

    // The underlying error without the context; what() itself when there is no context.
    std::string cause() const { return cause_ ? *cause_ : std::string(what()); }

private:
    std::optional<std::string> cause_;
};

class Pool;

// A checked-out connection; returns to the pool when it goes out of scope.
class PooledConnection {
public:
    PooledConnection() = default;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
    ~PooledConnection();
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept;

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    Connection& get() const { return *conn_; }

private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
};

// A bounded pool of SQLite connections. Each new connection runs `init_sql` before it
// joins; each checkout tests the connection first.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Waits up to the checkout timeout for the first `min_idle` connections; throws
    // PoolError("failed to create SQLite pool: <cause>") when none could be opened.
    static std::shared_ptr<Pool> create(std::string path, std::string init_sql, PoolOptions options = {});
    ~Pool();

    // Throws PoolError after the checkout timeout.
    PooledConnection checkout();
    // Same, with a different wait.
    PooledConnection checkout(std::chrono::milliseconds timeout);

    const std::string& path() const;
    size_t open_count() const;
    size_t idle_count() const;
    // Returns once no checkpoint asked of the maintenance threads is due or running, so
    // that what they did can be observed without waiting on time.
    void wait_for_checkpoints() const;
    // Checkpoints that restarted the log, so far.
    size_t completed_restarts() const;
    // Commits that copied the rest of the log themselves (settle_frames), so far.
    size_t settled_commits() const;

private:
    friend class PooledConnection;
    struct Impl;
    explicit Pool(std::unique_ptr<Impl> impl);
    void give_back(std::unique_ptr<Connection> conn);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::db
