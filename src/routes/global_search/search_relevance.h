#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sqlite.h"

// The relevance of every row a match expression finds, as the ranked statement's
// bm25(global_search_index_fts, 10.0, 1.0) gives it, for many rows at once.

namespace corvane {

struct SearchRelevance {
    int64_t rowid;
    double relevance;  // lower is more relevant
};

// Every row the match expression finds, by rowid, with its relevance, equal to the double
// that bm25 gives. Throws db::DbError.
std::vector<SearchRelevance> search_relevance(db::Connection& conn, const std::string& match);

}  // namespace corvane
