#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The statement line object (BankLine): the line's row with its account's code and name,
// completed with the matched-entry view (matched_entry_id, matched_entry_ids,
// match_count, matched_entries, cross_day_match). Reads only.

namespace corvane {

// An account shown by code and name: "code · name", or the name alone for a blank code.
std::string code_name_label(const std::string& code, const std::string& name);

// The same label in SQL over an accounts row aliased `a`.
inline constexpr std::string_view kAccountLabelSql =
    "CASE WHEN trim(a.code) = '' THEN a.name ELSE a.code || ' \u00b7 ' || a.name END";

// The object of a row holding every bank_statement_lines column plus account_code and
// account_name, with the view fields at their defaults.
nlohmann::json bank_line_to_json(const db::Statement& row);

// One line of the book, view filled; 404 "BANK_LINE_NOT_FOUND"
// "bank statement line not found".
nlohmann::json get_bank_line_from_conn(db::Connection& conn, std::string_view book_id, std::string_view line_id);

// Fills the view of a page of lines built by bank_line_to_json with at most two queries.
void hydrate_bank_line_resolutions_batch(db::Connection& conn, std::string_view book_id,
                                         std::vector<nlohmann::json>& lines);

}  // namespace corvane
