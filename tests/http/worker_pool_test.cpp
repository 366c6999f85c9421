#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "http/worker_pool.h"

using corvane::WorkerPool;
using namespace std::chrono_literals;

namespace {

// Waits for `done` to hold, polling: false after `limit`.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(WorkerPool, OneRequestAfterAnotherIsServedByTheWorkerThatWentIdleLast) {
    WorkerPool pool(6);
    ASSERT_TRUE(eventually([&] { return pool.idle_workers() == 6; }));
    std::set<std::thread::id> served_by;
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> ran{false};
        std::thread::id id;
        pool.submit([&] {
            id = std::this_thread::get_id();
            ran = true;
        });
        ASSERT_TRUE(eventually([&] { return ran.load() && pool.idle_workers() == 6; })) << "round " << round;
        served_by.insert(id);
    }
    EXPECT_EQ(served_by.size(), 1u) << "consecutive tasks went to " << served_by.size() << " threads";
}

TEST(WorkerPool, AsManyTasksRunAtOnceAsThereAreWorkersAndTheRestWait) {
    WorkerPool pool(4);
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, most = 0, finished = 0;
    bool open = false;
    for (int i = 0; i < 40; ++i)
        pool.submit([&] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            --running;
            ++finished;
            changed.notify_all();
        });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 4; })) << "running: " << running;
        open = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return finished == 40; })) << "finished: " << finished;
    }
    EXPECT_EQ(most, 4);
}

TEST(WorkerPool, ATaskThatThrowsLeavesItsWorkerServing) {
    WorkerPool pool(1);
    std::atomic<int> ran{0};
    pool.submit([] { throw std::runtime_error("broken connection"); });
    pool.submit([] { throw 7; });
    pool.submit([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
}

TEST(WorkerPool, StoppingRunsWhatIsStillQueued) {
    std::atomic<int> ran{0};
    std::atomic<bool> release{false};
    {
        WorkerPool pool(1);
        pool.submit([&] {
            while (!release) std::this_thread::sleep_for(1ms);
            ++ran;
        });
        for (int i = 0; i < 3; ++i) pool.submit([&] { ++ran; });
        release = true;
    }
    EXPECT_EQ(ran.load(), 4);
}
