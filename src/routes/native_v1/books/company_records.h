#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The company record and its JSON: the sixteen keys, profile texts as stored, and the
// number of books that name the company, counted on every read.

namespace corvane {

// One row holding every companies column by name plus an integer book_count.
nlohmann::json company_to_json(const db::Statement& row);

// The company with exactly this id, with its book count. 404 "COMPANY_NOT_FOUND",
// "company not found"; a database failure is the internal "database error: ...".
nlohmann::json fetch_company(db::Connection& conn, std::string_view company_id);

// The company_id of a payload names a company (an archived one too). Else 400
// "COMPANY_NOT_FOUND" with one detail at "company_id".
void ensure_company_exists(db::Connection& conn, std::string_view company_id);

// Every company with its book count, oldest first.
std::vector<nlohmann::json> load_companies(db::Connection& conn);

}  // namespace corvane
