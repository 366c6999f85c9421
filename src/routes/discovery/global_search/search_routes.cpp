/*
 * Answers a search over the full-text index and rebuilds that index on an administrator's request.
 * A search trims its text, settles its limit and optional book, turns the text into a match
 * expression, collects ranked pairs of type and id, then hydrates them one by one until enough
 * rows are gathered. The rebuild is one idempotent write that reads the status before and after
 * and audits both readings. Database errors caught here are rethrown as internal API errors that
 * name the failed step.
 */
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/discovery/global_search/search_hydration.h"
#include "routes/discovery/global_search/search_match_query.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/search_index.h"
#include "state/timestamps.h"
#include "text/ascii.h"

namespace corvane {

namespace {

using nlohmann::json;

// The not-found error is raised after the try block, so a missing book and a failed lookup stay
// distinct: the first is BOOK_NOT_FOUND, the second an internal error carrying the database's
// message.
void ensure_search_book_exists(db::Connection& conn, const std::string& book_id) {
    bool found = false;
    try {
        auto select = conn.prepare("SELECT 1 FROM books WHERE id = ?1 LIMIT 1");
        select.bind(1, book_id);
        found = select.step();
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to validate search book: ") + e.what());
    }
    if (!found) throw ApiError::not_found("BOOK_NOT_FOUND", "book not found for search scope");
}

// Whether the match expression finds more than one index row, whatever its scope.
bool matches_several_rows(db::Connection& conn, const std::string& match) {
    try {
        // The inner LIMIT 2 stops the scan at the second match, so the count is 0, 1 or 2 however
        // common the term is: 5000 matching rows count as 2 and give true, a single row gives
        // false.
        auto probe = conn.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM global_search_index_fts "
                                  "WHERE global_search_index_fts MATCH ?1 LIMIT 2)");
        probe.bind(1, match);
        return probe.step() && probe.column_int64(0) > 1;
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to query search index: ") + e.what());
    }
}

// Ranked hits of the index: exact title, then titles beginning with the text, book rows
// before workspace rows, then relevance (a title match weighs ten keyword matches), the
// most recent, and the row id. Relevance reads every row of each term to weigh it (a
// common term's hundreds of thousands), and orders nothing when one row matches: it is
// left out then.
std::vector<GlobalSearchHit> query_global_search_hits(db::Connection& conn, const std::string& text,
                                                      const std::string& match, const std::optional<std::string>& book_id,
                                                      std::uint64_t limit) {
    // The probe ignores scope, so it can be true when just one row is in scope; that costs a bm25
    // pass but cannot change the order.
    const bool ranked = matches_several_rows(conn, match);
    // The plain question marks are numbered by position, so the binds below must follow the text:
    // match, book id if given, lowered title, title pattern, limit. The bm25 term sorts ascending
    // because FTS5 gives better matches smaller values.
    const std::string sql =
        std::string("SELECT idx.entity_type, idx.entity_id FROM global_search_index_fts "
                    "JOIN global_search_index AS idx ON idx.rowid = global_search_index_fts.rowid "
                    "WHERE global_search_index_fts MATCH ?") +
        (book_id ? " AND (idx.scope_type = 'workspace' OR idx.book_id = ?)" : " AND idx.scope_type = 'workspace'") +
        " ORDER BY CASE WHEN LOWER(idx.title) = ? THEN 0 WHEN LOWER(idx.title) LIKE ? ESCAPE '\\' THEN 1 ELSE 2 END, "
        "CASE WHEN idx.scope_type = 'book' THEN 0 ELSE 1 END, " +
        (ranked ? "bm25(global_search_index_fts, 10.0, 1.0), " : "") +
        "COALESCE(idx.sort_timestamp, idx.updated_at) DESC, idx.id LIMIT ?";
    std::optional<db::Statement> select;
    try {
        select.emplace(conn, sql);
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to prepare search query: ") + e.what());
    }
    // SQLite's built-in LOWER folds ASCII letters only, so the text is folded the same way; a
    // wider folding would make titles with other letters miss the exact and prefix tests.
    const std::string lowered = ascii_lower(text);
    try {
        // Counts the placeholders actually present: the limit is parameter 5 with a book and 4
        // without one.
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
            // Hydration needs both values, so a null in either ends the search with the decode
            // error below instead of skipping the row.
            if (!type || !id) throw db::DbError(0, "search hit column is not text");
            hits.push_back({std::string(*type), std::string(*id)});
        }
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to decode search hit: ") + e.what());
    }
    return hits;
}

json search_index_status_json(const SearchIndexStatus& status) {
    return {{"document_count", status.document_count},
            {"last_rebuilt_at", status.last_rebuilt_at ? json(*status.last_rebuilt_at) : json(nullptr)},
            {"provider", status.provider}};
}

}  // namespace

// GET /api/search
HttpResponse api_search(Request& req) {
    const QueryFields fields(req.query, {"q", "book_id", "limit"});
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);

    const std::string text(trim_white_space(fields.text("q").value_or("")));
    const std::uint64_t limit = effective_search_limit(fields.unsigned_integer("limit"));
    std::optional<std::string> book_id(trim_white_space(fields.text("book_id").value_or("")));
    if (book_id->empty()) book_id.reset();
    // Runs even for blank text, so an unknown book is reported as not found and not as an empty
    // list.
    if (book_id) ensure_search_book_exists(*conn, *book_id);

    json items = json::array();
    // Blank text skips the index and answers 200 with no items; text that is not blank but gives
    // no match expression is refused as an error in q.
    if (!text.empty()) {
        const std::optional<std::string> match = build_global_search_match_query(text);
        if (!match) throw validation_failed("search query must include letters or numbers", "q");
        for (const GlobalSearchHit& hit : query_global_search_hits(*conn, text, *match, book_id, limit)) {
            // A hit that hydrates to nothing is dropped and the next one takes its place, which
            // keeps the ranked order; the size check then holds the answer to the limit.
            if (std::optional<json> row = hydrate_global_search_result(*conn, hit)) items.push_back(std::move(*row));
            if (items.size() >= limit) break;
        }
    }
    return json_body_response(200, json{{"items", std::move(items)},
                                        {"query", text},
                                        {"scope", {{"book_id", book_id ? json(*book_id) : json(nullptr)},
                                                   {"workspace", true}}}});
}

// POST /api/admin/search-index:rebuild
HttpResponse rebuild_search_index(Request& req) {
    return idempotent_json_write(req, "POST /api/admin/search-index:rebuild", Scope::admin, [&](Tx& tx) {
        tx.ensure_caller();
        SearchIndexStatus before;
        try {
            // Must be read before the rebuild, or the audit would record the new state twice.
            before = load_search_index_status(tx);
        } catch (const db::DbError& e) {
            throw ApiError::internal(std::string("failed to read search index status: ") + e.what());
        }
        std::string rebuilt_at;
        try {
            rebuilt_at = now_rfc3339();
        } catch (const ClockError& e) {
            throw ApiError::internal(std::string("failed to resolve time: ") + e.what());
        }
        std::uint64_t document_count = 0;
        try {
            document_count = rebuild_global_search_index(tx, rebuilt_at);
        } catch (const db::DbError& e) {
            throw ApiError::internal(std::string("failed to rebuild search index: ") + e.what());
        }
        SearchIndexStatus after;
        try {
            after = load_search_index_status(tx);
        } catch (const db::DbError& e) {
            throw ApiError::internal(std::string("failed to read rebuilt search index status: ") + e.what());
        }
        write_audit(tx, std::nullopt, "search_index", "global", "rebuild", tx.headers(),
                    search_index_status_json(before), search_index_status_json(after));
        json index = search_index_status_json(after);
        // The answer takes the count returned by the rebuild itself over the one in the status;
        // indexed_resources is added here and so is absent from the audited JSON.
        index["document_count"] = document_count;
        index["indexed_resources"] = after.indexed_resources;
        return Ok(json{{"ok", true}, {"rebuilt_at", rebuilt_at}, {"search_index", std::move(index)}});
    });
}

}  // namespace corvane
