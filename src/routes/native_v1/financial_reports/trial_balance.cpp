/*
 * Builds the trial balance of a book as of one day and refuses to return it when debits and
 * credits disagree. Signed account balances are summed up to that day, split into a debit and a
 * credit side, listed as rows and closed with a TOTAL row. The split and the check are shared with
 * ensure_trial_balance_reconciled, which serves callers that already hold the balances.
 */
#include "routes/native_v1/financial_reports/report_builders.h"

#include "error/api_error.h"
#include "decimal/money.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/request_frame/dates.h"

namespace corvane {

namespace trial_balance {

struct Sides {
    Decimal debit;
    Decimal credit;
};

// A positive balance is a debit and a negative one a credit with its sign dropped: -150 gives
// debit 0 and credit 150. Zero leaves both sides zero.
Sides sides_of(const Decimal& balance) {
    if (balance.is_positive()) return {balance, Decimal()};
    if (balance.is_negative()) return {Decimal(), -balance};
    return {};
}

Sides totals_of(const AccountBalanceMap& balances) {
    Sides totals;
    for (const auto& [code, account] : balances) {
        const Sides sides = sides_of(account.balance);
        totals.debit += sides.debit;
        totals.credit += sides.credit;
    }
    return totals;
}

// The difference is rounded, not the two sides, so a remainder below the money scale passes: at
// scale 2, 100.004 against 100 differs by 0.004, which rounds to zero. as_of serves the message
// only.
void ensure_sides_reconciled(const Sides& totals, std::string_view as_of, std::uint32_t scale) {
    const Decimal difference = round_money(totals.debit - totals.credit, scale);
    if (!difference.is_zero())
        throw ApiError::bad_request("REPORT_NOT_RECONCILED", "trial balance is out of balance by " +
                                                                 money_text(difference, scale) + " as of " +
                                                                 std::string(as_of));
}

}  // namespace trial_balance

void ensure_trial_balance_reconciled(const AccountBalanceMap& balances, std::string_view as_of, std::uint32_t scale) {
    trial_balance::ensure_sides_reconciled(trial_balance::totals_of(balances), as_of, scale);
}

nlohmann::json trial_balance_report(db::Connection& conn, std::string_view book_id, std::string_view as_of_text,
                                    const ReportFilters& filters) {
    // Parsing and formatting again gives the later reads and the error text one date form.
    const std::string as_of = format_date(parse_date(as_of_text));
    const std::uint32_t scale = report_money_scale(conn, book_id, as_of);
    const bool restated = report_restatement_flag(conn, book_id, as_of);
    const AccountBalanceMap balances = sum_account_balances(conn, book_id, LedgerBounds::up_to(as_of), filters);

    std::vector<nlohmann::json> rows;
    rows.reserve(balances.size() + 1);
    for (const auto& [code, account] : balances) {
        const trial_balance::Sides sides = trial_balance::sides_of(account.balance);
        rows.push_back({{"account_id", account.account_id},
                        {"code", account.account_code},
                        {"name", account.account_name},
                        {"type", account.account_type},
                        {"debit_balance", money_text(sides.debit, scale)},
                        {"credit_balance", money_text(sides.credit, scale)},
                        {"net", money_text(account.balance, scale)}});
    }
    // Totals add the exact balances, not the row texts, so rounding in the rows does not build up
    // here.
    const trial_balance::Sides totals = trial_balance::totals_of(balances);
    rows.push_back(
        {{"code", "TOTAL"}, {"debit_balance", money_text(totals.debit, scale)}, {"credit_balance", money_text(totals.credit, scale)}});
    trial_balance::ensure_sides_reconciled(totals, as_of, scale);
    return report_envelope("trial-balance", std::move(rows), restated, ReportBasis::accrual, ReportBasis::accrual);
}

}  // namespace corvane
