// The cadence calculator: month ends, clamped anchor days, leap years, quarters, years,
// weeks and days, and what happens at the end of the four-digit calendar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/recurring_templates/recurring_cadence.h"

namespace corvane {
namespace {

// Feeds each result back into advance_recurring_occurrence, so after a clamped month the next step
// starts from the clamped date and can recover the anchor day only from the schedule. Returns at
// most count dates, and fewer once the calculator gives no date, which is how the end of the
// calendar becomes a short list.
std::vector<std::string> occurrences(const std::string& cadence, std::uint32_t interval, const std::string& start,
                                     int count) {
    const RecurringSchedule schedule =
        recurring_schedule_from_fields(RecurringCadence::parse(cadence, "cadence"), interval, start, std::nullopt);
    std::vector<std::string> dates;
    std::optional<CivilDate> date = schedule.start_date;
    for (int i = 0; i < count && date; ++i) {
        dates.push_back(format_date(*date));
        date = advance_recurring_occurrence(*date, schedule);
    }
    return dates;
}

TEST(RecurringCadence, OccurrencesFollowTheAnchorNotTheClampedDay) {
    struct Case {
        std::string cadence;
        std::uint32_t interval;
        std::string start;
        std::vector<std::string> expected;
    };
    // A start on the last day of its month stays on month ends: 2024-04-30 leads to 2024-05-31,
    // and 2025-02-28 to 2025-03-31. Any other start keeps its day number and is clamped only where
    // the month is too short: 2024-01-30 gives 2024-02-29, then 2024-03-30. The yearly rows differ
    // the same way: 2023-02-28 is a month end and reaches 2024-02-29, while 2024-02-28 is not, in
    // a leap year, and stays on the 28th.
    const Case cases[] = {
        {"monthly", 1, "2024-01-31", {"2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30", "2024-05-31", "2024-06-30"}},
        {"monthly", 1, "2024-01-30", {"2024-01-30", "2024-02-29", "2024-03-30", "2024-04-30", "2024-05-30", "2024-06-30"}},
        {"monthly", 1, "2025-01-30", {"2025-01-30", "2025-02-28", "2025-03-30"}},
        {"monthly", 1, "2023-01-29", {"2023-01-29", "2023-02-28", "2023-03-29", "2023-04-29"}},
        {"monthly", 3, "2024-01-31", {"2024-01-31", "2024-04-30", "2024-07-31", "2024-10-31", "2025-01-31", "2025-04-30"}},
        {"monthly", 3, "2025-11-29", {"2025-11-29", "2026-02-28", "2026-05-29"}},
        {"monthly", 1, "2024-04-30", {"2024-04-30", "2024-05-31", "2024-06-30", "2024-07-31"}},
        {"monthly", 1, "2025-02-28", {"2025-02-28", "2025-03-31", "2025-04-30", "2025-05-31"}},
        {"monthly", 1, "1900-01-31", {"1900-01-31", "1900-02-28"}},
        {"monthly", 1, "2000-01-31", {"2000-01-31", "2000-02-29"}},
        {"monthly", 1, "2025-12-15", {"2025-12-15", "2026-01-15"}},
        {"yearly", 1, "2024-02-29", {"2024-02-29", "2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29", "2029-02-28"}},
        {"yearly", 1, "2023-02-28", {"2023-02-28", "2024-02-29", "2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29"}},
        {"yearly", 1, "2024-02-28", {"2024-02-28", "2025-02-28", "2026-02-28", "2027-02-28", "2028-02-28"}},
        {"annually", 2, "2024-07-04", {"2024-07-04", "2026-07-04", "2028-07-04"}},
        {"weekly", 2, "2024-12-23", {"2024-12-23", "2025-01-06", "2025-01-20", "2025-02-03", "2025-02-17", "2025-03-03"}},
        {"daily", 10, "2024-02-25", {"2024-02-25", "2024-03-06", "2024-03-16", "2024-03-26", "2024-04-05", "2024-04-15"}},
        {"daily", 1, "2024-12-31", {"2024-12-31", "2025-01-01"}},
    };
    // The length of the expected list sets how many dates are asked for, so a row says nothing
    // about what follows its last date.
    for (const Case& c : cases)
        EXPECT_EQ(occurrences(c.cadence, c.interval, c.start, static_cast<int>(c.expected.size())), c.expected)
            << c.cadence << " every " << c.interval << " from " << c.start;
}

TEST(RecurringCadence, StepsPastTheLastCalendarDayEndTheScheduleInsteadOfWrapping) {
    struct Case {
        std::string cadence;
        std::uint32_t interval;
        std::string start;
        std::vector<std::string> expected;
    };
    // 4294967295 is the largest 32-bit unsigned value. Added in 32 bits it would act as minus one
    // and yield a plausible nearby date, so these rows would then show a second entry.
    const Case cases[] = {
        {"daily", 1, "9999-12-30", {"9999-12-30", "9999-12-31"}},
        {"weekly", 1, "9999-12-20", {"9999-12-20", "9999-12-27"}},
        {"monthly", 1, "9999-11-30", {"9999-11-30", "9999-12-31"}},
        {"monthly", 4294967295u, "2025-01-31", {"2025-01-31"}},
        {"yearly", 4294967295u, "0000-02-29", {"0000-02-29"}},
        {"daily", 4294967295u, "2025-01-01", {"2025-01-01"}},
        {"weekly", 4294967295u, "2025-01-01", {"2025-01-01"}},
    };
    // Five dates are asked for, more than a row expects, so a match proves that the walk stopped
    // by itself: 9999-12-27 plus a week would need a five-digit year.
    for (const Case& c : cases)
        EXPECT_EQ(occurrences(c.cadence, c.interval, c.start, 5), c.expected) << c.cadence << " from " << c.start;
}

TEST(RecurringCadence, ParsesItsWordsAndRefusesOthers) {
    EXPECT_EQ(RecurringCadence::parse(" Monthly ", "cadence").text(), "monthly");
    EXPECT_EQ(RecurringCadence::parse("ANNUALLY", "cadence").text(), "yearly");
    EXPECT_EQ(RecurringCadence::parse("annual", "cadence").text(), "yearly");
    // Empty and blank words get the same answer as unknown ones; there is no default cadence.
    for (const char* refused : {"month", "biweekly", "", "  "}) {
        try {
            RecurringCadence::parse(refused, "cadence");
            // Reached only when parse does not throw. ADD_FAILURE records the failure and lets the
            // loop try the remaining words.
            ADD_FAILURE() << "accepted '" << refused << "'";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.message(), "must be daily, weekly, monthly, or yearly");
            EXPECT_EQ(e.details()->front().field_path, "cadence");
        }
    }
}

TEST(RecurringCadence, NextOccurrenceWalksFromTheStart) {
    const RecurringCadence monthly = RecurringCadence::parse("monthly", "cadence");
    const RecurringSchedule open = recurring_schedule_from_fields(monthly, 1, "2024-01-31", std::nullopt);
    struct Case {
        std::optional<std::string> last_run;
        std::optional<std::string> end_date;
        std::optional<std::string> expected;
    };
    // The result is the first occurrence strictly after the last run, which need not be an
    // occurrence itself: 2024-03-15 still gives 2024-03-31. A run before the start gives the
    // start. The end date is inclusive, so 2024-03-30 shuts out the occurrence of 2024-03-31 and
    // an end date of 2024-03-31 admits it.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "2024-01-31"},
        {"2024-02-29", std::nullopt, "2024-03-31"},
        {"2024-03-15", std::nullopt, "2024-03-31"},
        {"2023-12-01", std::nullopt, "2024-01-31"},
        {"2024-02-29", "2024-03-30", std::nullopt},
        {"2024-02-29", "2024-03-31", "2024-03-31"},
        {"9999-12-31", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const RecurringSchedule schedule =
            c.end_date ? recurring_schedule_from_fields(monthly, 1, "2024-01-31", c.end_date) : open;
        EXPECT_EQ(next_recurring_occurrence_after_last_run(schedule, c.last_run), c.expected)
            << c.last_run.value_or("-") << " / " << c.end_date.value_or("-");
    }
    const RecurringSchedule leap =
        recurring_schedule_from_fields(RecurringCadence::parse("yearly", "cadence"), 1, "2024-02-29", std::nullopt);
    // The walk passes 2025-02-28, 2026-02-28 and 2027-02-28; the first date after 2027-05-01 is
    // back on the anchor day, the 29th.
    EXPECT_EQ(next_recurring_occurrence_after_last_run(leap, "2027-05-01"), "2028-02-29");
}

TEST(RecurringCadence, IntervalCountDefaultsToOneAndRefusesZero) {
    EXPECT_EQ(required_recurring_interval(nlohmann::json::object()), 1u);
    EXPECT_EQ(required_recurring_interval({{"interval_count", nullptr}}), 1u);
    EXPECT_EQ(required_recurring_interval({{"interval_count", "3"}}), 3u);
    for (const nlohmann::json& refused : {nlohmann::json(0), nlohmann::json(-1), nlohmann::json(1.5)}) {
        try {
            required_recurring_interval({{"interval_count", refused}});
            ADD_FAILURE() << "accepted " << refused;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.details()->front().field_path, "interval_count");
            // Zero passes as an integer and fails on its range, while -1 gets the same answer as
            // 1.5.
            EXPECT_EQ(e.message(), refused == 0 ? "interval_count must be greater than 0" : "must be an integer");
        }
    }
}

}  // namespace
}  // namespace corvane
