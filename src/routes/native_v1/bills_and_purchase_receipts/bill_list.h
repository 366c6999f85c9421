#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/lists/list_query.h"

// The bill and purchase receipt lists: every document of the book, searched, filtered,
// sorted and paged by the list layer, default oldest first.

namespace corvane {

// A page of the book's bills, paged in SQL with only the page enriched wherever that
// answers as the whole list would, else from every bill of the book.
nlohmann::json list_bill_page(db::Connection& conn, std::string_view book_id, const CursorPageQuery& query);

// The same for the book's purchase receipts.
nlohmann::json list_purchase_receipt_page(db::Connection& conn, std::string_view book_id,
                                          const CursorPageQuery& query);

}  // namespace corvane
