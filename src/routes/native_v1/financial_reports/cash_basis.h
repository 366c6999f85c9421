#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/financial_reports/account_balances.h"
#include "routes/native_v1/financial_reports/report_dates.h"

// Cash-basis balances: the accrual balances with the share of every invoice and bill that
// was still unpaid on the date taken back out of every account its entry touched, in the
// functional amounts it posted. Settlement is what receipt and payment applications and the
// document's credit notes say; every other entry keeps its accrual amounts.

namespace corvane {

// One kind of adjusted document and where its settlements are recorded. Table and column
// names come only from this table.
struct CashBasisDocumentKind {
    std::string_view table;              // "invoices"
    std::string_view id_column;          // "invoice_id", in the application table
    std::string_view application_table;  // "receipt_applications"
    std::string_view word;               // "invoice": the kind a credit note's reference names
    std::string_view number_column;      // "invoice_number": the number a credit note's reference names
    std::string_view control_column;     // "ar_account_id": the receivable or payable credit notes settle
    std::string_view control_type;       // "asset": the control account's type, and the entry side
    std::string_view control_side;       // "debit"  it sits on, for documents that do not store it
};

inline constexpr std::array<CashBasisDocumentKind, 2> kCashBasisDocumentKinds = {{
    {"invoices", "invoice_id", "receipt_applications", "invoice", "invoice_number", "ar_account_id", "asset", "debit"},
    {"bills", "bill_id", "payment_applications", "bill", "bill_number", "ap_account_id", "liability", "credit"},
}};

// The lines of one account with one tax code (none: untaxed) in a document entry, other
// than its receivable or payable: revenue, expense, stock, tax and any other line.
struct CashBasisDocumentComponent {
    std::string account_id;
    std::string account_code;
    std::string account_name;
    std::string account_type;
    std::string report_category;
    std::optional<std::string> tax_code_id;
    Decimal balance;  // debit less credit of the lines, in functional amounts as posted
    bool shown = true;  // the lines match the report's dimension filters
};

// What a document entry gives back when entirely unpaid: its receivable or payable (the
// control account) and every other account it touched, ordered by account id, then tax
// code (none first), lines the filters leave out after those they keep.
struct CashBasisDocumentProjection {
    std::string account_id;
    std::string account_code;
    std::string account_name;
    std::string account_type;
    std::string report_category;
    Decimal balance;  // debit less credit of the control lines
    std::vector<CashBasisDocumentComponent> components;
};

// Balances as of a date (normalised ISO text) on the cash basis: the accrual balances with
// the unpaid share of the invoices, then the bills, removed. Every share and balance is
// rounded to `scale`, the book's.
AccountBalanceMap cash_basis_balance_by_account_with_filters(db::Connection& conn, std::string_view book_id,
                                                             std::string_view as_of,
                                                             const std::vector<ReportDimensionFilterSpec>& filters,
                                                             std::uint32_t scale);

// Per account, the cash-basis balance at date_to less the one at the day before date_from,
// rounded to `scale`; every account of either side has an entry. "invalid date" at
// "date"; 400 "date_to must be on or after date_from" at "date_to".
AccountBalanceMap cash_basis_period_balances_with_filters(db::Connection& conn, std::string_view book_id,
                                                          std::string_view date_from, std::string_view date_to,
                                                          const std::vector<ReportDimensionFilterSpec>& filters,
                                                          std::uint32_t scale);
// The same over a range already read, such as a comparison period, which may start before
// the first year a date text can name.
AccountBalanceMap cash_basis_period_balances_with_filters(db::Connection& conn, std::string_view book_id,
                                                          const ReportRange& range,
                                                          const std::vector<ReportDimensionFilterSpec>& filters,
                                                          std::uint32_t scale);

// Removes from `balances` the share of each document of the kind (issued and posted on or
// before as_of) that its applications and credit notes up to as_of leave unpaid. A credit
// note counts from its posting date with what it credited the document, until its own
// reversal is posted. A document whose entry was reversed on or before as_of (a void) is
// left alone: the entry and its reversal already cancel out in the balances. Applications
// and credit notes are read with one query each for the kind.
void adjust_cash_basis_open_documents(db::Connection& conn, std::string_view book_id, std::string_view as_of,
                                      const CashBasisDocumentKind& kind, AccountBalanceMap& balances,
                                      const std::vector<ReportDimensionFilterSpec>& filters, std::uint32_t scale);

// The projection of a document entry: the control account is `control_account_id` (the
// document's own receivable or payable), else the largest untaxed asset or liability line.
// None when the filters leave out every control line.
std::optional<CashBasisDocumentProjection> load_cash_basis_document_projection(
    db::Connection& conn, std::string_view entry_id, const std::optional<std::string>& control_account_id,
    const std::vector<ReportDimensionFilterSpec>& filters, std::uint32_t scale);

// Removes `ratio` of the projection from the balances: each account's share rounded to
// `scale` on its own, the control account taking what the others give back, so that the
// balances still balance.
void remove_cash_basis_unpaid_share(AccountBalanceMap& balances, const CashBasisDocumentProjection& projection,
                                    const Decimal& ratio, std::uint32_t scale);

// Adds delta to the account's balance, inserting the account with these texts when the
// map has none, and rounds the result to `scale`. A zero delta changes nothing.
void upsert_balance_delta(AccountBalanceMap& balances, std::string_view account_id, std::string_view account_code,
                          std::string_view account_name, std::string_view account_type,
                          std::string_view report_category, const Decimal& delta, std::uint32_t scale);

}  // namespace corvane
