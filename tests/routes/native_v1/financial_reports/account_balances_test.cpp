/*
 * Checks how posted journal lines are filtered by dimension and summed into account balances. The
 * dimension matcher is tested on its own, from link text and a filter list to a yes or no. The
 * balance tests seed accounts and entries through the fixture, then read them back through the
 * query functions, whose optional dates run as-of, from, to. Balances are debit minus credit,
 * keyed by account code.
 */
#include "routes/native_v1/financial_reports/account_balances.h"

#include <gtest/gtest.h>

#include "routes/native_v1/fiscal_periods/period_fixture.h"

namespace corvane {
namespace {

using testing::outcome;

TEST(MatchesDimensionFilters, AppliesValueDimensionAndUnassignedFilters) {
    // With no value and the flag unset, a filter accepts a line carrying any value of D.
    const ReportDimensionFilterSpec on_d{"D", std::nullopt, false};
    const ReportDimensionFilterSpec d_v{"D", "V", false};
    const ReportDimensionFilterSpec d_w{"D", "W", false};
    const ReportDimensionFilterSpec no_d{"D", std::nullopt, true};
    const ReportDimensionFilterSpec no_e{"E", "ignored", true};  // unassigned decides the kind
    // Links are accepted in two shapes: an object holding a "dimensions" array, or the bare array
    // itself.
    const std::optional<std::string> linked = R"({"dimensions":[{"dimension_id":"D","dimension_value_id":"V"}]})";
    const std::optional<std::string> bare = R"([{"dimension_id":"D","dimension_value_id":"V"}])";
    const std::optional<std::string> numeric = R"([{"dimension_id":"D","dimension_value_id":7}])";
    struct Case {
        std::optional<std::string> links;
        std::vector<ReportDimensionFilterSpec> filters;
        bool matches;
    };
    // Filters combine with AND, so V and W on the same dimension cannot both match one link.
    // Missing, blank or unparsable links count as no dimensions: they pass an empty or unassigned
    // filter and fail one that needs D. A numeric value id still places the line on D.
    const Case cases[] = {
        {std::nullopt, {}, true},
        {"not json", {}, true},
        {std::nullopt, {no_d, no_e}, true},
        {std::nullopt, {on_d}, false},
        {"  ", {d_v}, false},
        {linked, {on_d}, true},
        {linked, {d_v}, true},
        {bare, {d_v, no_e}, true},
        {linked, {d_w}, false},
        {linked, {no_d}, false},
        {linked, {d_v, d_w}, false},
        {numeric, {d_v}, false},
        {numeric, {on_d}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matches_dimension_filters(c.links, c.filters), c.matches)
            << c.links.value_or("(none)") << " with " << c.filters.size() << " filters";
}

class AccountBalances : public testing::PeriodBookTest {};

TEST_F(AccountBalances, SumPostedAndReversedLinesPerAccountInCodeOrder) {
    add_account("b1", "a-cash", "1000");
    add_account("b1", "a-rev", "200");
    add_account("b1", "a-idle", "300");
    add_entry("b1", "posted", "2024-01-10", {{"a-cash", "100.25", "0"}, {"a-rev", "0", "100.25"}});
    add_entry("b1", "reversed", "2024-01-31", {{"a-cash", "40", "0"}, {"a-rev", "0", "40"}});
    add_entry("b1", "posted", "2024-02-01", {{"a-rev", "40", "0"}, {"a-cash", "0", "40"}});
    // If drafts counted, cash in January would be 135.25 instead of 140.25 and a-idle would gain a
    // row.
    add_entry("b1", "draft", "2024-01-15", {{"a-idle", "5", "0"}, {"a-cash", "0", "5"}});

    const auto as_of_january = balance_by_account_with_filters(*db.conn, "b1", "2024-01-31", std::nullopt,
                                                               std::nullopt, {});
    // An account without counted lines gets no row, not a zero one.
    ASSERT_EQ(as_of_january.size(), 2u);
    auto it = as_of_january.begin();
    EXPECT_EQ(it->first, "1000");  // byte order: "1000" before "200"
    EXPECT_EQ(it->second.balance, Decimal::parse("140.25").value());
    EXPECT_EQ(it->second.account_id, "a-cash");
    ++it;
    EXPECT_EQ(it->first, "200");
    EXPECT_EQ(it->second.balance, Decimal::parse("-140.25").value());

    // The reversal nets the reversed entry out; both ends of the range are inclusive.
    const auto all = balance_by_account_with_filters(*db.conn, "b1", std::nullopt, "2024-01-10", "2024-02-01", {});
    // 100.25 + 40 - 40; losing the first day would give 0, losing the last 140.25.
    EXPECT_EQ(all.at("1000").balance, Decimal::parse("100.25").value());
    const auto lines = finalized_lines_with_filters(*db.conn, "b1", "2024-12-31", std::nullopt, "2024-01-10", {});
    EXPECT_EQ(lines.size(), 2u);  // the earlier of as_of and date_to governs
}

TEST_F(AccountBalances, AnUnreadableAmountAnywhereInTheBookFailsTheRead) {
    add_account("b1", "a-cash", "1000");
    // Dated after the as-of below, so the date filter alone would leave this line out of the
    // balances.
    add_entry("b1", "posted", "2030-01-01", {{"a-cash", "1", "0"}});
    // The trigger and the CHECK constraints must be out of the way before a non-numeric amount can
    // be stored on a posted line.
    db.conn->exec(R"(
        DROP TRIGGER IF EXISTS trg_journal_lines_block_update_finalized;
        PRAGMA ignore_check_constraints = ON;
        UPDATE journal_lines SET credit_functional = 'x';)");
    EXPECT_EQ(outcome([&] { balance_by_account_with_filters(*db.conn, "b1", "2024-01-01", std::nullopt, std::nullopt, {}); }),
              "400 VALIDATION_FAILED: invalid decimal");
}

}  // namespace
}  // namespace corvane
