#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.h"

namespace corvane {

// Statement lines of the book, on every account, still "unmatched" with a statement_date
// on or before `date`. 500 "database error: ...".
std::int64_t unmatched_bank_line_count(db::Connection& conn, std::string_view book_id, std::string_view date);

}  // namespace corvane
