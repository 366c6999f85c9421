/*
 * Checks in_parts by the callbacks it runs: every part number reaches one reader only, with a
 * reader index below the count asked for, and when several parts throw, the caller gets the
 * exception of the lowest-numbered one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "routes/native_v1/payroll/payroll_report_components.h"

namespace payroll_report_parts_test {

using corvane::payroll_reports::in_parts;

TEST(PayrollReportParts, EveryPartIsDoneOnceByOneOfTheReaders) {
    // Atomic because readers may count at the same time; 37 parts do not divide evenly among four
    // readers.
    std::vector<std::atomic<int>> done(37);
    in_parts(4, done.size(), [&](std::size_t reader, std::size_t part) {
        EXPECT_LT(reader, 4u);
        ++done[part];
    });
    for (const std::atomic<int>& times : done) EXPECT_EQ(times.load(), 1);
}

TEST(PayrollReportParts, TheFailureOfTheEarliestFailingPartIsRethrown) {
    // Part 20 fails at once, part 5 later: part 5's is the failure met first in order.
    for (int round = 0; round < 10; ++round) {
        try {
            in_parts(4, 32, [&](std::size_t, std::size_t part) {
                if (part == 5) {
                    // The wait lets part 20 throw first, so rethrowing by time would give the
                    // wrong text.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    throw std::runtime_error("part 5");
                }
                if (part == 20) throw std::runtime_error("part 20");
            });
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "part 5");
        }
    }
}

}  // namespace payroll_report_parts_test
