// The write lane: every job on the one lane thread, one at a time, each caller back only
// after its own job ended, with what it threw; a job that writes again runs in place.
#include "state/write_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// A type of its own, so that catching it shows the job's exception arrives with its type intact.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(WriteLaneTest, JobsOfManyCallersRunOneAtATimeOnOneThread) {
    WriteLane lane;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::set<std::thread::id> ran_on;  // written by the jobs only, which never overlap
    constexpr int kCallers = 6;
    constexpr int kJobs = 150;
    std::vector<std::thread> callers;
    std::atomic<int> unfinished_returns{0};
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            for (int j = 0; j < kJobs; ++j) {
                bool finished = false;
                lane.run([&] {
                    // fetch_add gives the count before this job entered, so anything but 0 means
                    // another job is inside.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    ran_on.insert(std::this_thread::get_id());
                    // Sleeps at j = 0, 50 and 100, which gives an overlap time to show.
                    if (j % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    finished = true;
                    inside.fetch_sub(1);
                });
                // `finished` is a plain local that the job writes by reference, so run must not
                // return before the job has ended.
                if (!finished) unfinished_returns.fetch_add(1);
            }
        });
    }
    std::set<std::thread::id> caller_ids;
    for (auto& caller : callers) {
        // Taken before join, after which get_id gives the id of no thread.
        caller_ids.insert(caller.get_id());
        caller.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(unfinished_returns.load(), 0);
    ASSERT_EQ(ran_on.size(), 1u);
    EXPECT_EQ(caller_ids.count(*ran_on.begin()), 0u) << "a job ran on its caller's thread";
}

TEST(WriteLaneTest, WhatAJobThrowsReachesItsCallerAndTheLaneGoesOn) {
    WriteLane lane;
    EXPECT_THROW(lane.run([] { throw Refused("no"); }), Refused);
    try {
        lane.run([] { throw Refused("the message"); });
        FAIL() << "nothing thrown";
    } catch (const Refused& e) {
        EXPECT_STREQ(e.what(), "the message");
    }
    int value = 0;
    lane.run([&] { value = 7; });
    EXPECT_EQ(value, 7);
}

TEST(WriteLaneTest, AJobThatRunsAnotherRunsItInPlace) {
    WriteLane lane;
    std::thread::id outer_thread, inner_thread;
    lane.run([&] {
        outer_thread = std::this_thread::get_id();
        // Queued instead, this job would wait for the outer one to end while the outer one waited
        // for it, and the lane thread would block for good.
        lane.run([&] { inner_thread = std::this_thread::get_id(); });
    });
    EXPECT_EQ(inner_thread, outer_thread);
    EXPECT_NE(outer_thread, std::this_thread::get_id());
}

TEST(WriteLaneTest, AJobMayEndTheLaneItRunsOn) {
    auto lane = std::make_unique<WriteLane>();
    WriteLane& running = *lane;
    bool ran = false;
    running.run([&] {
        // The lane is destroyed from inside its own job, on a thread that cannot join itself, and
        // the job then goes on. From here `running` refers to a destroyed lane, so the job touches
        // only the test's locals, which outlive it because the caller waits in run.
        lane.reset();
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(lane, nullptr);
}

}  // namespace
}  // namespace corvane
