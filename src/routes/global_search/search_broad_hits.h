#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "routes/global_search/search_hydration.h"

// The ranked hits of a search whose match expression finds many rows, in the order of the
// plain ranked statement, without reading every matching row's index row.

namespace corvane {

// A group of equally relevant matches up to this size has its rows read one by one; a
// larger one is looked for along the book's rows in recency order.
inline constexpr std::size_t kSearchRowsReadOneByOne = 4096;

// The hits of the match expression among the workspace rows and the book's rows, best first,
// at most the fetch limit of `limit`, on the caller's read transaction. Throws db::DbError.
std::vector<GlobalSearchHit> query_broad_search_hits(db::Connection& conn, const std::string& text,
                                                     const std::string& match, const std::string& book_id,
                                                     std::uint64_t limit,
                                                     std::size_t read_one_by_one = kSearchRowsReadOneByOne);

}  // namespace corvane
