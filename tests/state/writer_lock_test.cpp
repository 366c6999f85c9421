#include "state/writer_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "db/pool.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class WriterLockTest : public ::testing::Test {
protected:
    WriterLockTest() {
        pool = db::Pool::create((dir.path() / "books.db").string(), "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;");
        pool->checkout()->exec("CREATE TABLE t (n INTEGER)");
    }
    std::shared_ptr<CommitGroup> join() {
        return lock.join([this] { return pool->checkout(); }, {});
    }

    testing::TempDir dir;
    std::shared_ptr<db::Pool> pool;
    WriterLock lock;
};

// A member passes the lock on to writers waiting to join; a holder that may give up waiting is
// not one, or a group left open for it would have nobody to commit it once it gave up.
TEST_F(WriterLockTest, AHolderThatMayGiveUpIsNotAWriterWaitingToJoin) {
    lock.lock_to_join();
    auto group = join();
    group->conn->exec("INSERT INTO t VALUES (1)");
    ++group->members;
    bool taken = false;
    std::thread hold([&] {
        taken = lock.try_lock_for(10s);
        if (taken) lock.unlock();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lock.writers_waiting(), 0u);
    lock.pass_on();
    EXPECT_EQ(lock.wait_settled(*group), nullptr);
    hold.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(pool->checkout()->query_int64("SELECT COUNT(*) FROM t"), 1);
}

// SQLite rolled the group's transaction back under a member (an I/O error, a full disk): the
// next writer does not put its work into what is left, and the group's members fail.
TEST_F(WriterLockTest, AGroupWhoseTransactionEndedFailsAndTheNextWriterOpensANewOne) {
    lock.lock_to_join();
    auto broken = join();
    broken->conn->exec("INSERT INTO t VALUES (1)");
    ++broken->members;
    broken->conn->exec("ROLLBACK");
    auto next = join();
    EXPECT_NE(next, broken);
    EXPECT_TRUE(next->conn->in_transaction());
    next->conn->exec("INSERT INTO t VALUES (2)");
    ++next->members;
    lock.pass_on();
    EXPECT_NE(lock.wait_settled(*broken), nullptr) << "a member whose work was lost was answered";
    EXPECT_EQ(lock.wait_settled(*next), nullptr);
    EXPECT_EQ(pool->checkout()->query_int64("SELECT COUNT(*) FROM t"), 1);
    EXPECT_EQ(pool->checkout()->query_int64("SELECT n FROM t"), 2);
}

}  // namespace
}  // namespace corvane
