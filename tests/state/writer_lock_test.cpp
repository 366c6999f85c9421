#include "state/writer_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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
    // The lock taken and a group opened with one member's row in it.
    std::shared_ptr<CommitGroup> group_with_a_member() {
        lock.lock_to_join();
        auto group = join();
        group->conn->exec("INSERT INTO t VALUES (1)");
        ++group->members;
        return group;
    }

    testing::TempDir dir;
    std::shared_ptr<db::Pool> pool;
    WriterLock lock;
};

// A member passes the lock on to writers waiting to join; a holder that may give up waiting is
// not one, or a group left open for it would have nobody to commit it once it gave up.
TEST_F(WriterLockTest, AHolderThatMayGiveUpIsNotAWriterWaitingToJoin) {
    auto group = group_with_a_member();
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

// Writers that never stop coming and add nothing (refused work, replays) hold a member's group
// open for a bounded number of turns: the group commits while they still come.
TEST_F(WriterLockTest, AGroupCommitsWithinItsTurnsWhileWritersThatAddNothingNeverStop) {
    auto group = group_with_a_member();
    std::atomic<bool> stop{false};
    std::atomic<int> turns_after{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 4; ++i)
        flood.emplace_back([&] {
            // Each turn gives up before it adds anything; a cap keeps a broken bound from hanging.
            while (!stop && turns_after < 100000) {
                lock.lock_to_join();
                join();
                ++turns_after;
                lock.pass_on();
            }
        });
    while (lock.writers_waiting() == 0) std::this_thread::yield();
    lock.pass_on();
    EXPECT_EQ(lock.wait_settled(*group), nullptr);
    const int seen = turns_after;
    stop = true;
    for (auto& writer : flood) writer.join();
    EXPECT_LT(seen, 100000) << "the group committed only once the writers stopped";
    EXPECT_LE(group->turns, WriterLock::kMaxGroupTurns);
    EXPECT_EQ(group->commit_number, 1u);
    EXPECT_EQ(lock.commits(), 1u) << "a turn that added nothing committed a group of its own";
    EXPECT_EQ(pool->checkout()->query_int64("SELECT COUNT(*) FROM t"), 1);
}

// Once its members have waited longer than the bound, a group commits at the next hand-over of
// a turn that brought no member, although another writer waits to join; the turn that brought
// a member kept it open.
TEST_F(WriterLockTest, AGroupWaitedForLongerThanItsBoundCommitsAtATurnThatBringsNobody) {
    auto group = group_with_a_member();
    std::vector<std::thread> waiting;
    for (int i = 0; i < 2; ++i)
        waiting.emplace_back([&] {
            lock.lock_to_join();
            // The first of them holds its turn until the member has waited out the bound.
            if (!group->settled)
                while (std::chrono::steady_clock::now() - group->first_hand_over <= lock.open_bound())
                    std::this_thread::yield();
            lock.pass_on();
        });
    while (lock.writers_waiting() < 2) std::this_thread::yield();
    lock.pass_on();
    for (auto& writer : waiting) writer.join();
    EXPECT_EQ(lock.wait_settled(*group), nullptr);
    EXPECT_EQ(group->turns, 2u) << "an empty turn past the bound, with a writer behind it, left the group open";
    EXPECT_EQ(pool->checkout()->query_int64("SELECT COUNT(*) FROM t"), 1);
}

}  // namespace
}  // namespace corvane
