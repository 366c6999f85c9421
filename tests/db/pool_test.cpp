#include "db/pool.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "state/test_env.h"
#include "support/failing_writes.h"
#include "support/small_file_system.h"

namespace corvane::db {
namespace {

using namespace std::chrono_literals;

class DbPoolTest : public ::testing::Test {
protected:
    std::string db_path() const { return (dir.path() / "pool.db").string(); }

    std::shared_ptr<Pool> make_pool(PoolOptions options = {}) {
        return Pool::create(db_path(), "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;", options);
    }

    testing::TempDir dir;
};

TEST_F(DbPoolTest, CreateOpensTheMinimumIdleConnections) {
    auto pool = make_pool();
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
    EXPECT_EQ(pool->path(), db_path());
}

TEST_F(DbPoolTest, ReturnedConnectionIsReused) {
    auto pool = make_pool();
    Connection* first = nullptr;
    {
        auto conn = pool->checkout();
        first = &conn.get();
    }
    auto again = pool->checkout();
    EXPECT_EQ(&again.get(), first);
}

TEST_F(DbPoolTest, NinthCheckoutTimesOutWhileEightAreHeld) {
    // The short bound is the ninth checkout's own: the pool's creation waits for its first
    // connection with the default bound, which a busy machine may need.
    auto pool = make_pool();
    std::vector<PooledConnection> held;
    for (int i = 0; i < 8; ++i) held.push_back(pool->checkout());
    EXPECT_EQ(pool->open_count(), 8u);

    auto started = std::chrono::steady_clock::now();
    try {
        pool->checkout(200ms);
        FAIL() << "a ninth connection was handed out";
    } catch (const PoolError& e) {
        EXPECT_EQ(std::string(e.what()), "timed out waiting for connection");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(pool->open_count(), 8u);
}

TEST_F(DbPoolTest, NinthCheckoutWaitsForAReturnedConnection) {
    auto pool = make_pool();
    std::vector<PooledConnection> held;
    for (int i = 0; i < 8; ++i) held.push_back(pool->checkout());
    Connection* released = &held.back().get();

    std::jthread returner([&] {
        std::this_thread::sleep_for(100ms);
        held.pop_back();
    });
    auto ninth = pool->checkout(5000ms);
    returner.join();
    EXPECT_EQ(&ninth.get(), released);
}

TEST_F(DbPoolTest, ConnectionReturnedInsideATransactionIsRolledBack) {
    auto pool = make_pool();
    {
        auto conn = pool->checkout();
        conn->exec("CREATE TABLE t (v TEXT)");
    }
    Connection* first = nullptr;
    {
        auto conn = pool->checkout();
        first = &conn.get();
        conn->exec("BEGIN IMMEDIATE");
        conn->exec("INSERT INTO t VALUES ('left behind')");
    }
    auto conn = pool->checkout();
    EXPECT_EQ(&conn.get(), first);
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM t"), 0);
    // The write lock went with the rollback: another connection can write at once.
    auto other = pool->checkout();
    other->exec("PRAGMA busy_timeout = 0");
    EXPECT_NO_THROW(other->exec("INSERT INTO t VALUES ('fresh')"));
}

TEST_F(DbPoolTest, StatementLeftMidIterationDoesNotPinAnOldSnapshot) {
    auto pool = make_pool();
    {
        auto conn = pool->checkout();
        conn->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);");
    }
    Connection* reader = nullptr;
    {
        auto conn = pool->checkout();
        reader = &conn.get();
        ASSERT_TRUE(conn->cached("SELECT v FROM t").step());  // one row read, never finished
    }
    {
        auto reader_again = pool->checkout();
        ASSERT_EQ(&reader_again.get(), reader);
        auto writer = pool->checkout();
        writer->exec("INSERT INTO t VALUES (3)");
        EXPECT_EQ(reader_again->query_int64("SELECT COUNT(*) FROM t"), 3);
    }
}

TEST_F(DbPoolTest, EveryNewConnectionRunsTheInitStatements) {
    auto pool = Pool::create(db_path(), "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 1234;");
    auto a = pool->checkout();
    auto b = pool->checkout();
    ASSERT_NE(&a.get(), &b.get());
    for (Connection* conn : {&a.get(), &b.get()}) {
        EXPECT_EQ(conn->query_int64("PRAGMA foreign_keys"), 1);
        EXPECT_EQ(conn->query_int64("PRAGMA busy_timeout"), 1234);
    }
}

TEST_F(DbPoolTest, CreateFailsWithTheLastConnectionError) {
    struct Case {
        std::string name;
        std::function<std::string()> prepare_path;
        std::string cause_prefix;
    };
    const std::vector<Case> cases = {
        {"missing folder", [&] { return (dir.path() / "missing" / "x.db").string(); },
         "unable to open database file: "},
        {"not a database",
         [&] {
             auto path = (dir.path() / "text.db").string();
             std::ofstream(path) << std::string(4096, 'x');
             return path;
         },
         "file is not a database"},
    };
    for (const auto& c : cases) {
        PoolOptions options;
        options.checkout_timeout = 300ms;
        try {
            Pool::create(c.prepare_path(), "PRAGMA journal_mode = WAL;", options);
            ADD_FAILURE() << c.name << ": pool created";
        } catch (const PoolError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("failed to create SQLite pool: " + c.cause_prefix, 0), 0u)
                << c.name << " gave: " << e.what();
            EXPECT_EQ(e.cause().rfind(c.cause_prefix, 0), 0u) << c.name << " cause: " << e.cause();
        }
    }
}

TEST_F(DbPoolTest, CheckoutAfterTheFileBecomesReachableSucceeds) {
    // A failing open is retried within the same checkout until the deadline.
    auto folder = dir.path() / "later";
    PoolOptions options;
    options.min_idle = 0;
    auto pool = Pool::create((folder / "x.db").string(), "", options);
    std::jthread creator([&] {
        std::this_thread::sleep_for(150ms);
        std::filesystem::create_directory(folder);
    });
    auto conn = pool->checkout(3000ms);
    creator.join();
    EXPECT_EQ(conn->query_int64("SELECT 1"), 1);
}

TEST_F(DbPoolTest, CleanUpPassClosesIdleConnectionsAndKeepsOneOpen) {
    PoolOptions options;
    options.idle_timeout = 1s;
    options.reaper_period = 1s;
    auto pool = make_pool(options);
    {
        std::vector<PooledConnection> held;
        for (int i = 0; i < 3; ++i) held.push_back(pool->checkout());
    }
    // A fourth may have been opened meanwhile to keep one idle while three were out.
    EXPECT_GE(pool->idle_count(), 3u);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool->open_count() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
}

TEST_F(DbPoolTest, ConcurrentCheckoutsNeverShareAConnection) {
    PoolOptions options;
    options.max_size = 3;
    auto pool = Pool::create(db_path(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; PRAGMA busy_timeout = 5000;",
                             options);
    {
        auto conn = pool->checkout();
        conn->exec("CREATE TABLE hits (n INTEGER)");
    }
    std::mutex in_use_mutex;
    std::set<Connection*> in_use;
    std::atomic<int> shared_handouts{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto conn = pool->checkout();
                {
                    std::lock_guard lock(in_use_mutex);
                    if (!in_use.insert(&conn.get()).second) ++shared_handouts;
                }
                conn->exec("INSERT INTO hits VALUES (1)");
                std::lock_guard lock(in_use_mutex);
                in_use.erase(&conn.get());
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(shared_handouts.load(), 0);
    EXPECT_LE(pool->open_count(), 3u);
    EXPECT_EQ(pool->checkout()->query_int64("SELECT COUNT(*) FROM hits"), 400);
}

std::uintmax_t log_size(const std::string& db_path) {
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(db_path + "-wal", missing);
    return missing ? 0 : size;
}

// The log's current run: its checkpoint sequence, and how many frames from the start carry
// its salts (the frames of an earlier run left behind them do not).
struct LogRun {
    std::uint32_t sequence = 0;
    int frames = 0;
};
LogRun current_log_run(const std::string& db_path) {
    const auto word = [](const unsigned char* at) {
        return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
    };
    std::ifstream log(db_path + "-wal", std::ios::binary);
    unsigned char header[32];
    LogRun run;
    if (!log.read(reinterpret_cast<char*>(header), sizeof header)) return run;
    run.sequence = word(header + 12);
    const std::streamoff frame_size = 24 + static_cast<std::streamoff>(word(header + 8));
    for (std::streamoff at = 32;; at += frame_size) {
        unsigned char frame[24];
        log.seekg(at);
        if (!log.read(reinterpret_cast<char*>(frame), sizeof frame) || std::memcmp(frame + 8, header + 16, 8) != 0)
            break;
        ++run.frames;
    }
    return run;
}

// A pool that copies the log beside the writes at `mark` pages, a commit that leaves it at
// `limit` copies it itself, and no idle time truncates it.
PoolOptions copying_at(int mark, int limit) {
    PoolOptions options;
    options.idle_truncate_after = 0ms;
    options.checkpoint_pages = mark;
    options.copy_at_commit_pages = limit;
    return options;
}

// Waits for the log to be truncated to nothing, up to half a minute: a busy machine may keep
// the pool's thread waiting for a while.
bool log_emptied(const std::string& db_path) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (log_size(db_path) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(DbPoolTest, WritesThatStopLeaveNoLogBehind) {
    struct Case {
        std::chrono::milliseconds idle_truncate_after;
        std::chrono::milliseconds pause;  // between writes: longer in all than the idle time
        bool truncated;
    };
    for (const Case& c : {Case{100ms, 0ms, true}, Case{100ms, 2ms, true}, Case{0ms, 0ms, false}}) {
        SCOPED_TRACE(::testing::Message() << c.idle_truncate_after.count() << " ms idle, " << c.pause.count() << " ms pause");
        testing::TempDir folder;
        const std::string path = (folder.path() / "log.db").string();
        PoolOptions options;
        options.idle_truncate_after = c.idle_truncate_after;
        auto pool = Pool::create(path, "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;", options);
        {
            auto conn = pool->checkout();
            conn->exec("CREATE TABLE rows (body BLOB)");
            for (int i = 0; i < 200; ++i) {
                conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
                std::this_thread::sleep_for(c.pause);
            }
        }
        ASSERT_GT(log_size(path), 0u);
        if (c.truncated) {
            EXPECT_TRUE(log_emptied(path)) << log_size(path) << " bytes of log left";
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_GT(log_size(path), 0u);
        }
        EXPECT_EQ(pool->checkout()->query_int64("SELECT COUNT(*) FROM rows"), 200);
    }
}

// Nothing else wakes the pool's threads here (no idle connection to open in place of the one
// out): the first commit after the log was emptied is what sets the idle truncation going,
// and the commits after it leave that to the thread already waiting.
TEST_F(DbPoolTest, TheFirstCommitAfterTheLogWasEmptiedSetsItsTruncationGoing) {
    PoolOptions options;
    options.min_idle = 0;
    options.idle_truncate_after = 100ms;
    auto pool = make_pool(options);
    auto conn = pool->checkout();
    conn->exec("CREATE TABLE rows (body BLOB)");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        for (int i = 0; i < 50; ++i) conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
        ASSERT_GT(log_size(db_path()), 0u);
        EXPECT_TRUE(log_emptied(db_path())) << log_size(db_path()) << " bytes of log left";
    }
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM rows"), 100);
}

// The log is copied beside the writes, not inside a commit below the hard limit, and the copy
// of what the writes added meanwhile is made while they are held: so one writer that never
// pauses still starts the log over and keeps it near the mark. Where that copy falls behind
// (its thread starved of CPU), the commit at the hard limit copies the log itself: the log
// passes that limit by one commit's pages at most, on any machine. A hold that cannot be had
// only puts the copy off; the rows are all there whichever way.
TEST_F(DbPoolTest, ACheckpointBesideTheWritesKeepsTheLogNearItsMark) {
    struct Case {
        bool hold_granted;
    };
    constexpr int kMark = 40;   // pages
    constexpr int kLimit = 200;  // pages
    constexpr std::uintmax_t kFrame = 4096 + 24;
    // The hard limit and a commit of one row (a few pages) more.
    constexpr std::uintmax_t kBound = 32 + (kLimit + kMark) * kFrame;
    for (const Case& c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.hold_granted ? "writes held" : "writes never held");
        testing::TempDir folder;
        const std::string path = (folder.path() / "log.db").string();
        std::mutex writes;
        std::atomic<int> holds = 0;
        PoolOptions options = copying_at(kMark, kLimit);
        options.hold_writes = [&](const std::function<void()>& copy) {
            if (!c.hold_granted) return false;
            std::lock_guard held(writes);
            ++holds;
            copy();
            return true;
        };
        auto pool = Pool::create(path, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 1000;", options);
        auto conn = pool->checkout();
        // The pool's own copy replaces the automatic one.
        EXPECT_EQ(conn->query_int64("PRAGMA wal_autocheckpoint"), 0);
        conn->exec("CREATE TABLE rows (body BLOB)");
        std::uintmax_t longest = 0;
        for (int i = 0; i < 600; ++i) {
            {
                std::lock_guard held(writes);
                conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
                longest = std::max(longest, log_size(path));
            }
            // As between requests: a lock taken back to back is not fair to its other takers.
            std::this_thread::sleep_for(100us);
        }
        if (c.hold_granted) {
            EXPECT_GT(holds.load(), 0);
        }
        EXPECT_LT(longest, kBound) << "the log did not start over";
        EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM rows"), 600);
    }
}

// A commit that comes while the log is copied asks for a copy against what was copied before
// it, and the copy under way takes its pages: so every run of the log reaches the mark before
// the writes are held for it and it starts over. A second copy right after the first held the
// writes for the few frames of a log just started over, and started it over again.
TEST_F(DbPoolTest, EveryRunOfTheLogReachesTheMarkBeforeItStartsOver) {
    constexpr int kMark = 40;  // pages
    testing::TempDir folder;
    const std::string path = (folder.path() / "log.db").string();
    std::mutex writes;
    PoolOptions options;
    options.idle_truncate_after = 0ms;
    options.checkpoint_pages = kMark;
    options.hold_writes = [&](const std::function<void()>& copy) {
        std::lock_guard held(writes);
        copy();
        return true;
    };
    auto pool = Pool::create(path, "PRAGMA journal_mode = WAL;", options);
    auto conn = pool->checkout();
    conn->exec("CREATE TABLE rows (body BLOB)");
    std::map<std::uint32_t, int> longest;  // frames of each run of the log, by its sequence
    for (int i = 0; i < 600; ++i) {
        {
            std::lock_guard held(writes);
            conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
            const LogRun run = current_log_run(path);
            longest[run.sequence] = std::max(longest[run.sequence], run.frames);
        }
        std::this_thread::sleep_for(100us);
    }
    ASSERT_GT(longest.size(), 3u) << "the log never started over";
    longest.erase(std::prev(longest.end()));  // the run still under way
    for (const auto& [sequence, frames] : longest) EXPECT_GE(frames, kMark) << "run " << sequence;
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM rows"), 600);
}

// The pool's copy into the file stopped at its first write or sync until the test lets it go;
// let go on every way out, before the pool waits for its threads (so made after the pool).
struct CopyGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool copying = false;
    bool go_on = false;

    CopyGate() = default;
    CopyGate(const CopyGate&) = delete;
    CopyGate& operator=(const CopyGate&) = delete;
    ~CopyGate() {
        let_go();
        testing::failing_writes::stop_failing();
    }
    // Called for each write and sync the layer looks at: the first waits.
    void stop_the_first() {
        std::unique_lock lock(mutex);
        if (copying) return;
        copying = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go_on; });
    }
    bool copy_stopped() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return copying; });
    }
    void let_go() {
        {
            std::lock_guard lock(mutex);
            go_on = true;
        }
        changed.notify_all();
    }
};

// A pool on `path` and a connection of it, with the table of rows made.
std::pair<std::shared_ptr<Pool>, PooledConnection> pool_with_rows(const std::string& path, const PoolOptions& options) {
    auto pool = Pool::create(path, "PRAGMA journal_mode = WAL;", options);
    PooledConnection conn = pool->checkout();
    conn->exec("CREATE TABLE rows (body BLOB)");
    return {std::move(pool), std::move(conn)};
}

// What the writes add while the log is copied beside them is copied beside them too, and the
// copy that meets no commit syncs the file: the writes are then held for a copy that finds
// nothing left, neither a page to write nor a sync.
TEST_F(DbPoolTest, WhatTheWritesAddDuringTheCopyIsCopiedBeforeTheyAreHeld) {
    testing::failing_writes::install();
    testing::TempDir folder;
    const std::string path = (folder.path() / "log.db").string();
    std::mutex held_mutex;
    std::condition_variable held;
    bool holding = false;
    int holds = 0;
    int held_writes_and_syncs = 0;
    PoolOptions options;
    options.idle_truncate_after = 0ms;
    options.checkpoint_pages = 40;
    options.hold_writes = [&](const std::function<void()>& copy) {
        {
            std::lock_guard lock(held_mutex);
            holding = true;
        }
        copy();
        {
            std::lock_guard lock(held_mutex);
            holding = false;
            ++holds;
        }
        held.notify_all();
        return true;
    };
    auto [pool, conn] = pool_with_rows(path, options);
    // Only the pool's own connection for the copies, opened at the first, is layered: the
    // test's writes never wait for the layer's look at a write of the copy.
    const testing::failing_writes::FailingWritesByDefault layered;
    CopyGate gate;
    // The pool's first write into the file waits until the test has committed more; every
    // write and sync of the pool's while the writes are held is counted.
    testing::failing_writes::fail_at(1 << 30, 1 << 30, testing::failing_writes::Lasting::transient, [&] {
        {
            std::lock_guard lock(held_mutex);
            if (holding) {
                ++held_writes_and_syncs;
                return false;
            }
        }
        gate.stop_the_first();
        return false;
    });
    conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
               "INSERT INTO rows SELECT randomblob(3000) FROM n");
    ASSERT_TRUE(gate.copy_stopped()) << "the pool never copied the log";
    conn->exec("INSERT INTO rows SELECT randomblob(3000) FROM rows LIMIT 3");
    gate.let_go();
    std::unique_lock lock(held_mutex);
    ASSERT_TRUE(held.wait_for(lock, 10s, [&] { return holds > 0; })) << "the writes were never held";
    EXPECT_EQ(held_writes_and_syncs, 0) << "the held copy still had frames to copy";
    lock.unlock();
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM rows"), 63);
}

// A truncation that cannot wait (a failed write's, or a start's on a full disk, whose room the
// reserve needs) is not made busy by the pool's own copy of the log under way beside the
// writes: it waits for that copy, then empties the log.
TEST_F(DbPoolTest, ATruncationAtOnceWaitsForThePoolsOwnCopyOfTheLog) {
    testing::failing_writes::install();
    const testing::failing_writes::FailingWritesByDefault layered;
    testing::TempDir folder;
    const std::string path = (folder.path() / "log.db").string();
    PoolOptions options;
    options.idle_truncate_after = 0ms;
    options.checkpoint_pages = 40;
    auto pool = Pool::create(path, "PRAGMA journal_mode = WAL;", options);
    auto conn = pool->checkout();
    conn->exec("CREATE TABLE rows (body BLOB)");

    // From now on, the first write of another thread (the pool's copy into the file) waits
    // until the test lets it go.
    CopyGate gate;
    const std::thread::id test_thread = std::this_thread::get_id();
    testing::failing_writes::fail_at(1 << 30, 0, testing::failing_writes::Lasting::transient, [&] {
        if (std::this_thread::get_id() != test_thread) gate.stop_the_first();
        return false;
    });
    // One commit, after which this thread writes nothing until the copy is let go.
    conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
               "INSERT INTO rows SELECT randomblob(3000) FROM n");
    ASSERT_TRUE(gate.copy_stopped()) << "the pool never copied the log";
    std::atomic<bool> done{false};
    bool truncated = false;
    std::thread truncation([&] {
        truncated = pool->truncate_log_at_once(*conn);
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load()) << "the truncation did not wait for the copy under way";
    gate.let_go();
    truncation.join();
    EXPECT_TRUE(truncated) << "the pool's own copy made the truncation busy";
    EXPECT_EQ(log_size(path), 0u);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM rows"), 60);
}

// The pool's copy of the log holds the writes, and what it holds them with may truncate the
// log at once (a group the hold commits fails on a full disk): that truncation runs inside
// the copy, instead of waiting for the copy to end, which waits for it.
TEST_F(DbPoolTest, ATruncationAtOnceInsideThePoolsHoldOfTheWritesRunsAtOnce) {
    testing::TempDir folder;
    const std::string path = (folder.path() / "log.db").string();
    std::shared_ptr<Pool> pool;
    std::optional<PooledConnection> other;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> truncated;
    PoolOptions options;
    options.idle_truncate_after = std::chrono::hours(1);
    options.checkpoint_pages = 40;
    options.hold_writes = [&](const std::function<void()>& copy) {
        const bool done = pool->truncate_log_at_once(**other);
        copy();
        {
            std::lock_guard lock(mutex);
            truncated = done;
        }
        changed.notify_all();
        return true;
    };
    pool = Pool::create(path, "PRAGMA journal_mode = WAL;", options);
    other.emplace(pool->checkout());
    auto conn = pool->checkout();
    conn->exec("CREATE TABLE rows (body BLOB)");
    conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
               "INSERT INTO rows SELECT randomblob(3000) FROM n");
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return truncated.has_value(); })) {
        // The pool's thread waits for itself: the pool cannot be stopped, so it is left as it is.
        new std::shared_ptr<Pool>(pool);
        FAIL() << "the truncation inside the pool's copy waited for that copy";
    }
    EXPECT_TRUE(*truncated);
    EXPECT_EQ(log_size(path), 0u);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM rows"), 60);
}

// The copy beside the writes never comes (its mark is out of reach), as when its thread is
// starved of CPU: a commit that leaves the log at the hard limit copies it itself, so no
// write adds to a run of the log that long, and the log starts over.
TEST_F(DbPoolTest, ACommitThatLeavesTheLogAtTheHardLimitCopiesItItself) {
    constexpr int kLimit = 60;  // pages
    testing::TempDir folder;
    const std::string path = (folder.path() / "log.db").string();
    auto [pool, conn] = pool_with_rows(path, copying_at(1 << 30, kLimit));
    std::set<std::uint32_t> runs;
    for (int i = 0; i < 400; ++i) {
        const LogRun before = current_log_run(path);
        conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
        const LogRun after = current_log_run(path);
        if (after.sequence == before.sequence) {
            ASSERT_LT(before.frames, kLimit) << "a write added to a log at the limit";
        }
        runs.insert(after.sequence);
    }
    EXPECT_GT(runs.size(), 3u) << "the log never started over";
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM rows"), 400);
}

// Commits of one length, each past the hard limit alone (the same large write again): each
// starts the log over and leaves it as long as the last one did, and each is copied, so none
// adds to a run of the log already past the limit.
TEST_F(DbPoolTest, CommitsOfOneLengthPastTheHardLimitEachStartTheLogOver) {
    constexpr int kLimit = 60;  // pages
    testing::TempDir folder;
    const std::string path = (folder.path() / "log.db").string();
    auto [pool, conn] = pool_with_rows(path, copying_at(1 << 30, kLimit));
    conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80) "
               "INSERT INTO rows SELECT randomblob(3000) FROM n");
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const LogRun before = current_log_run(path);
        // The same pages each time.
        conn->exec("UPDATE rows SET body = randomblob(3000)");
        const LogRun after = current_log_run(path);
        EXPECT_NE(after.sequence, before.sequence) << "a commit added to a log past the limit";
        EXPECT_GE(after.frames, kLimit);
    }
}

// Reports read back to back beside writes, so that some reader always holds frames of the log
// and it is never free to start over after a copy alone: two readers in turn, each snapshot
// held until the other has begun a newer one and a commit came since (or one is under way);
// or one reader that begins its next snapshot as soon as the last ends, taking again the
// reader's slot a wait for that slot's reader would wait on. Beside them, in some cases, a
// writer of the process's own outside the pool (as the record of token uses is) commits a
// small write after each of the pool's, and again and again while a commit past the restart
// mark waits for the readers. A commit that leaves the log at the restart mark
// copies it and waits for the readers of the log, and readers that begin meanwhile read the
// file: the log stays within the mark and one commit, and the reads see every commit before
// theirs.
TEST_F(DbPoolTest, ReadsBackToBackBesideWritesLeaveTheLogWithinTheRestartMarkAndOneCommit) {
    constexpr int kRestartMark = 80;  // pages
    constexpr int kRowsPerCommit = 5;  // a page each
    constexpr int kCommits = 400;
    struct Case {
        const char* name;
        int readers;          // 2: in turn; 1: each snapshot right after the last
        bool outside_writer;  // a small commit of another connection after each of the pool's
    };
    for (const Case c : {Case{"two readers in turn", 2, false}, Case{"two readers and a writer outside", 2, true},
                         Case{"one reader again at once", 1, false}, Case{"one reader and a writer outside", 1, true}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir folder;
        const std::string path = (folder.path() / "log.db").string();
        std::atomic<bool> restarting{false};  // a commit past the restart mark waits for readers
        PoolOptions options = copying_at(20, 60);
        options.restart_at_pages = kRestartMark;
        options.restart_waits = [&] { restarting = true; };
        auto [pool, conn] = pool_with_rows(path, options);
        conn->exec("CREATE TABLE uses (at INTEGER); INSERT INTO uses VALUES (0)");

        std::atomic<int> commits{0};
        std::atomic<bool> committing{false};
        std::atomic<bool> stop{false};
        std::atomic<int> begun{0};  // snapshots begun, the two readers in turn
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int parity = 0; parity < c.readers; ++parity)
            threads.emplace_back([&, parity] {
                Connection reader(path, Connection::Open::existing);
                reader.exec("PRAGMA busy_timeout = 5000");
                while (!stop) {
                    if (c.readers == 2 && begun % 2 != parity) continue;
                    const int seen = commits;
                    reader.exec("BEGIN");
                    const std::int64_t rows = reader.query_int64("SELECT COUNT(*) FROM rows").value_or(-1);
                    if (rows < std::int64_t{seen} * kRowsPerCommit) ++failures;
                    const int mine = ++begun;
                    // Held until a commit came since (or one is under way), and with two readers
                    // until the other holds a newer snapshot first.
                    int newer_at = c.readers == 2 ? -1 : seen;
                    while (!stop) {
                        if (newer_at < 0 && begun > mine) newer_at = commits;
                        if (newer_at >= 0 && (commits > newer_at || committing)) break;
                    }
                    reader.exec("COMMIT");
                }
            });
        if (c.outside_writer)
            threads.emplace_back([&] {
                Connection writer(path, Connection::Open::existing);
                writer.exec("PRAGMA busy_timeout = 5000");
                int written_after = 0;
                while (!stop) {
                    if (commits == written_after && !restarting) {
                        std::this_thread::yield();
                        continue;
                    }
                    written_after = commits;
                    writer.exec("UPDATE uses SET at = at + 1");
                }
            });
        for (int i = 0; i < kCommits; ++i) {
            committing = true;
            conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(kRowsPerCommit) + ") INSERT INTO rows SELECT randomblob(3000) FROM n");
            committing = false;
            restarting = false;
            ++commits;
        }
        stop = true;
        for (auto& thread : threads) thread.join();

        EXPECT_EQ(failures, 0) << "a read missed a commit made before it began";
        EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM rows"), kCommits * kRowsPerCommit);
        // No size limit cuts the log back: its length is the most it held. The writer outside
        // adds a page or two after each of the pool's commits.
        const auto frames = (log_size(path) - 32) / (4096 + 24);
        EXPECT_LE(frames, std::uintmax_t{kRestartMark + kRowsPerCommit + 5});
    }
}

// The pool's copy under way, stopped inside its first write into the file, when a commit
// leaves the log at the hard limit: the commit waits for that copy, which leaves the rest to
// it instead of holding the writes, and copies the log itself; the next write starts it over.
TEST_F(DbPoolTest, ACommitAtTheHardLimitWaitsForThePoolsCopyUnderWayAndThenCopiesTheLog) {
    constexpr int kMark = 20;   // pages
    constexpr int kLimit = 60;  // pages
    testing::TempDir folder;
    const std::string path = (folder.path() / "log.db").string();
    std::atomic<int> holds = 0;
    PoolOptions options = copying_at(kMark, kLimit);
    options.hold_writes = [&](const std::function<void()>& copy) {
        ++holds;
        copy();
        return true;
    };
    std::atomic<bool> commit_waits = false;
    options.commit_copy_waits = [&] { commit_waits = true; };
    auto [pool, conn] = pool_with_rows(path, options);
    // Only the pool's connection for its copies, opened at the first, is layered: the test's
    // own commit and copy pass the gate.
    const testing::failing_writes::FailingWritesByDefault layered;
    CopyGate gate;
    testing::failing_writes::fail_at(1 << 30, 1 << 30, testing::failing_writes::Lasting::transient, [&] {
        gate.stop_the_first();
        return false;
    });
    // Let go once a commit that left the log at the limit waits for the copy: the log's length
    // alone shows the commit's frames before the commit has come to wait, and a copy let go
    // then would find no commit waiting and hold the writes itself.
    std::atomic<bool> reached = false;
    std::thread letting_go([&] {
        if (!gate.copy_stopped()) return;
        while (!commit_waits && !reached) std::this_thread::sleep_for(1ms);
        gate.let_go();
    });
    LogRun at_limit;
    for (int i = 0; at_limit.frames < kLimit && i < 1000; ++i) {
        conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
        at_limit = current_log_run(path);
    }
    reached = true;
    letting_go.join();
    ASSERT_GE(at_limit.frames, kLimit) << "the log never reached the limit";
    conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
    EXPECT_NE(current_log_run(path).sequence, at_limit.sequence) << "the log was not copied to its end";
    EXPECT_EQ(holds.load(), 0) << "the pool's copy held the writes for what the commit copied";
}

// A database whose log a commit leaves past the hard limit, the copy beside the writes out of
// reach: the pool's, and the commits of one connection.
class HardLimitDatabase {
public:
    static constexpr int kLimit = 50;  // pages

    // With `restarts`, the commit's copy is one that restarts the log (the restart mark is reached).
    explicit HardLimitDatabase(std::string path, bool restarts = false) : path_(std::move(path)) {
        PoolOptions options = copying_at(1 << 30, kLimit);
        if (restarts) options.restart_at_pages = kLimit;
        pool_ = Pool::create(path_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", options);
        conn_.emplace(pool_->checkout());
        conn_->get().exec("CREATE TABLE rows (n INTEGER PRIMARY KEY, body BLOB)");
        insert(kLimit - 10);
    }

    // Rows in one commit, each a page of its own; false when the commit failed.
    bool insert(int count) {
        try {
            conn_->get().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(count) + ") INSERT INTO rows (n, body) SELECT " +
                              std::to_string(committed_) + " + i, randomblob(3000) FROM n");
        } catch (const DbError&) {
            return false;
        }
        committed_ += count;
        return true;
    }
    // The commit that leaves the log past the limit.
    bool cross() { return insert(20); }
    std::int64_t committed() const { return committed_; }

private:
    std::string path_;
    std::shared_ptr<Pool> pool_;
    std::optional<PooledConnection> conn_;
    std::int64_t committed_ = 0;
};

// What a new connection finds in the file: "ok" and the rows, or what is wrong.
std::pair<std::string, std::int64_t> file_after(const std::string& path) {
    Connection reader(path, Connection::Open::existing);
    return {reader.query_text("PRAGMA integrity_check").value_or("no answer"),
            reader.query_int64("SELECT COUNT(*) FROM rows WHERE length(body) = 3000").value_or(-1)};
}

// SQLite's way with a file layer: an I/O error at each write and each sync in turn of the
// commit that crosses the hard limit and of its copy of the log, a passive one or one that
// restarts the log at the restart mark. A commit that returned is in
// the file, one that failed is not, the file is sound, and the writes go on.
TEST_F(DbPoolTest, AnIoErrorInsideTheCommitsCopyOfTheLogLosesNoCommit) {
    const testing::failing_writes::FailingWritesByDefault failing;
    struct Kind {
        const char* name;
        int write;  // 1: the nth write fails
        int sync;   // 1: the nth sync fails
        testing::failing_writes::Lasting lasting;
    };
    using testing::failing_writes::Lasting;
    for (const bool restarts : {false, true}) {
        for (const Kind& kind : {Kind{"write", 1, 0, Lasting::persistent}, Kind{"write", 1, 0, Lasting::transient},
                                 Kind{"sync", 0, 1, Lasting::persistent}, Kind{"sync", 0, 1, Lasting::transient}}) {
            bool fired = true;
            for (int nth = 1; fired; ++nth) {
                SCOPED_TRACE(::testing::Message() << (restarts ? "restarting copy, " : "") << kind.name << " " << nth
                                                  << (kind.lasting == Lasting::persistent ? " and after" : " alone"));
                ASSERT_LT(nth, 300) << "the window never closed";
                testing::TempDir folder;
                const std::string path = (folder.path() / "log.db").string();
                std::int64_t committed = 0;
                {
                    HardLimitDatabase db(path, restarts);
                    testing::failing_writes::fail_at(kind.write * nth, kind.sync * nth, kind.lasting);
                    const bool crossed = db.cross();
                    fired = testing::failing_writes::failed_any();
                    testing::failing_writes::stop_failing();
                    EXPECT_TRUE(crossed || fired);
                    // A commit whose sync failed reports it, whatever is in the log; one more commit
                    // after the fault is copied as the limit asks, or a failed one rolled back.
                    db.insert(1);
                    committed = db.committed();
                }
                const auto [integrity, rows] = file_after(path);
                EXPECT_EQ(integrity, "ok");
                EXPECT_GE(rows, committed) << "a commit that returned is lost";
                EXPECT_LE(rows, committed + 20) << "more than the commit that failed";
            }
        }
    }
}

// kill -9 at each write in turn of the commit that crosses the hard limit and of its copy of
// the log (passive, or restarting the log), in a process of its own: the file opens sound with every commit that returned,
// and the one cut short is there whole or not at all.
TEST_F(DbPoolTest, AKillInsideTheCommitsCopyOfTheLogLosesNoCommit) {
    for (const bool restarts : {false, true}) {
        bool killed = true;
        for (int nth = 1; killed; ++nth) {
            SCOPED_TRACE(::testing::Message() << (restarts ? "restarting copy, " : "") << "killed at write " << nth);
            ASSERT_LT(nth, 300) << "the window never closed";
            testing::TempDir folder;
            const std::string path = (folder.path() / "log.db").string();
            int answers[2];
            ASSERT_EQ(::pipe(answers), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(answers[0]);
                const testing::failing_writes::FailingWritesByDefault failing;
                HardLimitDatabase db(path, restarts);
                int writes = 0;
                testing::failing_writes::fail_at(1 << 30, 0, testing::failing_writes::Lasting::transient, [&] {
                    if (++writes == nth) ::raise(SIGKILL);
                    return false;
                });
                const char answer = db.cross() ? 'y' : 'n';
                if (::write(answers[1], &answer, 1) != 1) ::_exit(2);
                ::_exit(0);
            }
            ::close(answers[1]);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            char answer = 0;
            const bool answered = ::read(answers[0], &answer, 1) == 1;
            ::close(answers[0]);
            killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            if (!killed) {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && answered && answer == 'y');
            }
            constexpr std::int64_t kBefore = HardLimitDatabase::kLimit - 10;
            const auto [integrity, rows] = file_after(path);
            EXPECT_EQ(integrity, "ok");
            if (answered) {
                EXPECT_EQ(rows, answer == 'y' ? kBefore + 20 : kBefore);
            } else {
                EXPECT_TRUE(rows == kBefore || rows == kBefore + 20) << rows << " rows";
            }
        }
    }
}

// A write transaction open on a pool whose commits copy the log at `kMark` pages, its
// connection's cache holding 100 pages: rows of a page each, committed before it or written in it.
class CopyMarkDatabase {
public:
    static constexpr int kMark = 300;  // pages

    CopyMarkDatabase(std::string path, const std::string& journal_limit)
        : path_(std::move(path)),
          pool_(Pool::create(path_, "PRAGMA journal_mode = WAL; PRAGMA cache_size = 100; PRAGMA journal_size_limit = " +
                                        journal_limit + ";",
                             copying_at(1 << 30, kMark))),
          conn_(pool_->checkout()) {
        conn_->exec("CREATE TABLE rows (n INTEGER PRIMARY KEY, body BLOB)");
    }

    void insert(int count) {
        conn_->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                    ") INSERT INTO rows (body) SELECT randomblob(3000) FROM n");
    }
    Pool& pool() { return *pool_; }
    Connection& conn() { return *conn_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::shared_ptr<Pool> pool_;
    PooledConnection conn_;
};

// The log's pages before a transaction and its own reach the mark wherever they are, written
// out of the cache or still in it; those in the cache are written out to be counted only
// where they might reach it, and, for a transaction the cache holds whole, only where they
// might also take the log past its size limit.
TEST_F(DbPoolTest, ATransactionReachesTheCopyMarkWithTheLogsPagesAndItsOwnWhereverTheyAre) {
    struct Case {
        const char* name;
        int committed;              // rows committed before the transaction, a page each
        int rows;                   // rows it writes
        const char* journal_limit;  // bytes
        bool reaches;
        bool written_out;           // its pages in the cache were written to the log to count them
    };
    for (const Case& c : {
             Case{"held in the cache, far below the mark", 0, 60, "-1", false, false},
             Case{"held in the cache, the log's pages before it taking it to the mark", 250, 60, "-1", true, true},
             Case{"the same within a log size limit the cache cannot pass", 250, 60, "4194304", false, false},
             Case{"beyond the cache, below the mark", 0, 150, "4194304", false, false},
             Case{"larger than the mark", 0, 320, "4194304", true, true},
         }) {
        SCOPED_TRACE(c.name);
        testing::TempDir folder;
        CopyMarkDatabase db((folder.path() / "mark.db").string(), c.journal_limit);
        if (c.committed > 0) db.insert(c.committed);
        Transaction transaction(db.conn(), Transaction::Mode::Immediate);
        const TransactionStart start = db.pool().transaction_start(db.conn());
        EXPECT_GE(start.log_pages, c.committed);
        db.insert(c.rows);
        const int frames = current_log_run(db.path()).frames;
        EXPECT_EQ(db.pool().reaches_copy_mark(db.conn(), start), c.reaches);
        EXPECT_EQ(current_log_run(db.path()).frames > frames, c.written_out) << frames << " frames before";
        // What was written out to be counted commits as the rest does.
        transaction.commit();
        EXPECT_EQ(file_after(db.path()), (std::pair<std::string, std::int64_t>{"ok", c.committed + c.rows}));
    }
}

// SQLite's way with a file layer: an I/O error at each write in turn of the pages written out
// of the cache to be counted. The transaction's commit fails, and the file keeps what was
// committed before it and nothing of the transaction.
TEST_F(DbPoolTest, AnIoErrorWhileATransactionsPagesAreWrittenOutToBeCountedFailsItsCommitAlone) {
    const testing::failing_writes::FailingWritesByDefault failing;
    using testing::failing_writes::Lasting;
    for (const Lasting lasting : {Lasting::persistent, Lasting::transient}) {
        bool fired = true;
        for (int nth = 1; fired; ++nth) {
            SCOPED_TRACE(::testing::Message() << "write " << nth << (lasting == Lasting::persistent ? " and after" : " alone"));
            ASSERT_LT(nth, 300) << "the window never closed";
            testing::TempDir folder;
            const std::string path = (folder.path() / "mark.db").string();
            {
                CopyMarkDatabase db(path, "-1");
                db.insert(250);
                std::optional<Transaction> transaction;
                transaction.emplace(db.conn(), Transaction::Mode::Immediate);
                const TransactionStart start = db.pool().transaction_start(db.conn());
                db.insert(60);
                testing::failing_writes::fail_at(nth, 0, lasting);
                const bool reaches = db.pool().reaches_copy_mark(db.conn(), start);
                fired = testing::failing_writes::failed_any();
                testing::failing_writes::stop_failing();
                EXPECT_TRUE(reaches);
                if (!fired) {
                    transaction->commit();
                    EXPECT_EQ(file_after(path), (std::pair<std::string, std::int64_t>{"ok", 310}));
                    continue;
                }
                EXPECT_THROW(transaction->commit(), DbError) << "a transaction whose pages could not be written committed";
                transaction.reset();
                db.insert(1);
            }
            EXPECT_EQ(file_after(path), (std::pair<std::string, std::int64_t>{"ok", 251}));
        }
    }
}

TEST_F(DbPoolTest, AReaderOfOldFramesPutsTheTruncationOffUntilItEnds) {
    PoolOptions options;
    options.idle_truncate_after = 50ms;
    auto pool = make_pool(options);
    auto writer = pool->checkout();
    auto reader = pool->checkout();
    writer->exec("CREATE TABLE rows (body BLOB); INSERT INTO rows VALUES (randomblob(3000));");
    std::optional<Transaction> read;
    read.emplace(*reader, Transaction::Mode::Deferred);
    EXPECT_EQ(reader->query_int64("SELECT COUNT(*) FROM rows"), 1);
    writer->exec("INSERT INTO rows VALUES (randomblob(3000))");
    std::this_thread::sleep_for(400ms);
    EXPECT_GT(log_size(db_path()), 0u) << "truncated under a reader";
    EXPECT_EQ(reader->query_int64("SELECT COUNT(*) FROM rows"), 1);
    read.reset();
    EXPECT_TRUE(log_emptied(db_path())) << log_size(db_path()) << " bytes of log left after the reader ended";
}

TEST_F(DbPoolTest, TruncatingAtOnceEmptiesTheLogOrGivesUpWithoutWaiting) {
    PoolOptions options;
    options.idle_truncate_after = 0ms;
    auto pool = make_pool(options);
    auto writer = pool->checkout();
    auto reader = pool->checkout();
    writer->exec("CREATE TABLE rows (body BLOB); INSERT INTO rows VALUES (randomblob(3000));");
    {
        Transaction read(*reader, Transaction::Mode::Deferred);
        reader->query_int64("SELECT COUNT(*) FROM rows");
        writer->exec("INSERT INTO rows VALUES (randomblob(3000))");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(pool->truncate_log_at_once(*writer));
        // The connection waits up to 5 s for a busy lock; this call does not.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_GT(log_size(db_path()), 0u);
    }
    EXPECT_TRUE(pool->truncate_log_at_once(*writer));
    EXPECT_EQ(log_size(db_path()), 0u);
    EXPECT_EQ(writer->query_int64("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(writer->query_int64("SELECT COUNT(*) FROM rows"), 2);
}

TEST_F(DbPoolTest, EveryStartTakesTheCheckpointReserve) {
    struct Case {
        std::int64_t reserve_bytes;
        std::uintmax_t expected_size;  // 0: no file
    };
    for (const Case& c : {Case{1 << 20, 1 << 20}, Case{0, 0}}) {
        SCOPED_TRACE(c.reserve_bytes);
        testing::TempDir folder;
        const std::string path = (folder.path() / "reserved.db").string();
        const std::string reserve = path + "-reserve";
        PoolOptions options;
        options.checkpoint_reserve_bytes = c.reserve_bytes;
        auto reserve_size = [&] {
            std::error_code missing;
            const std::uintmax_t size = std::filesystem::file_size(reserve, missing);
            return missing ? 0 : size;
        };
        Pool::create(path, "PRAGMA journal_mode = WAL;", options).reset();
        EXPECT_EQ(reserve_size(), c.expected_size);
        // A process killed between releasing the reserve and taking it back left none.
        std::filesystem::remove(reserve);
        auto pool = Pool::create(path, "PRAGMA journal_mode = WAL;", options);
        EXPECT_EQ(reserve_size(), c.expected_size);
    }
}

TEST_F(DbPoolTest, ADiskWithoutRoomForTheReserveKeepsNoneAndThePoolStillOpens) {
    testing::SmallFileSystem disk(8);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const std::string path = disk.mount_point() + "/small.db";
    PoolOptions options;
    options.checkpoint_reserve_bytes = std::int64_t{64} << 20;
    auto pool = Pool::create(path, "PRAGMA journal_mode = WAL;", options);
    EXPECT_FALSE(std::filesystem::exists(path + "-reserve"));
    EXPECT_EQ(pool->checkout()->query_int64("SELECT 1"), 1);
    pool.reset();
}

// Warnings of the pool while one lives.
class CapturedWarnings {
public:
    CapturedWarnings() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), saved_(spdlog::default_logger()) {
        sink_->set_pattern("%l %v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("pool-test", sink_));
    }
    ~CapturedWarnings() { spdlog::set_default_logger(saved_); }
    CapturedWarnings(const CapturedWarnings&) = delete;
    CapturedWarnings& operator=(const CapturedWarnings&) = delete;

    bool any_with(const std::string& text) const {
        const auto lines = sink_->last_formatted();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("warning ") && line.find(text) != std::string::npos;
        });
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> saved_;
};

// A database on a small disk that is full, whose log holds rows the file has no room for
// yet: its checkpoint reserve is the only room left. Gone with its files at the end.
class FullDiskDatabase {
public:
    static constexpr std::int64_t kReserveBytes = 1 << 20;

    explicit FullDiskDatabase(const testing::SmallFileSystem& disk) : path_(disk.mount_point() + "/full.db") {
        PoolOptions options;
        options.checkpoint_reserve_bytes = kReserveBytes;
        // Only the test truncates the log, as a write frame does after a failed write.
        options.idle_truncate_after = 0ms;
        options.checkpoint_pages = 0;
        pool_ = Pool::create(path_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 0;",
                             options);
        conn_.emplace(pool_->checkout());
    }
    ~FullDiskDatabase() {
        conn_.reset();
        pool_.reset();
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm", kCheckpointReserveSuffix})
            std::filesystem::remove(path_ + suffix, ignored);
        free_the_disk();
    }
    FullDiskDatabase(const FullDiskDatabase&) = delete;
    FullDiskDatabase& operator=(const FullDiskDatabase&) = delete;

    // Rows in the file, rows in the log only (the file grows by their pages when the log is
    // copied into it), and then nothing else fits.
    void fill(const testing::SmallFileSystem& disk) {
        conn().exec("CREATE TABLE rows (n INTEGER PRIMARY KEY, body BLOB)");
        insert_rows(20);
        ASSERT_TRUE(pool_->truncate_log_at_once(conn()));
        insert_rows(8);
        filler_ = disk.fill();
        ASSERT_THROW(insert_rows(1), DbError) << "the disk is not full";
    }

    Pool& pool() { return *pool_; }
    Connection& conn() { return conn_->get(); }
    std::string reserve_path() const { return path_ + kCheckpointReserveSuffix; }
    void free_the_disk() const {
        std::error_code ignored;
        if (!filler_.empty()) std::filesystem::remove(filler_, ignored);
    }

    // Rows committed one by one, each of them a page of the file.
    void insert_rows(int count) {
        for (int i = 0; i < count; ++i) {
            conn().cached("INSERT INTO rows VALUES (?, randomblob(3000))").bind(1, committed_).step();
            ++committed_;
        }
    }

    // "ok" when the file, read by a new connection, is sound and holds every committed row.
    std::string soundness() const {
        Connection reader(path_, Connection::Open::existing);
        const std::string integrity = reader.query_text("PRAGMA integrity_check").value_or("no answer");
        if (integrity != "ok") return integrity;
        const auto rows = reader.query_int64("SELECT COUNT(*) FROM rows WHERE n < " + std::to_string(committed_) +
                                             " AND length(body) = 3000");
        if (rows != committed_) return std::to_string(rows.value_or(-1)) + " of " + std::to_string(committed_) + " rows";
        return "ok";
    }

    // The reserve's room: all of it, or no file; anything else is a part.
    enum class Reserve { whole, missing, part };
    Reserve reserve() const {
        struct stat status {};
        if (::stat(reserve_path().c_str(), &status) != 0) return Reserve::missing;
        return std::int64_t{status.st_blocks} * 512 >= kReserveBytes ? Reserve::whole : Reserve::part;
    }

private:
    std::string path_;
    std::string filler_;
    std::shared_ptr<Pool> pool_;
    std::optional<PooledConnection> conn_;
    std::int64_t committed_ = 0;
};

// SQLite's way with a file layer: an I/O error at each write and each sync inside the window
// in turn, from the first call after the reserve is released to the last before it is taken
// back. After each the file is sound with every commit; the reserve is whole or gone with a
// warning, and is whole again after the pool's next truncation; writes go on once the disk
// has room.
TEST_F(DbPoolTest, AnIoErrorWhileTheReserveIsReleasedLosesNoCommitAndTheReserveIsTakenAgain) {
    testing::SmallFileSystem disk(16);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    testing::failing_writes::FailingWritesByDefault failing;
    struct Kind {
        const char* name;
        int write;  // 1: the nth write fails
        int sync;   // 1: the nth sync fails
    };
    for (const Kind& kind : {Kind{"write", 1, 0}, Kind{"sync", 0, 1}}) {
        bool fired = true;
        for (int nth = 1; fired; ++nth) {
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(nth));
            ASSERT_LT(nth, 200) << "the window never closed";
            CapturedWarnings warnings;
            FullDiskDatabase db(disk);
            ASSERT_NO_FATAL_FAILURE(db.fill(disk));
            const std::string reserve = db.reserve_path();
            testing::failing_writes::fail_at(kind.write * nth, kind.sync * nth,
                                             testing::failing_writes::Lasting::persistent, [&reserve] {
                                                 std::error_code missing;
                                                 return !std::filesystem::exists(reserve, missing);
                                             });
            const bool truncated = db.pool().truncate_log_at_once(db.conn());
            fired = testing::failing_writes::failed_any();
            testing::failing_writes::stop_failing();
            // Past the window's last call: the reserve's room let the truncation through.
            EXPECT_EQ(truncated, !fired);
            EXPECT_EQ(db.soundness(), "ok");
            const auto reserve_after = db.reserve();
            EXPECT_NE(reserve_after, FullDiskDatabase::Reserve::part);
            if (reserve_after == FullDiskDatabase::Reserve::missing) {
                EXPECT_TRUE(warnings.any_with("no room for its checkpoint reserve"));
                EXPECT_LT(disk.free_bytes(), FullDiskDatabase::kReserveBytes) << "not taken back, yet the disk has its room";
            }

            // The log gives its room back at the next try, and the reserve is taken from it.
            EXPECT_TRUE(db.pool().truncate_log_at_once(db.conn()));
            EXPECT_EQ(db.reserve(), FullDiskDatabase::Reserve::whole);
            db.free_the_disk();
            EXPECT_NO_THROW(db.insert_rows(5));
            EXPECT_EQ(db.soundness(), "ok");
        }
    }
}

}  // namespace
}  // namespace corvane::db
