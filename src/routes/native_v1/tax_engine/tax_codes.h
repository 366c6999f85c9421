#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

// A book's tax codes (table tax_codes) as every route and internal reader sees them, the
// resolution of a tax code reference and the activity check of lines that name a code.
// All run on the caller's connection and only read. Database failures are the internal
// "database error: ...".

namespace corvane {

// The tax code JSON of a row holding every tax_codes column (read by column name). A rule
// text that does not parse becomes the default rule object; a parsed rule is used as is.
// A missing column or a NULL in a required one is the internal "database error: ...".
nlohmann::json tax_code_to_json(const db::Statement& row);

// The code of the book with exactly this id, else 404 "TAX_CODE_NOT_FOUND" "tax code not found".
nlohmann::json get_tax_code(db::Connection& conn, std::string_view book_id, std::string_view tax_code_id);

// Every tax code of the book ordered by code (byte order).
nlohmann::json::array_t load_book_tax_codes(db::Connection& conn, std::string_view book_id);

// An item's tax code reference (by id, then code, then name, ASCII case ignored for the
// last two) resolved to an id that is active and usable for `role` ("sales"/"purchase").
// `field` names the item field in messages. No reference: none, without database access.
std::optional<std::string> resolve_optional_item_tax_code_reference(db::Connection& conn, std::string_view book_id,
                                                                    const std::optional<std::string>& reference,
                                                                    std::string_view field, std::string_view role);

// The check of a line that names a tax code: the code must exist in the book (404 even
// with allow_inactive) and, unless allow_inactive, be "active" (400 "TAX_CODE_INACTIVE"
// "tax_code_id must reference an active tax code" at field_path).
void ensure_tax_code_active_with_policy(db::Connection& conn, std::string_view book_id,
                                        std::string_view tax_code_id, std::string_view field_path,
                                        bool allow_inactive);

}  // namespace corvane
