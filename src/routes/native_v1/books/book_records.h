#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The book record: its JSON, its codes and the canonical forms of its settings.

namespace corvane {

// One row holding every books column by name: the twenty keys, without applied_presets.
// A NULL company_id reads as the book's own id.
nlohmann::json book_to_json(const db::Statement& row);

// The book with exactly this id, without applied_presets. 404 "BOOK_NOT_FOUND".
nlohmann::json read_book_row_json(db::Connection& conn, std::string_view book_id);
// The same with applied_presets.
nlohmann::json get_book_json(db::Connection& conn, std::string_view book_id);

// Every book, oldest first, with applied_presets.
std::vector<nlohmann::json> load_books(db::Connection& conn);

// Inserts the twenty-column books row from Book JSON; profile keys that are not text are NULL.
void insert_book(db::Connection& conn, const nlohmann::json& book);

// Sets applied_presets on each Book JSON that has an id.
void attach_book_applied_preset_fields(db::Connection& conn, std::vector<nlohmann::json>& books);

// The code a new book gets: the requested one when no book holds it in any ASCII case
// (409 "BOOK_CODE_EXISTS"), else the next BOOK-nnnn after the largest number in use.
std::string resolve_book_code(db::Connection& conn, const std::optional<std::string>& requested);
void ensure_unique_book_code_except(db::Connection& conn, std::string_view code,
                                    const std::optional<std::string>& except_book_id);

// Canonical forms; each refuses anything else with the validation error at its key.
std::string normalize_usage_scenario(std::string_view text);
std::string normalize_book_report_export_language(std::string_view text);
std::string normalize_book_approval_level(std::string_view text);
std::string default_approval_level_for_usage_scenario(std::string_view usage_scenario);
std::string resolve_new_book_approval_level(const std::optional<std::string>& explicit_level,
                                            std::string_view usage_scenario);

}  // namespace corvane

namespace corvane {

// Full Unicode upper-casing, as book codes are stored by the settings change.
std::string uppercase_code(std::string text);

}  // namespace corvane
