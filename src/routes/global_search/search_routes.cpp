/*
 * Answers the search query and rebuilds the index behind it. A search checks the read scope before
 * it looks at the book or the text, turns the text into a match expression, and hydrates the hits
 * one by one until the limit is reached. A rebuild runs as an idempotent write under the admin
 * scope, with every database step on the same transaction object. It reads the index status on
 * both sides of the rebuild, so that the audit entry can hold the two states.
 */
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/global_search/search_hits.h"
#include "routes/global_search/search_hydration.h"
#include "routes/global_search/search_match_query.h"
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

// Gives an unknown book its own not-found answer, where the search itself would just find nothing.
// A database failure is reported as an internal error, so it can't pass for a missing book.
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
    // A missing book_id and a blank one mean the same: both end as no value, which skips the book
    // check and is answered as a null book_id.
    std::optional<std::string> book_id(trim_white_space(fields.text("book_id").value_or("")));
    if (book_id->empty()) book_id.reset();
    if (book_id) ensure_search_book_exists(*conn, *book_id);

    json items = json::array();
    // Blank text is no error: it answers 200 with an empty list. Text that yields no match
    // expression is refused instead.
    if (!text.empty()) {
        const std::optional<std::string> match = build_global_search_match_query(text);
        if (!match) throw validation_failed("search query must include letters or numbers", "q");
        for (const GlobalSearchHit& hit : query_global_search_hits(*conn, text, *match, book_id, limit)) {
            // A hit that hydrates to nothing is skipped and doesn't count towards the limit.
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
        // Must be read before the rebuild, which changes what the status reports.
        SearchIndexStatus before;
        try {
            before = load_search_index_status(tx);
        } catch (const db::DbError& e) {
            throw ApiError::internal(std::string("failed to read search index status: ") + e.what());
        }
        // Taken once, so the time handed to the rebuild and the time in the answer are the same.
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
        // The answer starts from the audited status, but takes its count from the rebuild's own
        // result and adds indexed_resources, which the audit entry doesn't carry.
        json index = search_index_status_json(after);
        index["document_count"] = document_count;
        index["indexed_resources"] = after.indexed_resources;
        return Ok(json{{"ok", true}, {"rebuilt_at", rebuilt_at}, {"search_index", std::move(index)}});
    });
}

}  // namespace corvane
