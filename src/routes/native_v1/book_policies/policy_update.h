#pragma once

#include <vector>

#include "db/sqlite.h"
#include "error/api_error.h"

namespace corvane {

// One "BOOK_POLICY_IN_USE" detail per table of the book that already holds accounting
// activity (journal entries, items, documents, runs, bank lines, ...), in a fixed order;
// empty when the book's policy may still be corrected.
std::vector<ErrorDetail> collect_book_policy_update_conflicts(db::Connection& conn, std::string_view book_id);

}  // namespace corvane
