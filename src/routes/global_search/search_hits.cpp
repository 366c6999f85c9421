#include "routes/global_search/search_hits.h"

#include "error/api_error.h"
#include "routes/global_search/search_broad_hits.h"
#include "routes/global_search/search_match_query.h"
#include "text/ascii.h"

namespace corvane {

namespace {

// A match expression finding more rows than this, in a book, takes the broad path.
constexpr int64_t kBroadSearchMatches = 512;

// How many index rows the match expression finds, whatever their scope, counted up to `most`.
int64_t count_matches(db::Connection& conn, const std::string& match, int64_t most) {
    try {
        auto probe = conn.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM global_search_index_fts "
                                  "WHERE global_search_index_fts MATCH ?1 LIMIT ?2)");
        probe.bind(1, match);
        probe.bind(2, most);
        return probe.step() ? probe.column_int64(0) : 0;
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to query search index: ") + e.what());
    }
}

}  // namespace

// Ranked hits of the index: exact title, then titles beginning with the text, book rows
// before workspace rows, then relevance (a title match weighs ten keyword matches), the
// most recent, and the row id. Relevance reads every row of each term to weigh it (a
// common term's hundreds of thousands), and orders nothing when one row matches: it is
// left out then. LIKE already ignores ASCII case, as LOWER only folds ASCII, so the title
// is lower-cased (a copy per row) only for the few rows that begin with the text. A broad
// search in a book, which would read tens of thousands of index rows here, takes its own path
// to the same hits. All statements read one snapshot.
std::vector<GlobalSearchHit> query_global_search_hits(db::Connection& conn, const std::string& text,
                                                      const std::string& match, const std::optional<std::string>& book_id,
                                                      std::uint64_t limit) {
    std::optional<db::Transaction> snapshot;
    try {
        if (!conn.in_transaction()) snapshot.emplace(conn, db::Transaction::Mode::Deferred);
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to query search index: ") + e.what());
    }
    const int64_t matches = count_matches(conn, match, kBroadSearchMatches + 1);
    if (book_id && matches > kBroadSearchMatches) {
        try {
            return query_broad_search_hits(conn, text, match, *book_id, limit);
        } catch (const db::DbError& e) {
            throw ApiError::internal(std::string("failed to decode search hit: ") + e.what());
        }
    }
    const bool ranked = matches > 1;
    // Parameters: the match, the book when there is one, the exact title, the title pattern, the fetch limit.
    const std::string exact = book_id ? "?3" : "?2";
    const std::string pattern = book_id ? "?4" : "?3";
    const std::string sql =
        std::string("SELECT idx.entity_type, idx.entity_id FROM global_search_index_fts "
                    "JOIN global_search_index AS idx ON idx.rowid = global_search_index_fts.rowid "
                    "WHERE global_search_index_fts MATCH ?1") +
        (book_id ? " AND (idx.scope_type = 'workspace' OR idx.book_id = ?2)" : " AND idx.scope_type = 'workspace'") +
        " ORDER BY CASE WHEN idx.title LIKE " + pattern + " ESCAPE '\\' THEN CASE WHEN LOWER(idx.title) = " + exact +
        " THEN 0 ELSE 1 END ELSE 2 END, CASE WHEN idx.scope_type = 'book' THEN 0 ELSE 1 END, " +
        (ranked ? "bm25(global_search_index_fts, 10.0, 1.0), " : "") +
        "COALESCE(idx.sort_timestamp, idx.updated_at) DESC, idx.id LIMIT " + (book_id ? "?5" : "?4");
    std::optional<db::Statement> select;
    try {
        select.emplace(conn, sql);
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to prepare search query: ") + e.what());
    }
    const std::string lowered = ascii_lower(text);
    try {
        int parameter = 0;
        select->bind(++parameter, match);
        if (book_id) select->bind(++parameter, *book_id);
        select->bind(++parameter, lowered);
        select->bind(++parameter, search_title_prefix_pattern(lowered));
        select->bind(++parameter, static_cast<int64_t>(search_fetch_limit(limit)));
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to query search index: ") + e.what());
    }
    std::vector<GlobalSearchHit> hits;
    try {
        while (select->step()) {
            const std::optional<std::string_view> type = select->column_text_view(0);
            const std::optional<std::string_view> id = select->column_text_view(1);
            if (!type || !id) throw db::DbError(0, "search hit column is not text");
            hits.push_back({std::string(*type), std::string(*id)});
        }
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to decode search hit: ") + e.what());
    }
    return hits;
}

}  // namespace corvane
