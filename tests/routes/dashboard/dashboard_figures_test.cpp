// The dashboard's arithmetic and its window cutting, in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/dashboard/dashboard_metrics.h"
#include "routes/dashboard/dashboard_window.h"
#include "routes/native_v1/journal/journal_fixture.h"

namespace corvane {
namespace {

// Checks the dashboard's building blocks by direct calls, without a server. Amounts go from text
// to Decimal through dec(), which takes the parse result unchecked and so must be given valid
// decimals, then through the metrics and back to rounded text. The expense ranking runs against a
// real database filled by SQL. The window tests need no database: monthly() makes period rows in
// memory, and the resolver turns them, a date and the requested modes into the current window, its
// trend and its comparison.
Decimal dec(const char* text) { return *Decimal::parse(text); }

TEST(DashboardFigures, AmountsAreWrittenRoundedHalfToEven) {
    struct Case {
        const char* value;
        std::uint32_t scale;
        const char* text;
    };
    // Only an exact half goes to the even digit: 2.345 becomes 2.34 and 2.355 becomes 2.36, while
    // 25.0251 lies past the half and goes up to 25.03. Negative values round the same way as
    // positive ones, and -0.04 is written "0.0", without a sign.
    for (const Case& c : {Case{"2.345", 2, "2.34"}, Case{"2.355", 2, "2.36"}, Case{"7", 2, "7.00"},
                          Case{"0.5", 2, "0.50"}, Case{"-3.456", 2, "-3.46"}, Case{"-2.345", 2, "-2.34"},
                          Case{"25.025", 2, "25.02"}, Case{"25.0251", 2, "25.03"}, Case{"1.25", 1, "1.2"},
                          Case{"1.35", 1, "1.4"}, Case{"-0.04", 1, "0.0"}})
        EXPECT_EQ(discovery::decimal_to_scale_text(dec(c.value), c.scale), c.text) << c.value;
}

TEST(DashboardFigures, RunwayAndTaxEstimate) {
    struct Case {
        const char* cash;
        const char* revenue;
        const char* expenses;
        std::uint64_t months;
        const char* runway;
        const char* tax;
    };
    // Runway is cash over the average monthly expenses: 1000 / (300 / 3) = 10.0. It is zero when
    // the expenses are zero or negative or there are no months, which also avoids a division by
    // zero; negative cash gives a negative runway. Tax is a quarter of a positive net: 10 - (-5) =
    // 15 gives 3.75, 100.30 gives 25.075 and so 25.08, and 50 - 60 gives nothing.
    for (const Case& c : {
             Case{"1000.00", "0", "350.00", 3, "8.6", "0.00"},
             Case{"1000.00", "0", "300.00", 3, "10.0", "0.00"},
             Case{"1000.00", "0", "0", 3, "0.0", "0.00"},
             Case{"1000.00", "10", "-5.00", 3, "0.0", "3.75"},
             Case{"1000.00", "0", "100.00", 0, "0.0", "0.00"},
             Case{"-200.00", "0", "100.00", 1, "-2.0", "0.00"},
             Case{"0", "100.10", "0", 1, "0.0", "25.02"},
             Case{"0", "100.30", "0", 1, "0.0", "25.08"},
             Case{"0", "50", "60", 1, "0.0", "0.00"},
             // 125 / 100 = 1.25 exactly: a tie, to the even 1.2
             Case{"125", "0", "100", 1, "1.2", "0.00"},
         }) {
        // The figures are compared as text at the scales the dashboard writes, one decimal for the
        // runway and two for the tax.
        const DashboardMetricSnapshot m = metrics_from_sums(dec(c.cash), dec(c.revenue), dec(c.expenses), c.months);
        EXPECT_EQ(discovery::decimal_to_scale_text(m.runway_months, 1), c.runway) << c.cash << " / " << c.expenses;
        EXPECT_EQ(discovery::decimal_to_scale_text(m.tax_estimate, 2), c.tax) << c.revenue << " - " << c.expenses;
    }
}

TEST(DashboardFigures, StoredAmountThatIsNoDecimalIsAnInternalError) {
    // A plain signed decimal must pass, so that the refusals below are not simply a function that
    // refuses everything.
    EXPECT_EQ(discovery::decimal_from_text("-12.50"), dec("-12.50"));
    // Exponents, surrounding blanks, a lone sign and empty text are all refused; none of them is
    // read as zero.
    for (const char* text : {"", "abc", "1e5", "1.2.3", " 1", "-"}) {
        try {
            discovery::decimal_from_text(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ApiError& e) {
            // The status is 500 because the text comes from storage and not from the request. An
            // exception of another type is not caught here and fails the test.
            EXPECT_EQ(e.status(), 500) << text;
            EXPECT_EQ(e.message(), "invalid decimal in dashboard") << text;
        }
    }
}

// The largest expense accounts from the kept per-day sums of positive line nets, and from
// the lines one by one when a kept sum is not exact: the same ranking, credits to an expense
// account, drafts and lines outside the window counting for nothing.
TEST(DashboardTopExpenses, KeptSumsAndLinesRankAlike) {
    // The SQL below uses book 'b1' and the accounts 'rent' and 'cash' without inserting them; they
    // have to come from this fixture.
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    // The approval triggers are dropped first because the entries go in already posted or
    // reversed, with no approval recorded. Entry 'both' debits and credits travel with 5 on one
    // day: netting the day would lose that debit, while summing the positive lines keeps it.
    conn.exec(R"(
        DROP TRIGGER trg_journal_entries_require_post_approval;
        DROP TRIGGER trg_journal_entries_require_reverse_approval;
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at,
                              updated_at)
        VALUES ('travel', 'b1', '5100', 'Travel', 'expense', 'debit', 'expense', 'active', 't', 't'),
               ('postage', 'b1', '5200', 'postage', 'expense', 'debit', 'expense', 'active', 't', 't'),
               ('tea', 'b1', '5300', 'Tea', 'expense', 'debit', 'expense', 'active', 't', 't');
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                     description, created_at, updated_at)
        VALUES ('rent', 'b1', 'posted', '2024-04-10', '2024-04-10', 'r', 'manual', 'd', 't', 't'),
               ('trip', 'b1', 'posted', '2024-04-11', '2024-04-11', 'r', 'manual', 'd', 't', 't'),
               ('refund', 'b1', 'posted', '2024-04-12', '2024-04-12', 'r', 'manual', 'd', 't', 't'),
               ('stamps', 'b1', 'reversed', '2024-04-12', '2024-04-12', 'r', 'manual', 'd', 't', 't'),
               ('both', 'b1', 'posted', '2024-04-15', '2024-04-15', 'r', 'manual', 'd', 't', 't'),
               ('tea-back', 'b1', 'posted', '2024-04-16', '2024-04-16', 'r', 'manual', 'd', 't', 't'),
               ('draft', 'b1', 'draft', '2024-04-20', '2024-04-20', 'r', 'manual', 'd', 't', 't'),
               ('may', 'b1', 'posted', '2024-05-01', '2024-05-01', 'r', 'manual', 'd', 't', 't');
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
                                   credit_source, debit_functional, credit_functional)
        VALUES ('l1', 'rent', 1, 'rent', 'USD', '1', '100.25', '0', '100.25', '0'),
               ('l2', 'rent', 2, 'cash', 'USD', '1', '0', '100.25', '0', '100.25'),
               ('l3', 'trip', 1, 'travel', 'USD', '1', '80', '0', '80', '0'),
               ('l4', 'trip', 2, 'cash', 'USD', '1', '0', '80', '0', '80'),
               ('l5', 'refund', 1, 'cash', 'USD', '1', '30', '0', '30', '0'),
               ('l6', 'refund', 2, 'travel', 'USD', '1', '0', '30', '0', '30'),
               ('l7', 'stamps', 1, 'postage', 'USD', '1', '10.005', '0', '10.005', '0'),
               ('l8', 'stamps', 2, 'cash', 'USD', '1', '0', '10.005', '0', '10.005'),
               ('l9', 'both', 1, 'travel', 'USD', '1', '5', '0', '5', '0'),
               ('l10', 'both', 2, 'travel', 'USD', '1', '0', '5', '0', '5'),
               ('l11', 'tea-back', 1, 'cash', 'USD', '1', '2', '0', '2', '0'),
               ('l12', 'tea-back', 2, 'tea', 'USD', '1', '0', '2', '0', '2'),
               ('l13', 'draft', 1, 'rent', 'USD', '1', '999', '0', '999', '0'),
               ('l14', 'draft', 2, 'cash', 'USD', '1', '0', '999', '0', '999'),
               ('l15', 'may', 1, 'rent', 'USD', '1', '500', '0', '500', '0'),
               ('l16', 'may', 2, 'cash', 'USD', '1', '0', '500', '0', '500');)");
    // Rent is 100.25, without the draft's 999 and May's 500. Travel is 80 + 5 = 85.00, untouched
    // by the credits of 30 and 5. Postage is 10.005, a tie that goes to 10.00, and it counts
    // although its entry is reversed. Tea has only a credit, so it is missing and not listed with
    // zero.
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"amount": "100.25", "label": "Rent"}, {"amount": "85.00", "label": "Travel"},
        {"amount": "10.00", "label": "postage"}])");
    EXPECT_EQ(top_expenses(conn, "b1", "2024-04-01", "2024-04-30", 5, 2), expected);
    // With the limit lowered from 5 to 2, the same ranking is cut after its second row.
    EXPECT_EQ(top_expenses(conn, "b1", "2024-04-01", "2024-04-30", 2, 2),
              nlohmann::json::array({expected[0], expected[1]}));
    // One kept sum that is not exact sends the read to the lines.
    conn.exec("UPDATE account_day_balances SET positive_net_micros = NULL WHERE account_id = 'tea'");
    // Tea is not in the ranking itself, so only the way of reading changes. The lines must give
    // the same totals, including the 5 of entry 'both'.
    EXPECT_EQ(top_expenses(conn, "b1", "2024-04-01", "2024-04-30", 5, 2), expected);
}

// Monthly periods of fiscal years; `periods` of each year from its January.
std::vector<DashboardPeriodRow> monthly(const std::vector<std::pair<int, int>>& years) {
    std::vector<DashboardPeriodRow> rows;
    for (const auto& [year, periods] : years)
        for (int m = 1; m <= periods; ++m) {
            // Months are padded to two digits to form ISO dates, whose order as text is their
            // order in time.
            const std::string y = std::to_string(year), month = (m < 10 ? "0" : "") + std::to_string(m);
            // Every period ends on the 28th whatever the month, which leaves a gap before the next
            // one; the case of 2025-04-30 below falls into it.
            rows.push_back({"p-" + y + "-" + month, "fy" + y, m, y + "-" + month + "-01", y + "-" + month + "-28"});
        }
    return rows;
}

TEST(DashboardWindowCut, WindowAndTrendFollowTheBooksPeriods) {
    // 24 periods over two fiscal years, enough for a previous year to exist for dates in 2025 and
    // not for dates in 2024.
    const auto periods = monthly({{2024, 12}, {2025, 12}});
    struct Case {
        const char* as_of;
        DashboardWindow window;
        DashboardCompareMode compare;
        const char* label;
        const char* start;
        std::size_t trend;
        const char* comparison_label;  // "" when none
    };
    using W = DashboardWindow;
    using C = DashboardCompareMode;
    // A month trend holds at most twelve buckets: March 2025 has 15 months up to it and shows 12,
    // June 2024 has only 6. A quarter trend runs from the first quarter, so Q3 2025 is the 4 + 3 =
    // 7th. A date before all periods is treated like one after them and gets the last period,
    // hence Q4 2025 with 8 buckets.
    for (const Case& c : {
             Case{"2025-03-17", W::month, C::previous_period, "Mar 2025", "2025-03-01", 12, "Feb 2025"},
             Case{"2025-03-17", W::month, C::same_period_last_year, "Mar 2025", "2025-03-01", 12, "Mar 2024"},
             Case{"2024-06-02", W::month, C::previous_period, "Jun 2024", "2024-06-01", 6, "May 2024"},
             Case{"2024-01-02", W::month, C::previous_period, "Jan 2024", "2024-01-01", 1, ""},
             Case{"2024-02-10", W::quarter, C::previous_period, "Q1 2024", "2024-01-01", 1, ""},
             Case{"2025-08-10", W::quarter, C::same_period_last_year, "Q3 2025", "2025-07-01", 7, "Q3 2024"},
             Case{"2025-08-10", W::year, C::same_period_last_year, "FY 2025", "2025-01-01", 2, ""},
             // a date in the gap after a period's 28th: the period before the gap
             Case{"2025-04-30", W::month, C::none, "Apr 2025", "2025-04-01", 12, ""},
             // after the last period / before the first
             Case{"2026-05-01", W::month, C::none, "Dec 2025", "2025-12-01", 12, ""},
             Case{"2020-05-01", W::quarter, C::none, "Q4 2025", "2025-10-01", 8, ""},
         }) {
        const DashboardWindowContext context = resolve_dashboard_window_context(periods, c.as_of, c.window, c.compare);
        EXPECT_EQ(context.current.label, c.label) << c.as_of;
        EXPECT_EQ(context.current.start_date, c.start) << c.as_of;
        EXPECT_EQ(context.trend_buckets.size(), c.trend) << c.as_of;
        // The trend ends with the current window itself, so its last point and the headline
        // figures cover the same period.
        EXPECT_EQ(context.trend_buckets.back().label, c.label) << c.as_of;
        EXPECT_EQ(context.comparison ? context.comparison->label : "", c.comparison_label) << c.as_of;
        // When nothing is found to compare with, the mode is reset to none whatever was asked:
        // January 2024 asks for the previous period, but no period comes before it.
        if (!context.comparison) {
            EXPECT_EQ(context.compare_mode, DashboardCompareMode::none) << c.as_of;
        }
    }
}

TEST(DashboardWindowCut, ThirteenthPeriodMakesAFifthQuarter) {
    auto periods = monthly({{2025, 12}});
    // Starts right after the twelfth period's end on the 28th, so 2025-12-30 lies in this period
    // alone.
    periods.push_back({"p-2025-13", "fy2025", 13, "2025-12-29", "2025-12-31"});
    const auto context = resolve_dashboard_window_context(periods, "2025-12-30", DashboardWindow::quarter,
                                                          DashboardCompareMode::previous_period);
    // Quarters are counted by period number, three to a quarter: 1 to 3 is Q1, 10 to 12 is Q4, and
    // 13 opens Q5.
    EXPECT_EQ(context.current.label, "Q5 2025");
    // The count is of the periods really in the bucket, not a fixed three. The runway divides by
    // months, so a three here would stretch it threefold.
    EXPECT_EQ(context.current.month_count, 1u);
    // The key joins the fiscal year's id and the quarter, which keeps equal quarters of different
    // years apart.
    EXPECT_EQ(context.trend_buckets.back().key, "fy2025:q5");
    EXPECT_EQ(context.compare_label, "Previous quarter");
}

TEST(DashboardWindowCut, WithoutPeriodsTheCalendarGivesTheWindow) {
    struct Case {
        DashboardWindow window;
        const char* label;
        const char* start;
        std::uint64_t months;
    };
    // The start is the first day of the calendar month, quarter or year around 2025-05-17; for the
    // quarter that is April.
    for (const Case& c : {Case{DashboardWindow::month, "May 2025", "2025-05-01", 1},
                          Case{DashboardWindow::quarter, "Q2 2025", "2025-04-01", 3},
                          Case{DashboardWindow::year, "FY 2025", "2025-01-01", 12}}) {
        const auto context =
            resolve_dashboard_window_context({}, "2025-05-17", c.window, DashboardCompareMode::previous_period);
        EXPECT_EQ(context.current.label, c.label);
        EXPECT_EQ(context.current.start_date, c.start);
        // The window stops at the given date and not at the end of the calendar month, quarter or
        // year.
        EXPECT_EQ(context.current.end_date, "2025-05-17");
        // The months are the window's full length, not those elapsed: the year counts 12 although
        // May is only its fifth month.
        EXPECT_EQ(context.current.month_count, c.months);
        // The previous period was asked for, but without periods there is nothing to compare with
        // and no trend to draw.
        EXPECT_EQ(context.compare_label, "No comparison");
        EXPECT_FALSE(context.comparison.has_value());
        EXPECT_TRUE(context.trend_buckets.empty());
    }
}

}  // namespace
}  // namespace corvane
