#include "db/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "state/test_env.h"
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

std::uintmax_t log_size(const std::string& db_path) {
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(db_path + "-wal", missing);
    return missing ? 0 : size;
}

// Waits up to five seconds for the log to be truncated to nothing.
bool log_emptied(const std::string& db_path) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (log_size(db_path) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(DbPoolTest, WritesThatStopLeaveNoLogBehind) {
    struct Case {
        std::chrono::milliseconds idle_truncate_after;
        bool truncated;
    };
    for (const Case& c : {Case{100ms, true}, Case{0ms, false}}) {
        SCOPED_TRACE(c.idle_truncate_after.count());
        testing::TempDir folder;
        const std::string path = (folder.path() / "log.db").string();
        PoolOptions options;
        options.idle_truncate_after = c.idle_truncate_after;
        auto pool = Pool::create(path, "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;", options);
        {
            auto conn = pool->checkout();
            conn->exec("CREATE TABLE rows (body BLOB)");
            for (int i = 0; i < 200; ++i) conn->exec("INSERT INTO rows VALUES (randomblob(3000))");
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
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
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

}  // namespace
}  // namespace corvane::db
