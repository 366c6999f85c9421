// The straight-line plan: worked plans, the refusals, and the split of cents.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/recognition_schedules/recognition_plan.h"

namespace corvane {
namespace {

using Plan = std::vector<std::pair<std::string, std::string>>;

// Flattens a generated plan into date and amount texts, so a test can compare a whole plan in one
// expectation. The result of Decimal::parse is dereferenced unchecked, so the amount text must be
// a valid decimal. Line numbers are dropped here; the random test at the end checks those.
Plan plan_of(const std::string& cadence, std::uint32_t interval, const std::string& start, std::uint32_t periods,
             const std::string& amount, std::uint32_t scale = 2) {
    Plan plan;
    for (const RecognitionPlanLine& line : generate_recognition_schedule_plan(
             RecurringCadence::parse(cadence, "cadence"), interval, start, periods, *Decimal::parse(amount), scale))
        plan.emplace_back(line.recognition_date, line.amount.to_fixed(scale));
    return plan;
}

TEST(RecognitionPlan, WorkedPlansSpreadTheCentsOverTheCadence) {
    // 123456 cents over 7 lines is 17636 each with 4 left over, so the first four lines carry one
    // cent more. The month ends show that each date counts from the start day: March is back on
    // the 31st after February's 28th.
    EXPECT_EQ(plan_of("monthly", 1, "2025-01-31", 7, "1234.56"),
              (Plan{{"2025-01-31", "176.37"}, {"2025-02-28", "176.37"}, {"2025-03-31", "176.37"},
                    {"2025-04-30", "176.37"}, {"2025-05-31", "176.36"}, {"2025-06-30", "176.36"},
                    {"2025-07-31", "176.36"}}));
    // Three months after 29 November falls in a February without a 29th, so that line moves to the
    // 28th, and the next returns to the 29th.
    EXPECT_EQ(plan_of("monthly", 3, "2025-11-29", 3, "100.00"),
              (Plan{{"2025-11-29", "33.34"}, {"2026-02-28", "33.33"}, {"2026-05-29", "33.33"}}));
    EXPECT_EQ(plan_of("weekly", 2, "2025-03-03", 4, "10.00"),
              (Plan{{"2025-03-03", "2.50"}, {"2025-03-17", "2.50"}, {"2025-03-31", "2.50"}, {"2025-04-14", "2.50"}}));
    EXPECT_EQ(plan_of("yearly", 1, "2024-02-29", 3, "300.00"),
              (Plan{{"2024-02-29", "100.00"}, {"2025-02-28", "100.00"}, {"2026-02-28", "100.00"}}));
    EXPECT_EQ(plan_of("monthly", 1, "2025-06-15", 1, "99.99"), (Plan{{"2025-06-15", "99.99"}}));
    // 12 cents over 10 lines leaves 2 extra cents, so index 1 is the last line of 0.02 and index 2
    // the first of 0.01. The dates cross the year end on the way.
    const Plan tiny = plan_of("daily", 1, "2025-12-30", 10, "0.12");
    ASSERT_EQ(tiny.size(), 10u);
    EXPECT_EQ(tiny[1].second, "0.02");
    EXPECT_EQ(tiny[2], (std::pair<std::string, std::string>{"2026-01-01", "0.01"}));
    EXPECT_EQ(tiny[9], (std::pair<std::string, std::string>{"2026-01-08", "0.01"}));
    // The lower limit: five cents over five lines leaves exactly one cent for each.
    EXPECT_EQ(plan_of("daily", 1, "2025-12-30", 5, "0.05").back().second, "0.01");
}

// At another scale the plan splits the smallest unit of that scale: a yen schedule of
// 100,000 over 12 months posts exactly 100,000, the four odd yen on the first lines.
TEST(RecognitionPlan, SplitsTheSmallestUnitOfTheBooksScale) {
    struct Case {
        std::uint32_t scale;
        std::string amount;
        std::uint32_t periods;
        std::vector<std::string> amounts;
    };
    // Amounts finer than the scale are rounded before the split: 100000.5 at scale 0 becomes
    // 100001, hence 50001 and 50000, and 12.3455 at scale 3 becomes 12.346, two lines of 6.173.
    const Case cases[] = {
        {0, "100000", 12, {"8334", "8334", "8334", "8334", "8333", "8333", "8333", "8333", "8333", "8333", "8333", "8333"}},
        {0, "100000.5", 2, {"50001", "50000"}},
        {1, "100.0", 3, {"33.4", "33.3", "33.3"}},
        {3, "1.000", 3, {"0.334", "0.333", "0.333"}},
        {3, "12.3455", 2, {"6.173", "6.173"}},
    };
    for (const Case& c : cases) {
        const Plan plan = plan_of("monthly", 1, "2025-01-31", c.periods, c.amount, c.scale);
        std::vector<std::string> amounts;
        for (const auto& [date, amount] : plan) amounts.push_back(amount);
        EXPECT_EQ(amounts, c.amounts) << c.amount << " at scale " << c.scale;
    }
    // Two yen cannot cover three lines without leaving one at zero, so the number of periods is
    // blamed, not the amount.
    try {
        generate_recognition_schedule_plan(RecurringCadence::parse("monthly", "cadence"), 1, "2025-01-31", 3,
                                           *Decimal::parse("2"), 0);
        ADD_FAILURE() << "accepted lines of zero yen";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.details()->front().field_path, "period_count");
    }
}

// Refusals at the field that causes them.
TEST(RecognitionPlan, RefusesTermsItCannotHold) {
    struct Case {
        std::string cadence;
        std::uint32_t interval;
        std::string start;
        std::uint32_t periods;
        std::string amount;
        std::string message;
        std::string field;
    };
    // Each row gives one term that cannot be held. In cents, 92233720368547758.08 is 2^63, one
    // more than a signed 64-bit integer holds; the amount ending in .07 fits but is still beyond
    // the ledger. Dates past 9999 are blamed on interval_count when the second line already
    // overshoots, and on period_count when only a later one does, as with 9990 plus 11 years.
    const Case cases[] = {
        {"monthly", 1, "2025-01-31", 0, "100", "period_count must be greater than 0", "period_count"},
        {"daily", 1, "2025-01-31", 1201, "100", "period_count must be at most 1200", "period_count"},
        {"monthly", 1, "2025-02-30", 3, "100", "invalid date", "date"},
        {"monthly", 1, "2025-01-31", 3, "92233720368547758.08", "amount_total is out of range", "amount_total"},
        {"monthly", 1, "2025-01-31", 1, "92233720368547758.07", "amount exceeds the range of the ledger",
         "amount_total"},
        {"monthly", 1, "2025-01-31", 1, "9223372036854.78", "amount exceeds the range of the ledger", "amount_total"},
        {"daily", 1, "2025-12-30", 10, "0.05", "period_count must not exceed the amount_total in cents",
         "period_count"},
        {"monthly", 4294967295u, "2025-01-31", 2, "100", "recognition dates must not pass 9999-12-31",
         "interval_count"},
        {"yearly", 1, "9990-06-30", 12, "100", "recognition dates must not pass 9999-12-31", "period_count"},
    };
    // A row that is accepted records a failure and the loop goes on, so one run shows every row
    // that misbehaves.
    for (const Case& c : cases) {
        try {
            generate_recognition_schedule_plan(RecurringCadence::parse(c.cadence, "cadence"), c.interval, c.start,
                                               c.periods, *Decimal::parse(c.amount), 2);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.code(), "VALIDATION_FAILED");
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.details()->front().field_path, c.field);
        }
    }
    // The nearest accepted neighbours of two refusals: one cent below the refused ledger amount,
    // and ten yearly lines from 9990, the last of which lands in 9999.
    EXPECT_EQ(plan_of("monthly", 1, "2025-01-31", 1, "9223372036854.77").front().second, "9223372036854.77");
    EXPECT_EQ(plan_of("yearly", 1, "9990-06-30", 10, "1").back().first, "9999-06-30");
}

// Whatever the terms and the scale, the lines add up to the total, differ by at most one
// unit of the scale with the larger ones first, and their dates never go back.
TEST(RecognitionPlan, LinesAlwaysSumToTheTotal) {
    // A fixed seed, so a failing round can be run again with the same terms.
    std::mt19937 rng(20251231);
    const char* cadences[] = {"daily", "weekly", "monthly", "yearly"};
    for (int round = 0; round < 500; ++round) {
        const std::uint32_t scale = round % 4;
        const Decimal unit = Decimal::from_parts(false, 1, scale);
        const std::string cadence = cadences[rng() % 4];
        const std::uint32_t interval = 1 + rng() % 6;
        const std::uint32_t periods = 1 + rng() % 60;
        // Adding periods guarantees at least one unit for each line; with fewer the plan would be
        // refused instead of split.
        const std::int64_t cents = periods + static_cast<std::int64_t>(rng() % 10'000'000);
        const Decimal total = Decimal::from_parts(false, static_cast<unsigned __int128>(cents), scale);
        // Months 01 to 09 and days 10 to 28 keep the text at two digits and the date valid in
        // every month. The furthest date, 59 steps of 6 years after 2039, is still far from 9999.
        const std::string start = "20" + std::to_string(10 + rng() % 30) + "-0" + std::to_string(1 + rng() % 9) + "-" +
                                  std::to_string(10 + rng() % 19);
        const std::vector<RecognitionPlanLine> plan = generate_recognition_schedule_plan(
            RecurringCadence::parse(cadence, "cadence"), interval, start, periods, total, scale);
        ASSERT_EQ(plan.size(), periods);
        Decimal sum;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            sum += plan[i].amount;
            EXPECT_EQ(plan[i].line_no, i + 1);
            if (i == 0) continue;
            EXPECT_LE(plan[i].amount, plan[i - 1].amount);
            EXPECT_LE(plan[i - 1].amount - plan[i].amount, unit);
            // Dates must strictly advance, while neighbouring amounts may be equal.
            EXPECT_LT(plan[i - 1].recognition_date, plan[i].recognition_date);
        }
        EXPECT_EQ(sum, total) << cadence << " " << interval << " " << start << " " << periods << " " << total;
    }
}

}  // namespace
}  // namespace corvane
