#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"

// Matching a statement line to the posted entries that explain it, and the small rules of
// statement accounts that every statement-line write shares: the account checks, the
// signed movement, the 14-day match window and the entry ids of a request.

namespace corvane {

inline constexpr std::int64_t kBankLineMatchWindowDays = 14;

// The account of the book, its own columns only; 404 "ACCOUNT_NOT_FOUND".
nlohmann::json statement_account_record(db::Connection& conn, std::string_view book_id, std::string_view account_id);

// The trimmed account_id of a list query, when given and not blank; one that names no
// statement account of the book is 400 "account_id must reference a statement account",
// never a 404.
std::optional<std::string> statement_account_query_filter(db::Connection& conn, std::string_view book_id,
                                                          const std::optional<std::string>& account_id);

// "bank_asset" or "credit_card_liability" and active; else 400 "BANK_ACCOUNT_REQUIRED" or
// "ACCOUNT_INACTIVE" at "account_id".
void ensure_statement_account_record(const nlohmann::json& account);

// Debit minus credit on a bank account, credit minus debit on a card account, exactly (the
// ledger keeps both at the book's scale); any other account: "BANK_ACCOUNT_REQUIRED".
Decimal statement_account_amount_from_source_lines(const nlohmann::json& account, const Decimal& debit,
                                                   const Decimal& credit);

// Whole calendar days between two dates, whichever comes first ("invalid date" at "date").
std::int64_t bank_line_match_day_delta(std::string_view first, std::string_view second);

// More than 14 days apart: 400 "{field} must fall within 14 days of the statement_date for
// automatic matching" at the field.
void ensure_bank_line_match_window(std::string_view statement_date, std::string_view other_date,
                                   std::string_view field);

// The entry_id, then the entry_ids, trimmed, repeats dropped; none: "entry_id or entry_ids
// is required" at "entry_id"; a bad element: "entry_ids must contain non-empty entry ids".
std::vector<std::string> bank_line_match_entry_ids_from_payload(const nlohmann::json& payload);

// Matches the line to the entries (ignored lines refused, every entry checked, the summed
// movement equal to the amount), rewrites its links, audits "match"; the line after.
nlohmann::json match_bank_line_to_entries(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                                          const std::vector<std::string>& entry_ids,
                                          const std::optional<std::string>& note, const HeaderList& headers);

// The non-blank string under `field`, trimmed, else `fallback`; then checked as a date at
// `field` (shape only).
std::string bank_line_date_field(const nlohmann::json& payload, std::string_view field, std::string_view fallback);

}  // namespace corvane
