// The writer lock: one holder at a time whether a waiter was polling or asleep, and a
// waiter behind a long holder still gets it once that holder lets go.
#include "state/writer_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(WriterLockTest, OneHolderAtATimeWithShortAndLongHolds) {
    WriterLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int done = 0;  // not atomic: the lock alone orders it
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::unique_lock held(lock);
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                // Now and then longer than a waiter polls, so the one in line falls asleep on it.
                if (t == 0 && round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ++done;
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(done, kThreads * kRounds);
}

TEST(WriterLockTest, TryLockFailsWhileHeldAndSucceedsAfter) {
    WriterLock lock;
    lock.lock();
    std::atomic<bool> got{true};
    std::thread other([&] { got = lock.try_lock(); });
    other.join();
    EXPECT_FALSE(got.load());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
}  // namespace corvane
