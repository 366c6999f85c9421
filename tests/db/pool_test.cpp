#include "db/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "state/test_env.h"

namespace corvane::db {
namespace {

using namespace std::chrono_literals;

class DbPoolTest : public ::testing::Test {
protected:
    std::string db_path() const { return (dir.path() / "pool.db").string(); }

    std::shared_ptr<Pool> make_pool(PoolOptions options = {}) {
        return Pool::create(db_path(), "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;", options);
    }

    // The service's own log settings, for what its checkpoints do to the log.
    std::shared_ptr<Pool> make_logging_pool(const PoolOptions& options) {
        return Pool::create(db_path(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                            "PRAGMA busy_timeout = 5000;", options);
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
    PoolOptions options;
    options.checkout_timeout = 200ms;
    auto pool = make_pool(options);
    std::vector<PooledConnection> held;
    for (int i = 0; i < 8; ++i) held.push_back(pool->checkout());
    EXPECT_EQ(pool->open_count(), 8u);

    auto started = std::chrono::steady_clock::now();
    try {
        pool->checkout();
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

TEST_F(DbPoolTest, ALongWriteAheadLogIsCheckpointedBehindTheWriters) {
    // About 250 pages land in the log; SQLite's own automatic checkpoint waits for 1000.
    struct Case {
        int checkpoint_frames;
        bool copied_into_the_file;
    };
    for (const Case& c : {Case{50, true}, Case{0, false}}) {
        SCOPED_TRACE(c.checkpoint_frames);
        testing::TempDir folder;
        const std::string path = (folder.path() / "log.db").string();
        PoolOptions options;
        options.checkpoint_frames = c.checkpoint_frames;
        auto pool = Pool::create(path, "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;", options);
        auto conn = pool->checkout();
        conn->exec(R"(
            CREATE TABLE pages (body BLOB);
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)
            INSERT INTO pages SELECT randomblob(4000) FROM n;)");
        pool->wait_for_checkpoints();
        const std::uintmax_t size = std::filesystem::file_size(path);
        EXPECT_EQ(size >= 250 * 4000, c.copied_into_the_file) << size << " bytes in the database file";
        EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM pages"), 250);
    }
}

TEST_F(DbPoolTest, ALongLogIsRestartedSoItDoesNotGrow) {
    // Under steady writes the passive checkpoints always trail the last commit, so only a
    // restart lets the log start over. Every checkpoint asked for here is a restart, and the
    // writer lets each one finish before it goes on: what the restart does is observed, not
    // whether it wins a race against the writer.
    PoolOptions options;
    options.checkpoint_frames = 200;
    options.restart_frames = 200;
    auto pool = make_logging_pool(options);
    auto conn = pool->checkout();
    conn->exec("CREATE TABLE rows (body BLOB)");
    constexpr int kCommits = 4000;
    for (int i = 0; i < kCommits; ++i) {
        conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
        pool->wait_for_checkpoints();
    }
    // Every commit wrote at least one 4 KiB page, so a log that never restarts holds at least
    // all of them; one restarted every 200 frames never holds many more than that.
    const std::uintmax_t written = std::uintmax_t{kCommits} * 4096;
    const std::uintmax_t log_size = std::filesystem::file_size(db_path() + "-wal");
    EXPECT_GE(pool->completed_restarts(), 10u);
    EXPECT_LT(log_size, written / 4) << log_size << " bytes of log for " << written << " bytes written";
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM rows"), kCommits);
}

TEST_F(DbPoolTest, ACommitThatLeavesALongLogAndLittleToCopyCopiesItSoTheLogStartsOver) {
    // No checkpoint behind the writer and no restart: only a commit that copies the log
    // itself lets the next one write it from its start. Each commit adds one or two frames,
    // so one of them lands within the gap.
    struct Case {
        int settle_frames;
        int settle_gap;
        bool starts_over;
    };
    for (const Case& c : {Case{400, 410, true}, Case{0, 410, false}, Case{400, 100, false}}) {
        SCOPED_TRACE(::testing::Message() << c.settle_frames << " frames, gap " << c.settle_gap);
        testing::TempDir folder;
        const std::string path = (folder.path() / "log.db").string();
        PoolOptions options;
        options.checkpoint_frames = 1000000;
        options.restart_frames = 0;
        options.settle_frames = c.settle_frames;
        options.settle_gap = c.settle_gap;
        auto pool = Pool::create(path, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", options);
        auto conn = pool->checkout();
        conn->exec("CREATE TABLE rows (body BLOB)");
        constexpr int kCommits = 1500;
        std::uintmax_t longest = 0;
        for (int i = 0; i < kCommits; ++i) {
            conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
            longest = std::max(longest, std::filesystem::file_size(path + "-wal"));
        }
        constexpr std::uintmax_t kFrame = 4096 + 24;
        EXPECT_EQ(longest < 420 * kFrame, c.starts_over) << longest / kFrame << " frames of log at the longest";
        EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM rows"), kCommits);
    }
}

TEST_F(DbPoolTest, TheFirstCommitOfALogThatStartedOverIsNotTakenForANearlyCopiedOne) {
    // The checkpoint behind the first commit copies its whole log, so the second commit
    // writes the log from its start, a little longer than the first. Counted from the first
    // log, it would look copied but for a few frames, and copy all of itself in its commit.
    PoolOptions options;
    options.checkpoint_frames = 100;
    options.restart_frames = 0;
    options.settle_frames = 200;
    options.settle_gap = 100;
    auto pool = make_logging_pool(options);
    auto conn = pool->checkout();
    conn->exec("CREATE TABLE pages (body BLOB)");
    auto insert_pages = [&](int count) {
        conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(count) + ") INSERT INTO pages SELECT randomblob(4000) FROM n");
    };
    insert_pages(300);
    pool->wait_for_checkpoints();
    insert_pages(340);
    EXPECT_EQ(pool->settled_commits(), 0u);
    // The log did start over: it holds the second commit alone.
    auto frames = conn->prepare("PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(frames.step());
    EXPECT_LT(frames.column_int64(1), 400) << frames.column_int64(1) << " frames in the log";
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM pages"), 640);
}

TEST_F(DbPoolTest, APauseInWritesLetsTheLogStartOverWithoutARestart) {
    // The restart is held back for writes that never pause: once they do, the passive
    // checkpoint catches the last commit and the next one writes the log from its start.
    PoolOptions options;
    options.checkpoint_frames = 50;
    options.restart_frames = 0;
    auto pool = make_logging_pool(options);
    auto conn = pool->checkout();
    conn->exec("CREATE TABLE rows (body BLOB)");
    for (int i = 0; i < 400; ++i) conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
    pool->wait_for_checkpoints();
    conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
    // The log's length in frames: a log that started over holds the last commit alone.
    auto frames = conn->prepare("PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(frames.step());
    EXPECT_LT(frames.column_int64(1), 50) << frames.column_int64(1) << " frames in the log";
}

}  // namespace
}  // namespace corvane::db
