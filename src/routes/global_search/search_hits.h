#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "routes/global_search/search_hydration.h"

// The ranked index query of the search box.

namespace corvane {

// The hits of the match expression among the workspace rows and, with a book, that book's
// rows, best first, at most the fetch limit of `limit`. Throws ApiError (internal).
std::vector<GlobalSearchHit> query_global_search_hits(db::Connection& conn, const std::string& text,
                                                      const std::string& match,
                                                      const std::optional<std::string>& book_id, std::uint64_t limit);

}  // namespace corvane
