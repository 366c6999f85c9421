// The pure rules of the reports: calendar steps, basis reading, income statement keyword
// sections and dimension groups.
#include <gtest/gtest.h>

#include "error/api_error.h"
#include "routes/native_v1/financial_reports/income_rules.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/financial_reports/report_dimensions.h"
#include "routes/native_v1/financial_reports/report_envelope.h"

namespace corvane {
namespace report_rules_test {

// Both ends of a range count, so the comparison period is as many days long as the range and ends
// the day before it starts. March 2024 has 31 days: its comparison ends on 29 February and reaches
// back to 30 January, two January days plus 29 in February. The result is a count of days, not a
// calendar month or year.
TEST(ReportDates, ComparisonPeriodHasTheSameLengthAndEndsTheDayBefore) {
    struct Case {
        const char *from, *to, *previous_from, *previous_to;
    };
    // The 366 days of 2024 reach back to 2022-12-31, while the 365 days of 2023 land on the whole
    // of 2022. The second quarter of 2024 has 91 days, the same as the first, so there the result
    // happens to be a calendar quarter. The one-day ranges step over the end of February: 1900 has
    // no 29th, being a century year not divisible by 400, but 2000 has one.
    const Case cases[] = {
        {"2024-03-01", "2024-03-31", "2024-01-30", "2024-02-29"},
        {"2024-04-01", "2024-06-30", "2024-01-01", "2024-03-31"},
        {"2024-01-01", "2024-12-31", "2022-12-31", "2023-12-31"},
        {"2023-01-01", "2023-12-31", "2022-01-01", "2022-12-31"},
        {"2024-03-01", "2024-03-01", "2024-02-29", "2024-02-29"},
        {"2023-03-01", "2023-03-01", "2023-02-28", "2023-02-28"},
        {"1900-03-01", "1900-03-01", "1900-02-28", "1900-02-28"},
        {"2000-03-01", "2000-03-01", "2000-02-29", "2000-02-29"},
    };
    for (const Case& c : cases) {
        const auto [from, to] = previous_range(parse_date(c.from), parse_date(c.to));
        EXPECT_EQ(format_date(from), c.previous_from) << c.from;
        EXPECT_EQ(format_date(to), c.previous_to) << c.from;
    }
}

// A range of a single day is valid, so the end may equal the start; one day earlier is refused.
TEST(ReportDates, RangeIsParsedFromFirstAndMustNotRunBackwards) {
    EXPECT_EQ(parse_report_range("2024-02-01", "2024-02-01").to_text, "2024-02-01");
    // Returns the error text, or "ok" when nothing was thrown, so a refusal that fails to happen
    // shows up as a text mismatch.
    auto failure = [](const char* from, const char* to) {
        try {
            parse_report_range(from, to);
        } catch (const ApiError& e) {
            return e.text();
        }
        return std::string("ok");
    };
    // 30 February is well formed but not on the calendar, so checking the digits alone would let
    // it through.
    EXPECT_EQ(failure("2024-02-30", "x"), "VALIDATION_FAILED: invalid date");
    EXPECT_EQ(failure("2024-02-02", "2024-02-01"), "VALIDATION_FAILED: date_to must be on or after date_from");
}

// A missing parameter and an empty one both mean accrual. Spaces around the name are dropped, but
// case is not folded, so "Cash" throws where "cash" is read.
TEST(ReportBasisQuery, ReadsTrimmedLowerCaseNamesOnly) {
    EXPECT_EQ(requested_basis_from_query(std::nullopt), ReportBasis::accrual);
    EXPECT_EQ(requested_basis_from_query(""), ReportBasis::accrual);
    EXPECT_EQ(requested_basis_from_query(" accrual "), ReportBasis::accrual);
    EXPECT_EQ(requested_basis_from_query("tax"), ReportBasis::tax);
    EXPECT_EQ(requested_basis_from_query("cash"), ReportBasis::cash);
    EXPECT_THROW(requested_basis_from_query("Cash"), ApiError);
}

// The code also fills the first field of the balance. The parameters run type, category, code,
// name, which differs from the field order of AccountBalance, so take care when adding a case. The
// parsed balance is dereferenced unchecked and must be valid number text.
AccountBalance account(const char* type, const char* category, const char* code, const char* name,
                       const char* balance = "0") {
    return AccountBalance{code, code, name, type, category, *Decimal::parse(balance)};
}

// Each account is tested against all four sections, not just the expected one. That catches an
// account matching two sections, which would be counted twice in the totals.
TEST(IncomeStatementSections, KeywordsPlaceEachAccountInExactlyOneSection) {
    using S = IncomeStatementSection;
    struct Case {
        AccountBalance balance;
        std::optional<S> section;
    };
    // The category matches in any letter case, but its underscores matter: "cost-of-sales" falls
    // through to operating expenses. The keyword may also stand in the name or the code, as in
    // "COGS - freight" and "COGS1". The account type is decided first: revenue stays in Income
    // even when its category is non-operating, and "Revenue" with a capital belongs nowhere.
    const Case cases[] = {
        {account("expense", "Cost_Of_Sales", "5000", "Goods"), S::CostOfSales},
        {account("expense", "cost-of-sales", "5000", "Goods"), S::OperatingExpenses},
        {account("expense", "operating", "5010", "COGS - freight"), S::CostOfSales},
        {account("expense", "operating", "COGS1", "Freight"), S::CostOfSales},
        {account("expense", "direct_costs", "5020", "Labour"), S::CostOfSales},
        {account("expense", "operating", "7000", "Interest expense"), S::OtherExpenses},
        {account("expense", "operating_expense", "7010", "Interest"), S::OperatingExpenses},
        {account("expense", "non-operating", "7020", "Misc"), S::OtherExpenses},
        {account("expense", "operating", "7030", "FX gain"), S::OperatingExpenses},
        // Both lists match: cost of sales wins, so the account is never listed twice.
        {account("expense", "cogs", "7040", "Interest expense"), S::CostOfSales},
        {account("revenue", "non-operating", "4100", "Misc"), S::Income},
        {account("Revenue", "sales", "4000", "Sales"), std::nullopt},
        {account("asset", "cash", "1000", "Cash"), std::nullopt},
    };
    for (const Case& c : cases) {
        int memberships = 0;
        for (S section : {S::Income, S::CostOfSales, S::OperatingExpenses, S::OtherExpenses}) {
            const bool member = income_statement_section_matches(c.balance, section);
            // A bool adds 0 or 1, so this counts the sections that claim the account.
            memberships += member;
            if (member) {
                EXPECT_EQ(c.section, section) << c.balance.account_name;
            }
        }
        EXPECT_EQ(memberships, c.section ? 1 : 0) << c.balance.account_name;
    }
    // Both balances are zero, so the answer rests on type and keyword, not on an amount. The same
    // name counts on a revenue account and not on an expense account.
    AccountBalanceMap revenue_only{{"4100", account("revenue", "x", "4100", "FX gain")}};
    AccountBalanceMap expense_only{{"7030", account("expense", "x", "7030", "FX gain")}};
    EXPECT_TRUE(income_statement_has_non_operating_income(revenue_only, {}));
    EXPECT_FALSE(income_statement_has_non_operating_income({}, expense_only));
}

// Balances are debit less credit, so revenue is negative in the map and positive in the result:
// 150.00 - 40.00 leaves 110.00. The asset balance is in the map to show that it adds nothing to
// income.
TEST(IncomeStatementSections, ComponentsTurnTheRevenueSign) {
    AccountBalanceMap balances{{"4000", account("revenue", "sales", "4000", "Sales", "-150.00")},
                               {"6000", account("expense", "rent", "6000", "Rent", "40.00")},
                               {"1000", account("asset", "cash", "1000", "Cash", "110")}};
    const IncomeComponents components = income_components_from_balances(balances);
    EXPECT_EQ(components.revenue.to_fixed(2), "150.00");
    EXPECT_EQ(components.expense.to_fixed(2), "40.00");
    EXPECT_EQ(components.net_income.to_fixed(2), "110.00");
    EXPECT_EQ(income_statement_section_total(balances, IncomeStatementSection::Income).to_fixed(2), "150.00");
}

// Sets the dimension text alone; nullopt stands for a line without tags.
FinalizedLine linked_line(std::optional<std::string> dimension_json) {
    FinalizedLine line;
    line.dimension_json = std::move(dimension_json);
    return line;
}

TEST(ReportDimensionGroups, CollectsCombinationsInOrderOfFirstUse) {
    // The order here fixes the order of the parts in keys and labels: P comes before Q even for
    // the line whose JSON names Q first.
    const std::vector<ReportDimensionGroupSpec> group_by = {{"P", "PRJ", "Project"}, {"Q", "REG", "Region"}};
    // The tags come in two shapes, a bare array and an object with a "dimensions" array. The
    // fourth line has the same combination as the first, so four lines give three sets.
    const std::vector<FinalizedLine> lines = {
        linked_line(R"([{"dimension_id":"P","dimension_value_id":"x","dimension_value_code":"X1"}])"),
        linked_line(std::nullopt),
        linked_line(R"({"dimensions":[{"dimension_id":"Q","dimension_value_id":"n","dimension_value_name":"North"},)"
                    R"({"dimension_id":"P","dimension_value_id":"x","dimension_value_name":"Renamed"}]})"),
        linked_line(R"([{"dimension_id":"P","dimension_value_id":"x","dimension_value_name":"Later name"}])"),
    };
    const auto sets = collect_report_dimension_group_sets(lines, group_by);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(report_dimension_group_key(sets[0]), "P=x|Q=unassigned");
    // The first line carries a code and no name, so the label shows X1. The fourth line's name for
    // the same value does not replace it, because the first use supplies the label.
    EXPECT_EQ(report_dimension_group_label(sets[0]), "X1 / Unassigned Region");
    EXPECT_EQ(report_dimension_group_key(sets[1]), "P=unassigned|Q=unassigned");
    EXPECT_EQ(report_dimension_group_key(sets[2]), "P=x|Q=n");
    EXPECT_EQ(report_dimension_group_label(sets[2]), "Renamed / North");

    // The request's filter stays first and the group's filters are appended, even for the same
    // dimension: P appears once as v1 and once as unassigned. Replacing one with the other would
    // widen the report beyond what was asked for.
    const std::vector<ReportDimensionFilterSpec> request = {{"P", "v1", false}};
    const auto merged = merge_report_dimension_filters(request, sets[1]);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].dimension_value_id, "v1");
    EXPECT_TRUE(merged[1].unassigned);
    EXPECT_EQ(merged[2].dimension_id, "Q");
    EXPECT_TRUE(merged[2].unassigned);
}

}  // namespace report_rules_test
}  // namespace corvane
