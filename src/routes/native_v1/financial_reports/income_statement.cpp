/*
 * Builds the income statement of one book for a date range beside the range before it. Each period
 * is read into a map of balances by account code, and the same two maps feed the section rows, the
 * section totals and the income components. The sections are appended in a fixed order, with the
 * summary rows between and after them, so the order of the calls is the order of the printed
 * report. All amounts are written at one money scale, which is taken from the requested range.
 */
#include "routes/native_v1/financial_reports/report_builders.h"

#include <set>

#include "decimal/money.h"
#include "routes/native_v1/financial_reports/cash_basis.h"
#include "routes/native_v1/financial_reports/income_rules.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/financial_reports/report_dates.h"

namespace corvane {

namespace income_statement {

// The key serves twice: it is the `line` of the section's heading and the prefix of its account
// rows, so "income" with account 4000 gives "income:4000".
struct SectionBlock {
    IncomeStatementSection section;
    const char* key;
    const char* label;
};

// Null both when the period has no balance for the code and when the balance belongs to another
// section, so an account never shows an amount under a foreign heading. The pointer leads into the
// map, which must outlive it.
const AccountBalance* section_entry(const AccountBalanceMap& balances, const std::string& code,
                                    IncomeStatementSection section) {
    auto it = balances.find(code);
    if (it == balances.end() || !income_statement_section_matches(it->second, section)) return nullptr;
    return &it->second;
}

nlohmann::json amount_row(const std::string& line, const std::string& label, const char* kind, const Decimal& current,
                          const Decimal& previous, std::uint32_t scale) {
    return {{"line", line},
            {"label", label},
            {"row_kind", kind},
            {"current", money_text(current, scale)},
            {"previous", money_text(previous, scale)}};
}

// Writes a block as a heading, one row per account and a total. Both periods are needed at once
// because an account used in only one of them still gets its row.
void append_section_rows(std::vector<nlohmann::json>& rows, const AccountBalanceMap& current,
                         const AccountBalanceMap& previous, const SectionBlock& block, const char* total_key,
                         const char* total_label, std::uint32_t scale) {
    // The set merges both periods and sorts the codes as text: 4000 and 4100 now with 4000 and
    // 4200 before give 4000, 4100, 4200, each once.
    std::set<std::string> codes;
    for (const auto* balances : {&current, &previous})
        for (const auto& [code, balance] : *balances)
            if (income_statement_section_matches(balance, block.section)) codes.insert(code);
    // A section without accounts in either period leaves no trace, neither a heading nor a zero
    // total.
    if (codes.empty()) return;
    rows.push_back({{"line", block.key}, {"label", block.label}, {"row_kind", "section"}});
    for (const auto& code : codes) {
        const AccountBalance* now = section_entry(current, code, block.section);
        const AccountBalance* before = section_entry(previous, code, block.section);
        // `before` is not null here when `now` is, since the code entered the set through a match
        // in one of the two maps. The current period's name and category win when both exist.
        const AccountBalance& named = now ? *now : *before;
        nlohmann::json row = amount_row(std::string(block.key) + ":" + code,
                                        code + " \u00b7 " + named.account_name, "account",
                                        now ? income_statement_amount(*now) : Decimal(),
                                        before ? income_statement_amount(*before) : Decimal(), scale);
        row["level"] = 1;
        row["account_code"] = code;
        row["account_name"] = named.account_name;
        row["report_category"] = named.report_category;
        rows.push_back(std::move(row));
    }
    // The totals are summed from the balances themselves, not from the texts of the rows above.
    rows.push_back(amount_row(total_key, total_label, "total",
                              income_statement_section_total(current, block.section),
                              income_statement_section_total(previous, block.section), scale));
}

// The comparison period of a long range starts before year 0, so the range is passed on as
// read, never parsed again from its texts.
AccountBalanceMap period_balances(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                  ReportBasis basis, const ReportFilters& filters, std::uint32_t scale) {
    // Every basis other than accrual takes the cash path; the scale is needed only there.
    if (basis != ReportBasis::accrual)
        return cash_basis_period_balances_with_filters(conn, book_id, range, filters, scale);
    return sum_account_balances(conn, book_id, LedgerBounds::range(range.from_text, range.to_text), filters);
}

}  // namespace income_statement

// `basis` decides how the figures are computed, while `requested_basis` is only handed on to the
// envelope beside it.
nlohmann::json income_statement_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                       std::string_view date_to, ReportBasis requested_basis, ReportBasis basis,
                                       const ReportFilters& filters) {
    using income_statement::SectionBlock;
    const ReportRange range = parse_report_range(date_from, date_to);
    const std::uint32_t scale = report_money_scale(conn, book_id, range.from_text, range.to_text);
    const bool restated = report_restatement_flag(conn, book_id, range.to_text);
    const auto [previous_from, previous_to] = previous_range(range.from, range.to);
    const AccountBalanceMap current = income_statement::period_balances(conn, book_id, range, basis, filters, scale);
    const AccountBalanceMap previous = income_statement::period_balances(
        conn, book_id, report_range(previous_from, previous_to), basis, filters, scale);
    // The components come from the whole maps, so revenue, expense and net income do not depend on
    // which rows are printed below.
    const IncomeComponents now = income_components_from_balances(current);
    const IncomeComponents before = income_components_from_balances(previous);

    const bool has_cost_of_sales =
        income_statement_has_section(current, previous, IncomeStatementSection::CostOfSales);
    const bool has_other_expenses =
        income_statement_has_section(current, previous, IncomeStatementSection::OtherExpenses);
    // With either of these sections present, operating expenses are only a part of all expenses,
    // so their block must give up the line name "total_expenses" to the overall row added later.
    const bool split_expenses = has_cost_of_sales || has_other_expenses;

    std::vector<nlohmann::json> rows;
    income_statement::append_section_rows(rows, current, previous,
                                          SectionBlock{IncomeStatementSection::Income, "income", "Income"},
                                          "total_income", "Total Income", scale);
    income_statement::append_section_rows(
        rows, current, previous, SectionBlock{IncomeStatementSection::CostOfSales, "cost_of_sales", "Cost of Sales"},
        "total_cost_of_sales", "Total Cost of Sales", scale);
    // Revenue less the cost of sales: 1000 and 600 give 400. The row is left out when there is
    // non-operating income, as the subtraction starts from the revenue component as a whole.
    if (has_cost_of_sales && !income_statement_has_non_operating_income(current, previous)) {
        rows.push_back(income_statement::amount_row(
            "gross_profit", "Gross Profit", "summary",
            now.revenue - income_statement_section_total(current, IncomeStatementSection::CostOfSales),
            before.revenue - income_statement_section_total(previous, IncomeStatementSection::CostOfSales), scale));
    }
    income_statement::append_section_rows(
        rows, current, previous, SectionBlock{IncomeStatementSection::OperatingExpenses, "expenses", "Expenses"},
        split_expenses ? "total_operating_expenses" : "total_expenses",
        split_expenses ? "Total Operating Expenses" : "Total Expenses", scale);
    income_statement::append_section_rows(
        rows, current, previous,
        SectionBlock{IncomeStatementSection::OtherExpenses, "other_expenses", "Other Expenses"},
        "total_other_expenses", "Total Other Expenses", scale);
    // Without the split the operating block has already ended in a "total_expenses" row, and a
    // second one would repeat the line. With the split this row appears even if there are no
    // operating expenses.
    if (split_expenses)
        rows.push_back(
            income_statement::amount_row("total_expenses", "Total Expenses", "total", now.expense, before.expense, scale));
    // Added unconditionally, so a range without any activity still yields this row.
    rows.push_back(income_statement::amount_row("net_income", "Net Income", "grand_total", now.net_income,
                                                before.net_income, scale));
    return report_envelope("income-statement", std::move(rows), restated, requested_basis, basis);
}

}  // namespace corvane
