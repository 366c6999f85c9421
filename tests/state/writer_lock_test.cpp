#include "state/writer_lock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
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
    std::latch asking(2);
    std::vector<std::thread> waiting;
    for (int i = 0; i < 2; ++i)
        waiting.emplace_back([&] {
            asking.count_down();
            lock.lock_to_join();
            // The first of them holds its turn until the member has waited out the bound, asleep:
            // a turn that worked past the bound would commit the group by its work alone.
            if (!group->settled)
                while (std::chrono::steady_clock::now() - group->first_hand_over <= lock.open_bound())
                    std::this_thread::sleep_until(group->first_hand_over + lock.open_bound() + 1us);
            lock.pass_on();
        });
    // Waits for them without spending processor time, for the same reason: a busy machine may
    // take a while to start the threads.
    asking.wait();
    while (lock.writers_waiting() < 2) std::this_thread::sleep_for(50us);
    lock.pass_on();
    for (auto& writer : waiting) writer.join();
    EXPECT_EQ(lock.wait_settled(*group), nullptr);
    EXPECT_EQ(group->turns, 2u) << "an empty turn past the bound, with a writer behind it, left the group open";
    EXPECT_EQ(pool->checkout()->query_int64("SELECT COUNT(*) FROM t"), 1);
}

// The processor time of the calling thread so far.
std::chrono::nanoseconds thread_processor_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A turn whose work takes longer than the bound commits its group at its hand-over, though a
// writer waits to join: the member is answered after its own turn and one commit, not after
// the next writer's turn as well.
TEST_F(WriterLockTest, AGroupWhoseWorkPassesTheBoundCommitsAtTheHandOverThoughAWriterWaits) {
    lock.lock_to_join();
    const auto taken = thread_processor_time();
    auto group = join();
    group->conn->exec("INSERT INTO t VALUES (1)");
    ++group->members;
    std::shared_ptr<CommitGroup> next;
    std::thread writer([&] {
        lock.lock_to_join();
        next = join();
        next->conn->exec("INSERT INTO t VALUES (2)");
        ++next->members;
        lock.pass_on();
        EXPECT_EQ(lock.wait_settled(*next), nullptr);
    });
    while (lock.writers_waiting() == 0) std::this_thread::yield();
    // Work, not a wait: the processor's time.
    while (thread_processor_time() - taken <= lock.open_bound()) {
    }
    lock.pass_on();
    EXPECT_EQ(lock.wait_settled(*group), nullptr);
    writer.join();
    EXPECT_EQ(group->turns, 1u) << "a group whose work passed the bound waited for another turn";
    EXPECT_NE(next.get(), group.get());
    EXPECT_EQ(lock.commits(), 2u);
    EXPECT_EQ(pool->checkout()->query_int64("SELECT COUNT(*) FROM t"), 2);
}

// Sixteen short turns, each bringing a member and each well within the bound, whose work
// together passes it several times: the group stays open for every writer waiting, and
// commits once, when the last passes the lock on with nobody behind it.
TEST_F(WriterLockTest, AGroupOfShortTurnsStaysOpenForEveryWriterWaiting) {
    constexpr std::size_t kWriters = 16;
    std::vector<std::pair<std::size_t, std::chrono::nanoseconds>> settled;  // members, work
    lock.observe_settled([&](const CommitGroup& group) { settled.emplace_back(group.members, group.work); });
    std::chrono::nanoseconds bound{0};
    // Held plainly until every writer waits, so that no turn's work includes the waiting.
    lock.lock();
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < kWriters; ++i)
        writers.emplace_back([&] {
            lock.lock_to_join();
            const auto taken = thread_processor_time();
            auto group = join();
            // A quarter of the bound of processor time, and a row.
            bound = lock.open_bound();
            while (thread_processor_time() - taken < bound / 4) {
            }
            group->conn->exec("INSERT INTO t VALUES (1)");
            ++group->members;
            lock.pass_on();
            EXPECT_EQ(lock.wait_settled(*group), nullptr);
        });
    while (lock.writers_waiting() < kWriters) std::this_thread::yield();
    lock.unlock();
    for (auto& writer : writers) writer.join();
    lock.observe_settled({});
    ASSERT_EQ(settled.size(), 1u) << "the work bound cut a group of short turns short: " << settled[0].first
                                  << " members, " << settled[0].second.count() << " ns of work";
    EXPECT_EQ(settled[0].first, kWriters);
    EXPECT_GT(settled[0].second, bound * 3) << "the turns' work did not pass the bound of one commit";
    EXPECT_EQ(pool->checkout()->query_int64("SELECT COUNT(*) FROM t"), static_cast<std::int64_t>(kWriters));
}

// Turns are given in the order they were asked for: a writer that asks while another waits
// is handed the lock after it, whoever is woken first.
TEST_F(WriterLockTest, TurnsAreGivenInTheOrderTheyWereAskedFor) {
    constexpr int kWriters = 8;
    std::vector<int> order;
    lock.lock();
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            lock.lock_to_join();
            order.push_back(i);
            lock.pass_on();
        });
        while (lock.writers_waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    lock.unlock();
    for (auto& writer : writers) writer.join();
    std::vector<int> asked(kWriters);
    for (int i = 0; i < kWriters; ++i) asked[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, asked);
}

// Writes larger than the pool's copy mark, sent at once, and a small write behind them: each
// group commits at the hand-over of its own write's turn though writers wait, so each write
// is answered after its own turn and one commit, and the log holds one large write's pages
// beyond the mark at most, where one shared commit would have held them all.
TEST_F(WriterLockTest, LargeWritesAtOnceAndASmallOneBehindThemEachCommitAfterTheirOwnTurn) {
    constexpr int kMark = 100;       // pages
    constexpr int kLargeRows = 150;  // a page each
    constexpr int kLarge = 4;
    db::PoolOptions options;
    options.idle_truncate_after = 0ms;
    options.checkpoint_pages = 1 << 30;
    options.copy_at_commit_pages = kMark;
    pool.reset();
    pool = db::Pool::create((dir.path() / "books.db").string(), "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;",
                            options);
    std::vector<std::size_t> settled_members;
    lock.observe_settled([&](const CommitGroup& group) { settled_members.push_back(group.members); });

    // Each write's group, and the group's turns once its own ended.
    struct Write {
        std::shared_ptr<CommitGroup> group;
        std::size_t turn = 0;
    };
    std::vector<Write> writes(kLarge + 1);
    std::atomic<int> served{0};
    auto write = [&](int index, int rows) {
        lock.lock_to_join();
        auto group = join();
        // Every large write not served yet waits for the lock before this turn ends; the small
        // one comes once the last large write holds it.
        const int waiting = served < kLarge ? kLarge - 1 - served : 0;
        ++served;
        while (lock.writers_waiting() < static_cast<std::size_t>(served == kLarge ? 1 : waiting))
            std::this_thread::yield();
        group->conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(rows) + ") INSERT INTO t SELECT randomblob(3000) FROM n");
        ++group->members;
        writes[static_cast<std::size_t>(index)] = {group, group->turns + 1};
        lock.pass_on();
        EXPECT_EQ(lock.wait_settled(*group), nullptr);
    };
    std::vector<std::thread> writers;
    for (int i = 0; i < kLarge; ++i) writers.emplace_back(write, i, kLargeRows);
    while (served < kLarge) std::this_thread::yield();
    writers.emplace_back(write, kLarge, 1);
    for (auto& writer : writers) writer.join();
    lock.observe_settled({});

    for (int i = 0; i <= kLarge; ++i) {
        SCOPED_TRACE(i < kLarge ? "large write " + std::to_string(i) : std::string("the small write"));
        EXPECT_EQ(writes[static_cast<std::size_t>(i)].group->turns, writes[static_cast<std::size_t>(i)].turn)
            << "its group took more turns after its own";
    }
    EXPECT_EQ(settled_members, std::vector<std::size_t>(kLarge + 1, 1));
    EXPECT_EQ(pool->checkout()->query_int64("SELECT COUNT(*) FROM t"), kLarge * kLargeRows + 1);
    // No size limit cuts the log back: its length is the most it held.
    const auto frames = (std::filesystem::file_size(dir.path() / "books.db-wal") - 32) / (4096 + 24);
    EXPECT_LE(frames, std::uintmax_t{kMark + kLargeRows + 10});
}

}  // namespace
}  // namespace corvane
