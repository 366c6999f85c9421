#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/sqlite.h"

namespace corvane::db {

// The checkpoint reserve's name beside the database: its path followed by this.
inline constexpr const char* kCheckpointReserveSuffix = "-reserve";

struct PoolOptions {
    size_t max_size = 8;
    size_t min_idle = 1;
    std::chrono::milliseconds checkout_timeout{5000};
    std::chrono::seconds max_lifetime{1800};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds reaper_period{30};
    size_t maintenance_threads = 3;
    // Once a commit leaves the log at this many pages or more, a maintenance thread copies it
    // into the database file (a passive checkpoint), in place of SQLite's automatic one: that
    // one runs inside the commit that crosses the mark, so the request that made it waits for
    // the copy and the sync of the file, and so does every writer behind it. The copy runs
    // beside the writes; what they added meanwhile is copied again while `hold_writes` holds
    // them, so that the next write starts the log over and the journal size limit cuts it
    // back. 0 leaves the connections' own automatic checkpoint.
    int checkpoint_pages = 1000;
    // A commit that leaves the log at this many pages or more copies it into the file itself
    // before it returns, after the pool's copy under way if any: that copy falls behind the
    // writes when its thread is starved of CPU or cannot hold them, and the log would grow
    // without end. So the log's run is at most this many pages and one commit's, unless a
    // reader of older frames holds every copy back. 3000 pages of 4 KiB are 12 MiB of log:
    // with a commit of up to 1000 pages it stays within the journal size limit of 16 MiB.
    // A transaction of many writes is committed before it would reach this mark
    // (reaches_copy_mark()), so that a commit is one write's pages beyond it at most.
    // 0 never; only with checkpoint_pages.
    int copy_at_commit_pages = 3000;
    // Readers may keep the log from starting over however often it is copied: SQLite starts
    // it over only once no reader holds a snapshot that reads from it, and reports read back
    // to back beside writes always leave one that does. So a commit that leaves the log at
    // this many pages or more, which a log started over after its copies never reaches, makes
    // its copy a RESTART checkpoint: it copies every frame and then waits, up to restart_wait
    // and holding the writes, for the readers of the log to end, so that the next commit starts
    // it over and the journal size limit cuts it back. Readers that begin meanwhile read the
    // database file and wait for nothing. A wait that runs out (a read of longer than that) is
    // tried again once the log has grown by copy_at_commit_pages. 4096 pages of 4 KiB are the
    // journal size limit of 16 MiB: the log stays within it and one commit. 0 never.
    int restart_at_pages = 4096;
    // As long as the service's writes wait for a lock of SQLite's (its busy timeout): a restart
    // may wait out two reads, the one that holds old frames and one begun before the copy ended.
    std::chrono::milliseconds restart_wait{5000};
    // Runs its argument while no write of the pool's owner is under way; false when that could
    // not be had soon (the copy is tried again after a later commit). Unset: run as it is.
    std::function<bool(const std::function<void()>&)> hold_writes;
    // Told, with the pool's lock held, when a commit that left the log at copy_at_commit_pages
    // begins to wait for the copy under way: a test lets that copy go only then. Unset: nothing.
    std::function<void()> commit_copy_waits;
    // Told after each try of a restart that found the log held by a reader, before the next:
    // a test lets another writer try then. Unset: nothing.
    std::function<void()> restart_waits;
    // What neither checkpoint does is give the file back once writes stop: so once no commit
    // has come for this long, a maintenance thread checkpoints the log and truncates it to
    // nothing. 0 never does.
    // A few seconds: truncating starts the log over, which fails at once another
    // connection's read that then turns into a write; writes a moment apart are not idle.
    std::chrono::milliseconds idle_truncate_after{5000};
    // How long that checkpoint waits for readers and for a writer that came meanwhile; a
    // busy one is tried again after the next idle period. Not at all by default: while it
    // waits it holds the write lock, and a connection that reads and then writes (another
    // program's, say) is refused at once instead of waiting.
    std::chrono::milliseconds truncate_wait{0};
    // Room kept beside the database ("<file>-reserve") for the one thing that gives room
    // back on a full disk: the checkpoint that copies the log into the database file,
    // which grows by the log's new pages, and then empties the log. On a full disk that
    // copy fails as every write does, and the log keeps its megabytes; so a truncation
    // refused for a full disk releases the reserve, copies and truncates, and takes the
    // reserve back from the space the log gave. One that could not be taken back then is
    // taken at the next truncation that empties the log, and at every start once the first
    // connections are open. Larger than the log SQLite's automatic checkpoint lets grow
    // (about 4 MiB). 0 keeps none.
    std::int64_t checkpoint_reserve_bytes = 8 * 1024 * 1024;
    // The start's reserve is left to the caller, who takes it with take_checkpoint_reserve()
    // once its own start-up writes are in: on a disk full but for the reserve, they need
    // its room.
    bool caller_takes_reserve = false;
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

// Where a write transaction on a pooled connection began, for Pool::reaches_copy_mark().
struct TransactionStart {
    int log_pages = 0;            // the log's pages it writes after, as the pool counts them
    std::uint32_t written = 0;    // the pages its connection had written to the log by then
};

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
    Pool& pool() const { return *pool_; }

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
    // Copies the write-ahead log into the database file and empties it, without waiting
    // for a reader or another writer (false then, and the log stays as it is), with the
    // reserve's room when the disk is full. Waits only for the pool's own checkpoint under
    // way, which gives up after the truncate wait, unless called from inside it (`hold_writes`).
    // After a write failed, perhaps for a full disk, this returns the log's space before the
    // next write needs it.
    bool truncate_log_at_once(Connection& conn) noexcept;
    // Taken once a write transaction on `conn` holds SQLite's write lock: the log's pages
    // after the last commit (all of them, as a copy that took them all may not have started
    // the log over), and what `conn` has written to it.
    TransactionStart transaction_start(Connection& conn) const;
    // Whether the transaction begun at `start`, committed now, would leave the log at the copy
    // mark (copy_at_commit_pages) or past it: the pages it has written to the log so far and
    // the log's before it reach the mark. The pages still in the connection's cache are
    // counted by writing them to the log (uncommitted, as a cache that overflows does) once
    // they might reach it, for a transaction the cache no longer holds whole; for one it
    // does, once they might take the log past the connection's journal size limit. So a
    // transaction left open while this is false leaves the log within that limit, and one
    // larger than the mark is found to reach it. True when that count fails (a failed write
    // ends the transaction, and its commit fails too). False with no mark.
    bool reaches_copy_mark(Connection& conn, const TransactionStart& start) noexcept;
    // Takes the checkpoint reserve when it is not held; true when it is held then (or none is
    // kept). With `warn`, says so in the log when the disk has no room for it.
    bool take_checkpoint_reserve(bool warn = true) noexcept;

private:
    friend class PooledConnection;
    struct Impl;
    explicit Pool(std::unique_ptr<Impl> impl);
    void give_back(std::unique_ptr<Connection> conn);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::db
