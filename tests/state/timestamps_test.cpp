/*
 * Compares the UTC texts made from second counts, clock readings and cut-offs some days back with
 * exact expected strings. Readings are built from fixed numbers, so results do not depend on when
 * the tests run; the last test alone uses the current time, and checks shape and order. Failures
 * arrive as ClockError and are told apart by message.
 */
#include "state/timestamps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace corvane {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Both parts are summed before the cast, so a negative second with positive nanoseconds lands
// between: -1 and 500'000'000 give half a second before the epoch.
system_clock::time_point reading(int64_t secs, int64_t nanos = 0) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(TimestampsTest, FormatsInstantsOfTheProlepticGregorianCalendar) {
    struct Case {
        int64_t seconds;
        uint32_t millis;
        const char* expected;
    };
    // Milliseconds count forward from the second even before 1970: -86'400 with 999 is
    // 00:00:00.999 on 31 December. 2000 has a 29 February, 1900 and 2100 do not. Past 9999 the
    // year takes five digits, and in -001 the sign takes one of the four places.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00.000Z"},
        {0, 7, "1970-01-01T00:00:00.007Z"},
        {-1, 0, "1969-12-31T23:59:59.000Z"},
        {-86'400, 999, "1969-12-31T00:00:00.999Z"},
        {951'782'400, 0, "2000-02-29T00:00:00.000Z"},
        {951'782'400 + 86'400, 0, "2000-03-01T00:00:00.000Z"},
        {-2'203'977'600, 0, "1900-02-28T00:00:00.000Z"},
        {-2'203'977'600 + 86'400, 0, "1900-03-01T00:00:00.000Z"},
        {4'107'456'000, 0, "2100-02-28T00:00:00.000Z"},
        {4'107'456'000 + 86'400, 0, "2100-03-01T00:00:00.000Z"},
        {1'709'647'629, 42, "2024-03-05T14:07:09.042Z"},
        {253'402'300'799, 999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800, 0, "10000-01-01T00:00:00.000Z"},
        {-62'167'219'200, 0, "0000-01-01T00:00:00.000Z"},
        {-62'167'219'200 - 1, 0, "-001-12-31T23:59:59.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unix_millis_to_rfc3339(c.seconds, c.millis), c.expected) << c.seconds;
    }
}

TEST(TimestampsTest, ClockReadingIsTruncatedToMilliseconds) {
    // Rounding would give .008 here and, in the last case, carry into the next second.
    EXPECT_EQ(rfc3339_from_clock(reading(1'700'000'000, 7'999'999)), "2023-11-14T22:13:20.007Z");
    EXPECT_EQ(rfc3339_from_clock(reading(1'700'000'000, 999'999)), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(rfc3339_from_clock(reading(1'700'000'000, 999'999'999)), "2023-11-14T22:13:20.999Z");
}

TEST(TimestampsTest, ClockBeforeTheEpochFails) {
    try {
        rfc3339_from_clock(reading(-1, 500'000'000));
        FAIL() << "formatted a reading before the epoch";
    } catch (const ClockError& e) {
        EXPECT_STREQ(e.what(), "system clock is before the Unix epoch");
    }
}

TEST(TimestampsTest, DaysBeforeKeepsTheTimeOfDay) {
    auto at = reading(1'711'879'200, 123'456'789);  // 2024-03-31T10:00:00.123Z
    ASSERT_EQ(rfc3339_from_clock(at), "2024-03-31T10:00:00.123Z");
    struct Case {
        int64_t days;
        const char* expected;
    };
    // A negative count acts as zero. Going back 366 days reaches the same date in 2023 because 29
    // February 2024 lies between.
    const Case cases[] = {
        {30, "2024-03-01T10:00:00.123Z"},
        {0, "2024-03-31T10:00:00.123Z"},
        {-5, "2024-03-31T10:00:00.123Z"},
        {366, "2023-03-31T10:00:00.123Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_days_before(at, c.days), c.expected) << c.days;
}

TEST(TimestampsTest, CutOffOutOfRangeFailsWithItsMessage) {
    auto at = reading(1'711'879'200);
    struct Case {
        int64_t days;
        const char* message;
    };
    // The reading is about 19'813 days after the epoch, so 20'000 days back falls before it. The
    // largest int64_t count overflows when turned into seconds, and has its own message.
    const Case cases[] = {
        {20'000, "system clock is before the Unix epoch"},
        {106'752 * 1'000'000LL, "system clock is before the Unix epoch"},  // beyond the clock's tick range
        {std::numeric_limits<int64_t>::max(), "retention cutoff underflow"},
    };
    for (const auto& c : cases) {
        try {
            rfc3339_days_before(at, c.days);
            ADD_FAILURE() << c.days << " days gave a cut-off";
        } catch (const ClockError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.days;
        }
    }
}

TEST(TimestampsTest, TextOrderIsTimeOrder) {
    std::vector<std::pair<int64_t, uint32_t>> instants = {
        {-62'167'219'200, 0}, {-1, 999}, {0, 0}, {0, 1}, {9, 999}, {10, 0}, {59, 0}, {60, 0},
        {951'782'399, 999}, {951'782'400, 0}, {1'700'000'000, 100}, {1'700'000'000, 99}, {253'402'300'799, 999},
    };
    // Pairs sort by seconds, then milliseconds, so 99 comes before 100; as text that holds only
    // through zero padding, .099 before .100.
    std::sort(instants.begin(), instants.end());
    std::vector<std::string> texts;
    for (auto [secs, millis] : instants) {
        texts.push_back(unix_millis_to_rfc3339(secs, millis));
        EXPECT_EQ(texts.back().size(), 24u) << texts.back();
    }
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
}

TEST(TimestampsTest, NowHasTheTimestampShape) {
    auto before = rfc3339_from_clock(system_clock::now());
    auto now = now_rfc3339();
    auto cut_off = rfc3339_days_ago(1);
    EXPECT_EQ(now.size(), 24u);
    EXPECT_EQ(now.back(), 'Z');
    // Equal is allowed, as both readings may fall in the same millisecond.
    EXPECT_LE(before, now);
    EXPECT_LT(cut_off, now);
}

}  // namespace
}  // namespace corvane
