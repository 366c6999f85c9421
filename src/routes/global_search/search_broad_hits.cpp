#include "routes/global_search/search_broad_hits.h"

#include <algorithm>

#include "routes/global_search/search_match_query.h"
#include "routes/global_search/search_relevance.h"
#include "text/ascii.h"

namespace corvane {

namespace {

using Match = SearchRelevance;

// A matching index row with the keys of the order that do not come from its match.
struct Ranked {
    int64_t rowid;
    int title_rank;
    int scope_rank;
    double relevance;
    std::string recency;
    std::string id;
};

bool ranks_before(const Ranked& a, const Ranked& b) {
    if (a.title_rank != b.title_rank) return a.title_rank < b.title_rank;
    if (a.scope_rank != b.scope_rank) return a.scope_rank < b.scope_rank;
    if (a.relevance != b.relevance) return a.relevance < b.relevance;
    if (a.recency != b.recency) return a.recency > b.recency;
    return a.id < b.id;
}

const Match* find_match(const std::vector<Match>& by_rowid, int64_t rowid) {
    const auto at = std::lower_bound(by_rowid.begin(), by_rowid.end(), rowid,
                                     [](const Match& m, int64_t r) { return m.rowid < r; });
    return at != by_rowid.end() && at->rowid == rowid ? &*at : nullptr;
}

// The smallest text above every text that begins with `prefix`; none when no text is.
std::optional<std::string> prefix_end(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    if (prefix.empty()) return std::nullopt;
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// The matches in scope whose title begins with the text (title rank 0 or 1), best first. A
// title that LIKE finds begins with the lower-cased text once lower-cased (both fold ASCII
// only), so the index of lower-cased titles holds them all; the rank itself is the ranked
// statement's expression.
std::vector<Ranked> title_ranked(db::Connection& conn, const std::string& lowered, const std::string& book_id,
                                 const std::vector<Match>& matches) {
    const std::optional<std::string> end = prefix_end(lowered);
    auto select = conn.prepare(
        std::string("SELECT rowid, CASE WHEN title LIKE ?1 ESCAPE '\\' THEN CASE WHEN LOWER(title) = ?2 THEN 0 ELSE 1 "
                    "END ELSE 2 END, CASE WHEN scope_type = 'book' THEN 0 ELSE 1 END, "
                    "COALESCE(sort_timestamp, updated_at), id FROM global_search_index "
                    "INDEXED BY idx_global_search_index_title "
                    "WHERE (scope_type = 'workspace' OR book_id = ?3) AND lower(title) >= ?2") +
        (end ? " AND lower(title) < ?4" : ""));
    select.bind(1, search_title_prefix_pattern(lowered));
    select.bind(2, lowered);
    select.bind(3, book_id);
    if (end) select.bind(4, *end);
    std::vector<Ranked> ranked;
    while (select.step()) {
        const int title_rank = select.column_int(1);
        const Match* match = title_rank < 2 ? find_match(matches, select.column_int64(0)) : nullptr;
        if (match == nullptr) continue;
        ranked.push_back({match->rowid, title_rank, select.column_int(2), match->relevance, select.column_text(3),
                          select.column_text(4)});
    }
    std::sort(ranked.begin(), ranked.end(), ranks_before);
    return ranked;
}

// The group's rows of the book, best first, each read by its rowid.
std::vector<int64_t> read_book_rows(db::Connection& conn, const std::vector<int64_t>& group,
                                    const std::string& book_id) {
    auto select = conn.prepare("SELECT COALESCE(sort_timestamp, updated_at), id FROM global_search_index "
                               "WHERE rowid = ?1 AND scope_type = 'book' AND book_id = ?2");
    std::vector<Ranked> found;
    for (const int64_t rowid : group) {
        select.reset();
        select.bind(1, rowid);
        select.bind(2, book_id);
        if (select.step()) found.push_back({rowid, 2, 0, 0.0, select.column_text(0), select.column_text(1)});
    }
    std::sort(found.begin(), found.end(), ranks_before);
    std::vector<int64_t> rowids;
    for (const Ranked& row : found) rowids.push_back(row.rowid);
    return rowids;
}

// The first `wanted` of the group's rows of the book, best first, found along the book's rows
// in recency order (an index); none when that takes more than `budget` rows.
std::optional<std::vector<int64_t>> walk_book_rows(db::Connection& conn, const std::vector<int64_t>& group,
                                                   const std::string& book_id, std::size_t wanted,
                                                   std::size_t budget) {
    auto select = conn.prepare("SELECT rowid FROM global_search_index INDEXED BY idx_global_search_index_recency "
                               "WHERE scope_type = 'book' AND book_id = ?1 "
                               "ORDER BY COALESCE(sort_timestamp, updated_at) DESC, id");
    select.bind(1, book_id);
    std::vector<int64_t> found;
    for (std::size_t visited = 0; found.size() < wanted && select.step();) {
        if (++visited > budget) return std::nullopt;
        const int64_t rowid = select.column_int64(0);
        if (std::binary_search(group.begin(), group.end(), rowid)) found.push_back(rowid);
    }
    return found;
}

// The entity of each chosen row, in order.
std::vector<GlobalSearchHit> entities_of(db::Connection& conn, const std::vector<int64_t>& rowids) {
    auto select = conn.prepare("SELECT entity_type, entity_id FROM global_search_index WHERE rowid = ?1");
    std::vector<GlobalSearchHit> hits;
    for (const int64_t rowid : rowids) {
        select.reset();
        select.bind(1, rowid);
        if (!select.step()) continue;
        const std::optional<std::string_view> type = select.column_text_view(0);
        const std::optional<std::string_view> id = select.column_text_view(1);
        if (!type || !id) throw db::DbError(0, "search hit column is not text");
        hits.push_back({std::string(*type), std::string(*id)});
    }
    return hits;
}

}  // namespace

// The order is title rank, scope, relevance, recency, id. The full-text index gives every
// match's relevance without its index row. Titles beginning with the text come from an index
// of lower-cased titles. The book's other matches follow by relevance: a group of equal
// relevance either has its rows read, or, when large, is met along the book's rows in recency
// order until enough are found; the walk stops early, where reading every row of a broad
// search (tens of thousands, each on its own page) would not. Workspace rows, few, come last.
std::vector<GlobalSearchHit> query_broad_search_hits(db::Connection& conn, const std::string& text,
                                                     const std::string& match, const std::string& book_id,
                                                     std::uint64_t limit, std::size_t read_one_by_one) {
    const std::size_t wanted = search_fetch_limit(limit);
    const std::string lowered = ascii_lower(text);
    // Every match and its relevance, by rowid: the full-text index alone, no index row read.
    const std::vector<Match> matches = search_relevance(conn, match);

    const std::vector<Ranked> titled = title_ranked(conn, lowered, book_id, matches);
    std::vector<int64_t> chosen;
    for (const Ranked& row : titled) {
        if (chosen.size() == wanted) break;
        chosen.push_back(row.rowid);
    }
    std::vector<int64_t> titled_rowids;
    for (const Ranked& row : titled) titled_rowids.push_back(row.rowid);
    std::sort(titled_rowids.begin(), titled_rowids.end());
    const auto is_titled = [&](int64_t rowid) {
        return std::binary_search(titled_rowids.begin(), titled_rowids.end(), rowid);
    };

    if (chosen.size() < wanted) {
        std::vector<Match> rest;
        for (const Match& m : matches)
            if (!is_titled(m.rowid)) rest.push_back(m);
        std::stable_sort(rest.begin(), rest.end(),
                         [](const Match& a, const Match& b) { return a.relevance < b.relevance; });
        for (std::size_t start = 0; start < rest.size() && chosen.size() < wanted;) {
            std::size_t end = start + 1;
            while (end < rest.size() && rest[end].relevance == rest[start].relevance) ++end;
            std::vector<int64_t> group;
            for (std::size_t i = start; i < end; ++i) group.push_back(rest[i].rowid);
            std::sort(group.begin(), group.end());
            const std::size_t missing = wanted - chosen.size();
            std::optional<std::vector<int64_t>> found;
            if (group.size() > read_one_by_one) found = walk_book_rows(conn, group, book_id, missing, 8 * group.size());
            if (!found) found = read_book_rows(conn, group, book_id);
            for (std::size_t i = 0; i < found->size() && chosen.size() < wanted; ++i) chosen.push_back((*found)[i]);
            start = end;
        }
    }

    if (chosen.size() < wanted) {
        auto select = conn.prepare("SELECT rowid, COALESCE(sort_timestamp, updated_at), id FROM global_search_index "
                                   "WHERE scope_type = 'workspace'");
        std::vector<Ranked> workspace;
        while (select.step()) {
            const int64_t rowid = select.column_int64(0);
            const Match* m = find_match(matches, rowid);
            if (m == nullptr || is_titled(rowid)) continue;
            workspace.push_back({rowid, 2, 1, m->relevance, select.column_text(1), select.column_text(2)});
        }
        std::sort(workspace.begin(), workspace.end(), ranks_before);
        for (std::size_t i = 0; i < workspace.size() && chosen.size() < wanted; ++i) chosen.push_back(workspace[i].rowid);
    }
    return entities_of(conn, chosen);
}

}  // namespace corvane
