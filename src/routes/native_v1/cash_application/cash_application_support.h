#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/book_policies/effective_policy.h"

// What receipts and payments share as cash documents: their status from their amounts,
// the net each has applied per counter-document, the sum of an allocation list, and the
// fallbacks of a replacement for accounts the request leaves out.

namespace corvane {

// The places a cash document's amounts keep under the policy in effect: the book's scale
// in its functional currency, at least cents in any other.
std::uint32_t cash_money_places(const PolicyInfo& policy, std::string_view currency);

// An explicit non-blank status (trimmed, lower-cased) must be "void", "partial",
// "applied" or "unapplied" (400 "invalid status" at field_path); without one: "applied"
// when nothing is unapplied, "unapplied" when the unapplied amount is at least the total,
// else "partial".
std::string derive_cash_application_status(const Decimal& amount_total, const Decimal& unapplied_amount,
                                           const std::optional<std::string>& explicit_status,
                                           std::string_view field_path);

// Counter-document id -> the sum of the owner's signed amount_applied rows, ascending by
// id, leaving out sums that round to zero. The names are fixed texts of the caller's
// side, never request input. An unreadable amount: "invalid decimal" at "amount_applied".
std::map<std::string, Decimal> load_net_application_amounts(db::Connection& conn, std::string_view table,
                                                            std::string_view owner_column,
                                                            std::string_view key_column, std::string_view owner_id);

struct Allocation {
    std::string counter_id;
    Decimal amount;
};

// The exact sum of the amounts, zero for none.
Decimal sum_decimal_amounts(const std::vector<Allocation>& allocations);

// The functional debit less credit of the entry's lines on the account, as the journal
// keeps them at the book's scale; no such line: 409 "SOURCE_ENTRY_ACCOUNT_NOT_FOUND".
Decimal load_entry_account_functional_net(db::Connection& conn, std::string_view entry_id,
                                          std::string_view account_id);
// The dimension links of the entry's lines on the account, one per dimension, first line first.
std::vector<nlohmann::json> load_entry_account_dimensions(db::Connection& conn, std::string_view entry_id,
                                                          std::string_view account_id);

// 409 "{WORD}_{ACTION}_NOT_ALLOWED" "{word} is linked to an active recognition schedule and
// cannot be {done}; reverse or cancel recognition schedule {schedule} first" while a
// schedule that is not cancelled has the cash document as its source. `action`: "apply",
// "unapply", "cancel", "reopen" or "replace".
void ensure_cash_document_action_allowed(db::Connection& conn, std::string_view book_id, std::string_view word,
                                         std::string_view document_id, std::string_view action);

// 409 `code` `message` unless the document's unapplied amount equals its total, both as
// stored at the document's places: cancelling and replacing need every application taken back first.
void ensure_cash_document_fully_unapplied(const nlohmann::json& document, std::string_view word,
                                          std::string_view code, std::string_view message);

// The row of a reopened cash document: carried by `entry_id`, its whole amount unapplied
// (its total as stored).
void reopen_cash_document_row(db::Connection& conn, std::string_view table, std::string_view book_id,
                              const nlohmann::json& document, std::string_view entry_id);

// A replacement's account references: the request's value when given, else the current
// document's member (deposit_account trimmed and only when not blank; the control and
// unapplied ids unchanged).
std::optional<std::string> replace_fallback_deposit_account(const std::optional<std::string>& requested,
                                                            const nlohmann::json& document);
std::optional<std::string> replace_fallback_ar_account(const std::optional<std::string>& requested,
                                                       const nlohmann::json& document);
std::optional<std::string> replace_fallback_unapplied_account(const std::optional<std::string>& requested,
                                                              const nlohmann::json& document);

}  // namespace corvane
