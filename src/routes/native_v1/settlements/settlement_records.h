#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

// A processor settlement as it is shown: its settlements row completed from its posted
// entry (numbers, dates, references, rate), its accounts (code, name, label) and the
// statement lines matched to the entry. Reads only.

namespace corvane {

// The detail form of one settlement of the book; 404 "SETTLEMENT_NOT_FOUND" also for a row
// whose entry is missing or is no settlement entry.
nlohmann::json get_settlement_from_conn(db::Connection& conn, std::string_view book_id,
                                        std::string_view settlement_id);

// Whether the account's statement kind is "bank_asset".
bool is_bank_asset_statement_account(const nlohmann::json& account);

// The account a reference (id, code or name) names, active and of statement kind
// "bank_asset"; else 400 "ACCOUNT_NOT_FOUND", "ACCOUNT_INACTIVE" or
// "STATEMENT_ACCOUNT_REQUIRED" at `field`.
nlohmann::json resolve_bank_deposit_bank_account_reference(db::Connection& conn, std::string_view book_id,
                                                           std::string_view reference, std::string_view field);

// A list's `account_id` scope: none when absent or blank; else the trimmed id of a
// "bank_asset" statement account of the book, or 400 "account_id must reference a bank
// statement account" at "account_id" (whatever the look-up's own error).
std::optional<std::string> bank_statement_account_query_filter(db::Connection& conn, std::string_view book_id,
                                                               const std::optional<std::string>& account_id);

}  // namespace corvane
