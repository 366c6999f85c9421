#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/refunds/refund_side.h"

// The refund list of either side: every refund of the book, searched, filtered, sorted and
// paged by the list layer, default newest refund date first.

namespace corvane {

// A page of the book's refunds of the side, paged in SQL with only the page's refunds
// completed wherever that answers as the whole list would, else from every refund of the
// book.
nlohmann::json list_refund_page(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                                const CursorPageQuery& query);

}  // namespace corvane
