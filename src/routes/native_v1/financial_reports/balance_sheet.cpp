/*
 * Builds the balance sheet of a book as of a date from account balances on the accrual or cash
 * basis. Each account becomes a row and, by its type, feeds a running total; revenue and expense
 * accounts are gathered into retained earnings. The totals must satisfy assets = liabilities +
 * equity at the report's scale, or an error is thrown and no report is returned. Summary rows
 * follow the account rows.
 */
#include "routes/native_v1/financial_reports/report_builders.h"

#include "error/api_error.h"
#include "decimal/money.h"
#include "routes/native_v1/financial_reports/cash_basis.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/request_frame/dates.h"

namespace corvane {

nlohmann::json balance_sheet_report(db::Connection& conn, std::string_view book_id, std::string_view as_of_text,
                                    ReportBasis requested_basis, ReportBasis basis, const ReportFilters& filters) {
    const std::string as_of = format_date(parse_date(as_of_text));
    const std::uint32_t scale = report_money_scale(conn, book_id, as_of);
    const bool restated = report_restatement_flag(conn, book_id, as_of);
    const AccountBalanceMap balances = basis == ReportBasis::accrual
                                           ? sum_account_balances(conn, book_id, LedgerBounds::up_to(as_of), filters)
                                           : cash_basis_balance_by_account_with_filters(conn, book_id, as_of, filters, scale);

    Decimal assets, liabilities, equity, retained_earnings;
    std::vector<nlohmann::json> rows;
    // The five extra places are for the summary rows appended after the loop.
    rows.reserve(balances.size() + 5);
    for (const auto& [code, account] : balances) {
        const std::string& type = account.account_type;
        // Balances are debit less credit, so credit-side types are negated to read as positive. An
        // account of a type not tested below keeps this sign and is listed without entering a
        // total.
        Decimal amount = account.balance;
        if (type == "asset") {
            assets += account.balance;
        } else if (type == "liability") {
            amount = -account.balance;
            liabilities += amount;
        } else if (type == "equity") {
            amount = -account.balance;
            equity += amount;
        } else if (type == "revenue") {
            amount = -account.balance;
            retained_earnings += amount;
        } else if (type == "expense") {
            // The row keeps the positive expense while earnings fall by it. Revenue stored as -500
            // and an expense of 300 leave retained earnings of 200, which balances against assets
            // of 200.
            retained_earnings -= account.balance;
        }
        rows.push_back({{"code", account.account_code},
                        {"name", account.account_name},
                        {"type", type},
                        {"amount", money_text(amount, scale)}});
    }
    const Decimal equity_total = equity + retained_earnings;
    // Rounded before the test, so a residue below the scale passes: at two places, 0.004 becomes
    // zero.
    const Decimal difference = round_money(assets - (liabilities + equity_total), scale);
    if (!difference.is_zero())
        throw ApiError::bad_request("REPORT_NOT_RECONCILED", "balance sheet equation is out of balance by " +
                                                                 money_text(difference, scale) + " as of " + as_of);
    auto total_row = [scale](const char* line, const Decimal& amount) {
        return nlohmann::json{{"line", line}, {"amount", money_text(amount, scale)}};
    };
    rows.push_back(total_row("assets_total", assets));
    rows.push_back(total_row("liabilities_total", liabilities));
    rows.push_back(total_row("retained_earnings", retained_earnings));
    rows.push_back(total_row("equity_total", equity_total));
    // Zero whenever this point is reached, since any other difference has already thrown.
    rows.push_back(total_row("equation_check", difference));
    return report_envelope("balance-sheet", std::move(rows), restated, requested_basis, basis);
}

}  // namespace corvane
