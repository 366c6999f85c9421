/*
 * Checks that the connections of a SharedSnapshot go on reading the state from when it was built,
 * whatever is committed meanwhile. The table starts with one row, and insert_row commits a second
 * through a connection outside the pool, so a count of 1 or 2 tells the snapshot from the latest
 * state. The other cases cover a small pool, no pool and a caller already in a transaction.
 */
#include "db/shared_snapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "state/test_env.h"

namespace corvane::db {
namespace {

class SharedSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        Connection setup(path());
        // WAL mode is stored in the file, so later connections get it too. It lets insert_row
        // commit while others hold a read transaction open.
        setup.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
    }
    std::string path() const { return (dir.path() / "snapshot.db").string(); }
    std::shared_ptr<Pool> make_pool(std::size_t max_size) {
        PoolOptions options;
        options.max_size = max_size;
        options.min_idle = 0;  // no connection opened behind the test's back
        return Pool::create(path(), "PRAGMA busy_timeout = 5000;", options);
    }
    // A missing result becomes -1, which no row count can equal.
    static std::int64_t rows(Connection& conn) { return conn.query_int64("SELECT count(*) FROM t").value_or(-1); }
    void insert_row() {
        Connection writer(path());
        writer.exec("INSERT INTO t VALUES (2)");
    }

    testing::TempDir dir;
};

TEST_F(SharedSnapshotTest, EveryConnectionReadsTheSnapshotTakenAtTheStart) {
    auto pool = make_pool(8);
    PooledConnection caller = pool->checkout();
    {
        const SharedSnapshot snapshot(*caller, pool.get(), 3);
        // The caller's own connection counts too: 1 + 3.
        ASSERT_EQ(snapshot.size(), 4u);
        insert_row();
        for (std::size_t i = 0; i < snapshot.size(); ++i) EXPECT_EQ(rows(snapshot[i]), 1) << i;
    }
    // Ended with it: the caller's connection sees the later commit, and the others are back.
    EXPECT_FALSE(caller->in_transaction());
    EXPECT_EQ(rows(*caller), 2);
    EXPECT_EQ(pool->idle_count(), pool->open_count() - 1);
}

TEST_F(SharedSnapshotTest, FewerConnectionsWhenThePoolHasNoneToSpare) {
    auto pool = make_pool(2);
    PooledConnection caller = pool->checkout();
    const SharedSnapshot snapshot(*caller, pool.get(), 3);
    // The caller holds one of the pool's two connections, which leaves one to add.
    EXPECT_EQ(snapshot.size(), 2u);

    Connection alone(path());
    const SharedSnapshot without_pool(alone, nullptr, 3);
    EXPECT_EQ(without_pool.size(), 1u);
    insert_row();
    EXPECT_EQ(rows(alone), 1);  // still a snapshot of its own
}

TEST_F(SharedSnapshotTest, ACallerAlreadyInATransactionReadsInIt) {
    auto pool = make_pool(8);
    PooledConnection caller = pool->checkout();
    Transaction transaction(*caller, Transaction::Mode::Deferred);
    // A deferred transaction takes its snapshot at its first read, so this count is what fixes it.
    EXPECT_EQ(rows(*caller), 1);
    {
        const SharedSnapshot snapshot(*caller, pool.get(), 3);
        EXPECT_EQ(snapshot.size(), 1u);
    }
    // The snapshot did not begin this transaction, so it must not end it either.
    EXPECT_TRUE(caller->in_transaction());
}

}  // namespace
}  // namespace corvane::db
