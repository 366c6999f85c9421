/*
 * Checks the strict reading of dates and timestamps and the day arithmetic behind them. Most tests
 * walk a table of texts: accepted ones must come back unchanged or as the expected value, and
 * refused ones go through raises_validation, which compares status, code, message and field path.
 * The tests share no state, so their order does not matter.
 */
#include "routes/native_v1/request_frame/dates.h"

#include <gtest/gtest.h>

#include <chrono>

#include "routes/native_v1/request_frame/expect_validation.h"

namespace corvane {
namespace {

using testing_support::raises_validation;

TEST(Dates, CheckedDateAcceptsRealCalendarDatesOnly) {
    const char* accepted[] = {"2024-02-29", "2000-02-29", "0000-02-29", "9999-12-31", "2023-04-30", "0001-01-01"};
    for (const char* text : accepted) EXPECT_EQ(checked_date(text, "posting_date"), text);

    // Some rows would slip past a looser parser: "+024-01-05" has the right length of ten and a
    // sign that many integer parsers take, and the last row has full-width digits, which are not
    // ASCII. 1900 and 2100 are centuries not divisible by 400, so they have no February 29.
    const char* refused[] = {
        "2024-02-30", "2024-13-45", "2023-02-29", "1900-02-29", "2100-02-29", "2024-04-31", "2024-00-10",
        "2024-01-00", "2024-1-05",  "2024/01/05", " 2024-01-05", "2024-01-05 ", "2024-01-05T00:00",
        "+024-01-05", "10000-01-01", "",          "２０２４-01-05",
    };
    for (const char* text : refused) {
        EXPECT_TRUE(raises_validation([&] { checked_date(text, "posting_date"); }, "invalid date", "posting_date"))
            << text;
    }
}

TEST(Dates, CheckedTimestampTakesADateATimeOfDayAndAZone) {
    for (const char* text : {"2026-01-02T00:00:00.000Z", "2026-01-02T23:59:59Z", "2024-02-29T12:00:00.123456+05:30",
                             "2026-01-02T10:00:00-08:00"})
        EXPECT_EQ(checked_timestamp(text, "created_at"), text);
    // An hour of 24, a fraction point without digits, an offset without its colon and a missing
    // zone are each refused. The date part gets the calendar check too, as February 30 shows.
    for (const char* text : {"noon", "2026-01-02", "2026-01-02 10:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T10:60:00Z",
                             "2026-02-30T10:00:00Z", "2026-01-02T10:00:00", "2026-01-02T10:00:00.Z",
                             "2026-01-02T10:00:00+0800", "2026-01-02T10:00:00Z ", "2026-01-02T1:00:00Z"})
        EXPECT_TRUE(raises_validation([&] { checked_timestamp(text, "created_at"); }, "invalid timestamp", "created_at"))
            << text;
}

TEST(Dates, ACommonEraDateRefusesYearZeroToo) {
    EXPECT_EQ(checked_common_era_date("0001-01-01", "as_of"), "0001-01-01");
    EXPECT_EQ(checked_common_era_date("2024-02-29", "as_of"), "2024-02-29");
    for (const char* text : {"0000-01-01", "0000-02-29", "2024-02-30", "20240101"})
        EXPECT_TRUE(raises_validation([&] { checked_common_era_date(text, "as_of"); }, "invalid date", "as_of")) << text;
}

TEST(Dates, ParseDateReportsAtTheDatePath) {
    EXPECT_EQ(parse_date("2000-02-29"), (CivilDate{2000, 2, 29}));
    EXPECT_EQ(parse_date("0000-02-29"), (CivilDate{0, 2, 29}));
    // parse_date takes no field name, so its errors carry the fixed path "date".
    for (const char* text : {"2024-02-30", "1900-02-29", "2100-02-29", "2024-1-05", "2024/01/05"}) {
        EXPECT_TRUE(raises_validation([&] { parse_date(text); }, "invalid date", "date")) << text;
    }
}

TEST(Dates, AddDaysCrossesMonthsYearsAndLeapDays) {
    struct Case {
        const char* start;
        std::uint64_t days;
        const char* expected;
    };
    // 146097 days are 400 Gregorian years: 400 * 365 = 146000, plus 97 leap days. The step from
    // 9999-12-31 shows that the output may have a five-digit year.
    const Case cases[] = {
        {"2023-12-31", 1, "2024-01-01"},  {"2024-02-28", 1, "2024-02-29"}, {"2023-02-28", 1, "2023-03-01"},
        {"2024-01-01", 366, "2025-01-01"}, {"9999-12-31", 1, "10000-01-01"}, {"2024-03-15", 0, "2024-03-15"},
        {"1900-02-28", 1, "1900-03-01"},  {"0000-01-01", 146097, "0400-01-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " + " + std::to_string(c.days));
        EXPECT_EQ(add_days_iso(c.start, c.days), c.expected);
    }
    // A five-digit year is not read back.
    EXPECT_TRUE(raises_validation([] { add_days_iso("10000-01-01", 1); }, "invalid date", "date"));
    EXPECT_TRUE(raises_validation([] { add_days_iso("2024-02-30", 1); }, "invalid date", "date"));
    // Counts no calendar can hold are refused instead of looping or overflowing.
    EXPECT_TRUE(raises_validation([] { add_days_iso("2024-01-01", UINT64_MAX); }, "invalid date", "date"));
}

TEST(Dates, DayNumbersRoundTrip) {
    EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
    EXPECT_EQ(civil_from_days(11016), (CivilDate{2000, 2, 29}));
    EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
    // The range runs from before year 0 to past year 9999. The step of 997 is prime, so the
    // samples drift over the days of the month and year.
    for (std::int64_t day = -800000; day <= 2950000; day += 997) {
        EXPECT_EQ(days_from_civil(civil_from_days(day)), day);
    }
}

TEST(Dates, TodayIsTheUtcDate) {
    const auto utc_date = [] {
        const std::chrono::year_month_day ymd{
            std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
        return format_date(CivilDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                     static_cast<unsigned>(ymd.day())});
    };
    // The clock is read on both sides of the call, since midnight UTC may pass between two reads.
    const std::string before = utc_date();
    const std::string today = today_iso();
    const std::string after = utc_date();
    EXPECT_TRUE(today == before || today == after) << today;
    EXPECT_EQ(checked_date(today, "today"), today);
}

}  // namespace
}  // namespace corvane
