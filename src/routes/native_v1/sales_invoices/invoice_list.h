#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/lists/list_query.h"

// The invoice list: every invoice of the book, searched, filtered, sorted and paged by the
// list layer, default oldest first.

namespace corvane {

// A page of the book's invoices, paged in SQL with only the page enriched wherever that
// answers as the whole list would, else from every invoice of the book.
nlohmann::json list_invoice_page(db::Connection& conn, std::string_view book_id, const CursorPageQuery& query);

}  // namespace corvane
