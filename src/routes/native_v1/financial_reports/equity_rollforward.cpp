/*
 * Builds the equity rollforward from three ledger reads under the same filters: balances up to the
 * day before the range, up to its end, and within it. The first two are reduced to equity
 * accounts, the third to net income. The five rows are then derived from those figures alone,
 * share one money scale and go into the report envelope in the order pushed.
 */
#include "routes/native_v1/financial_reports/report_builders.h"

#include "decimal/money.h"
#include "routes/native_v1/financial_reports/income_rules.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/financial_reports/report_dates.h"

namespace corvane {

namespace equity_rollforward {

// Credit-positive: an equity account with a debit balance lowers it.
Decimal equity_of(const AccountBalanceMap& balances) {
    // An equity balance of -500 (credit) becomes 500 here, and one of 80 (debit) brings the sum
    // down to 420.
    Decimal equity;
    for (const auto& [code, account] : balances)
        if (account.account_type == "equity") equity -= account.balance;
    return equity;
}

nlohmann::json row(const char* line, const char* label, const char* kind, const Decimal& amount, std::uint32_t scale) {
    return {{"line", line}, {"label", label}, {"row_kind", kind}, {"amount", money_text(amount, scale)}};
}

}  // namespace equity_rollforward

nlohmann::json equity_rollforward_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                         std::string_view date_to, ReportBasis requested_basis, ReportBasis basis,
                                         const ReportFilters& filters) {
    using equity_rollforward::row;
    const ReportRange range = parse_report_range(date_from, date_to);
    const std::uint32_t scale = report_money_scale(conn, book_id, range.from_text, range.to_text);
    const bool restated = report_restatement_flag(conn, book_id, range.to_text);
    // A range from 1 March 2024 opens with balances up to 29 February, so postings dated on the
    // first day count as movement and not as opening equity.
    const std::string opening_date = format_date(previous_day(range.from));
    const Decimal opening = equity_rollforward::equity_of(
        sum_account_balances(conn, book_id, LedgerBounds::up_to(opening_date), filters));
    const Decimal closing = equity_rollforward::equity_of(
        sum_account_balances(conn, book_id, LedgerBounds::up_to(range.to_text), filters));
    // Revenue and expense accounts are left out by equity_of, so adding their net income to an
    // equity figure counts nothing twice.
    const Decimal net_income =
        income_components_from_balances(
            sum_account_balances(conn, book_id, LedgerBounds::range(range.from_text, range.to_text), filters))
            .net_income;
    // Derived as a difference, not read from entries: opening 100, closing 130 and net income 20
    // give movements of 30, and both the closing and the ledger row show 150.
    const Decimal owner_movements = closing - opening;

    std::vector<nlohmann::json> rows;
    rows.push_back(row("opening_equity", "Opening Equity", "summary", opening, scale));
    rows.push_back(row("owner_movements", "Owner Movements", "account", owner_movements, scale));
    rows.push_back(row("current_earnings", "Current Earnings", "account", net_income, scale));
    rows.push_back(row("closing_equity", "Closing Equity", "total", opening + owner_movements + net_income, scale));
    rows.push_back(row("ledger_equity", "Ledger Equity", "summary", closing + net_income, scale));
    return report_envelope("equity-rollforward", std::move(rows), restated, requested_basis, basis);
}

}  // namespace corvane
