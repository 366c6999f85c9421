#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/lists/record_list.h"

// The account record: the roles an account may carry, the default-control rule and the
// Account JSON. The role rules run on every create, change and read, so a stored role
// that no longer fits the account's other fields is reported as "none".

namespace corvane {

// The report category, trimmed and ASCII-lower-cased, is exactly one of the cash words
// ("cash", "bank", "cash_equivalent", "cash-equivalent", "cash_equivalents").
bool is_cash_account(std::string_view report_category);
// The same for the credit-card words ("credit_card", "credit-card", "card_liability", ...).
bool is_credit_card_statement_report_category(std::string_view report_category);

// "none", "bank_asset" or "credit_card_liability": the requested kind (aliases accepted),
// else the one the type, normal balance and category imply, then checked against them.
// 400 "VALIDATION_FAILED" / "STATEMENT_ACCOUNT_KIND_INVALID" at "statement_account_kind".
std::string resolve_statement_account_kind(const std::optional<std::string>& requested, std::string_view type,
                                           std::string_view normal_balance, std::string_view report_category);
// The statement kind of an Account object as the rules accept it today; "none" on any
// refusal. Never fails.
std::string account_statement_account_kind(const nlohmann::json& account);
// The kind is "bank_asset" or "credit_card_liability".
bool is_statement_account(const nlohmann::json& account);

// The control kind a code or a name implies ("1100"/"accounts receivable", ...), else "none".
std::string inferred_control_account_kind(std::string_view code, std::string_view name);
// "none", "receivables", "payables", "customer_deposits" or "vendor_advances": the requested
// kind (aliases accepted), else the inferred one, then checked against the statement kind,
// type and normal balance. 400 "VALIDATION_FAILED" / "CONTROL_ACCOUNT_KIND_INVALID" at
// "control_account_kind".
std::string resolve_control_account_kind(const std::optional<std::string>& requested, std::string_view type,
                                         std::string_view normal_balance, std::string_view statement_kind,
                                         std::string_view code, std::string_view name);

// Whether the account is to carry the default flag of its control kind: never for "none",
// always when asked, else exactly when no other account of the kind in the book has it.
bool should_mark_default_control_account(db::Connection& conn, std::string_view book_id,
                                         std::string_view control_kind, bool requested_default,
                                         const std::optional<std::string>& excluded_account_id);
// Makes `account_id` the only default of `control_kind` in the book (no id: the kind is left
// without a default). For "none" it only clears the given account's flag.
void assign_default_control_account(db::Connection& conn, std::string_view book_id, std::string_view control_kind,
                                    const std::optional<std::string>& account_id);

// One account as its Account object shows it.
struct AccountRecord {
    std::string id;
    std::string book_id;
    std::string code;
    std::string name;
    std::string type;
    std::string normal_balance;
    std::string report_category;
    std::string statement_account_kind;
    std::string control_account_kind;
    bool is_default_control_account = false;
    bool is_contra = false;
    std::int64_t statement_line_count = 0;
    std::int64_t unmatched_statement_line_count = 0;
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> current_balance;  // only where an answer shows balances
};

// The members of the Account object, in key order.
std::span<const RecordField<AccountRecord>> account_record_fields();
nlohmann::json account_record_to_json(const AccountRecord& account);

// The Account object of one accounts row (every column by name, optionally with the
// integer columns statement_line_count and unmatched_statement_line_count). Keys in byte
// order; no current_balance. Throws db::DbError when a column cannot be read.
nlohmann::json account_to_json(const db::Statement& row);

// account_to_json for every row of one statement: the columns are found by name once.
class AccountRowReader {
public:
    explicit AccountRowReader(const db::Statement& statement);
    // Fills `account` in place, so a long list moves no strings.
    void read_record(const db::Statement& row, AccountRecord& account) const;
    nlohmann::json read(const db::Statement& row) const;

private:
    int at(size_t slot) const;
    int required(size_t slot) const;
    std::array<int, 16> index_;
};

}  // namespace corvane
