#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"

// The operations other subsystems call on a book's chart of accounts: reading an account
// with its figures, resolving the account a posting path names, and creating accounts.
// Every function runs on the caller's connection; the writing ones belong inside the
// caller's write transaction (their audit rows and default-flag moves roll back with it).
// Failures are ApiError; a database failure is internal "database error: ...".

namespace corvane {

// A built-in account that a posting path falls back to when its payload names none.
struct DefaultAccount {
    std::string_view code;
    std::string_view name;
    std::string_view type;
    std::string_view normal_balance;
    std::string_view report_category;
};

// The built-in defaults of the posting paths.
inline constexpr DefaultAccount kOperatingCashAccount{"1000", "Operating Cash", "asset", "debit", "cash"};
inline constexpr DefaultAccount kAccountsReceivableAccount{"1100", "Accounts Receivable", "asset", "debit", "current_asset"};
inline constexpr DefaultAccount kInventoryAccount{"1200", "Inventory", "asset", "debit", "inventory"};
inline constexpr DefaultAccount kVendorAdvancesAccount{"1305", "Vendor Advances", "asset", "debit", "current_asset"};
inline constexpr DefaultAccount kFixedAssetAccount{"1500", "Fixed Asset", "asset", "debit", "non_current_asset"};
inline constexpr DefaultAccount kAccumulatedDepreciationAccount{"1590", "Accumulated Depreciation", "asset", "credit", "contra_asset"};
inline constexpr DefaultAccount kAccountsPayableAccount{"2000", "Accounts Payable", "liability", "credit", "current_liability"};
inline constexpr DefaultAccount kCustomerDepositsAccount{"2105", "Customer Deposits", "liability", "credit", "current_liability"};
inline constexpr DefaultAccount kPayrollTaxPayableAccount{"2110", "Payroll Tax Payable", "liability", "credit", "current_liability"};
inline constexpr DefaultAccount kInventoryClearingAccount{"2205", "Inventory Clearing", "liability", "credit", "current_liability"};
inline constexpr DefaultAccount kRevenueAccount{"4000", "Revenue", "revenue", "credit", "revenue"};
inline constexpr DefaultAccount kGainOnAssetDisposalAccount{"4805", "Gain on Asset Disposal", "revenue", "credit", "other_income"};
inline constexpr DefaultAccount kOperatingExpenseAccount{"5000", "Operating Expense", "expense", "debit", "expense"};
inline constexpr DefaultAccount kCostOfGoodsSoldAccount{"5001", "Cost Of Goods Sold", "expense", "debit", "cogs"};
// The offset of a stock issue; a book's existing "Cost Of Goods Sold" account takes its place by name.
inline constexpr DefaultAccount kInventoryIssueCostAccount{"5005", "Cost of Goods Sold", "expense", "debit", "expense"};
inline constexpr DefaultAccount kInventoryAdjustmentExpenseAccount{"5105", "Inventory Adjustment Expense", "expense", "debit", "expense"};
inline constexpr DefaultAccount kPayrollExpenseAccount{"6100", "Payroll Expense", "expense", "debit", "expense"};
inline constexpr DefaultAccount kEmployerPayrollTaxExpenseAccount{"6110", "Employer Payroll Tax Expense", "expense", "debit", "expense"};
inline constexpr DefaultAccount kDepreciationExpenseAccount{"6200", "Depreciation Expense", "expense", "debit", "expense"};
inline constexpr DefaultAccount kLossOnAssetDisposalAccount{"6255", "Loss on Asset Disposal", "expense", "debit", "expense"};

// ---- Reading -------------------------------------------------------------------------

// The account of the book with exactly this id, with statement_line_count,
// unmatched_statement_line_count and, for a statement account, current_balance.
// 404 "ACCOUNT_NOT_FOUND" "account not found".
nlohmann::json get_account(db::Connection& conn, std::string_view book_id, std::string_view account_id);
// The same without current_balance, for checks of the account's own fields (status, type,
// roles): posting paths call it for every line, and the balance reads all of the account's
// ledger lines.
nlohmann::json get_account_fields(db::Connection& conn, std::string_view book_id, std::string_view account_id);
// The account's own columns only, without the statement line counts: the statement-line
// paths check the account of every line they write, and the counts read all its lines.
nlohmann::json get_account_columns(db::Connection& conn, std::string_view book_id, std::string_view account_id);

// Sets current_balance (posted and reversed lines, debit minus credit, at the finest scale
// of the book's policy versions, half away from zero) on every object with a string id, with one read of the
// book's lines. A stored amount that is no decimal: "invalid decimal" at
// "debit_functional" / "credit_functional".
void attach_account_current_balances(db::Connection& conn, std::string_view book_id,
                                     std::vector<nlohmann::json>& accounts);
void attach_account_current_balances(db::Connection& conn, std::string_view book_id,
                                     std::vector<AccountRecord>& accounts);

// ---- Resolution for postings ---------------------------------------------------------

// The id of the book's account with this code, ASCII case ignored, any status.
std::optional<std::string> find_account_id_by_code(db::Connection& conn, std::string_view book_id,
                                                   std::string_view code);

// The account whose id equals the reference exactly, else whose code, else whose name
// equals it ignoring ASCII case, without current_balance; none when nothing matches. Two
// accounts of that name: 409 "ACCOUNT_REFERENCE_AMBIGUOUS".
std::optional<nlohmann::json> find_account_by_reference(db::Connection& conn, std::string_view book_id,
                                                        std::string_view reference);

// The account that stands for a built-in default: the book's default control account of
// the kind the code and name imply, else the account with the code, else an active
// account of the same name key, type and normal balance, else a new account (audited
// "account"/"create" with the headers' request context). Returns its Account JSON without
// current_balance: postings resolve their defaults on every document, and the balance
// reads the account's whole ledger.
nlohmann::json create_default_account(db::Connection& conn, std::string_view book_id,
                                      const DefaultAccount& default_account, const HeaderList& headers);

// The id of the active account of default_account.type that `reference` names, or of the
// built-in default when there is no reference. 400 "ACCOUNT_NOT_FOUND", "ACCOUNT_INACTIVE",
// "ACCOUNT_TYPE_MISMATCH" at `field` ("{field} must reference ...").
std::string resolve_typed_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                  const std::optional<std::string>& reference, std::string_view field,
                                  const DefaultAccount& default_account);

// As resolve_typed_account without a default: no reference gives none.
std::optional<std::string> resolve_optional_typed_account_reference(db::Connection& conn, std::string_view book_id,
                                                                    const std::optional<std::string>& reference,
                                                                    std::string_view field, std::string_view type);

// The id of an active cash or bank asset account: the referenced one, or "1000" "Operating
// Cash" when there is no reference or it names nothing. 400 "BANK_ACCOUNT_REQUIRED",
// "ACCOUNT_INACTIVE", both at "account_id".
std::string resolve_cash_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                 const std::optional<std::string>& reference);

// ---- Writes of the account routes ----------------------------------------------------
// Each runs after the caller's book and scope checks, inside its write transaction.

// Creates one account from an AccountCreateRequest payload (code given or drawn from the
// "ACC" sequence, unique name key, roles and default flag resolved) and audits it.
// Returns the created-account object (fourteen keys, no counts, no balance).
nlohmann::json create_account_from_payload(db::Connection& conn, std::string_view book_id,
                                           const HeaderList& headers, const nlohmann::json& payload);

// Changes name, report category, roles and default flag from an AccountPatchRequest
// payload and audits it; a payload holding `status` is 400 "ACCOUNT_STATUS_ACTION_REQUIRED".
// Returns the account read back with get_account.
nlohmann::json patch_account_metadata(db::Connection& conn, std::string_view book_id, std::string_view account_id,
                                      const HeaderList& headers, const nlohmann::json& payload);

// Sets status "active" or "inactive" whatever it was, and audits it as
// "reactivate"/"deactivate". Returns the account read back with get_account.
nlohmann::json set_account_status(db::Connection& conn, std::string_view book_id, std::string_view account_id,
                                  const HeaderList& headers, bool active);

}  // namespace corvane
