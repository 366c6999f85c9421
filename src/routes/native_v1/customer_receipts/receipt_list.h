#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/lists/list_query.h"

// The receipt list: every receipt of the book, filtered by the receipt's own filter
// language, then searched, sorted and paged by the list layer, default oldest first.

namespace corvane {

// A page of the book's receipts, paged in SQL with only the page enriched wherever that
// answers as the whole list would, else from every receipt of the book.
nlohmann::json list_receipt_page(db::Connection& conn, std::string_view book_id, const CursorPageQuery& query);

}  // namespace corvane
