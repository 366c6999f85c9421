#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/lists/list_query.h"

// The payment list: every payment of the book, searched, filtered, sorted and paged by the
// list layer, default oldest first.

namespace corvane {

// A page of the book's payments, paged in SQL with only the page's payments completed
// wherever that answers as the whole list would, else from every payment of the book.
nlohmann::json list_payment_page(db::Connection& conn, std::string_view book_id, const CursorPageQuery& query);

}  // namespace corvane
