/*
 * Walks a book's open approval requests and closes those whose action the given level approves
 * automatically, leaving an event behind for each. The candidates are read in full, one timestamp
 * is taken for the run, and then each match gets a status update followed by its event insert. The
 * choice rests on approval_level_allows_auto. Nothing here commits, so an error thrown halfway
 * relies on the caller's transaction to undo the requests already handled.
 */
#include "routes/native_v1/book_policies/approval_levels.h"

#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "state/timestamps.h"

namespace corvane {

// The level comes from the argument and is not read from the book's row, so the result follows
// what the caller passes.
std::int64_t expire_obsolete_approval_requests_for_book_in_db(db::Connection& conn, std::string_view book_id,
                                                              std::string_view approval_level) {
    const std::string book(book_id);
    // Collected in full first, so the updates below never run under an open read.
    std::vector<std::pair<std::string, std::string>> open_requests;
    db::Statement select;
    try {
        select = conn.prepare(
            "SELECT id, action FROM approval_requests WHERE book_id = ?1 AND status IN ('pending', 'approved')");
    } catch (const db::DbError&) {
        throw ApiError::internal("failed to query approval requests for book " + book);
    }
    try {
        select.bind(1, book_id);
    } catch (const db::DbError&) {
        throw ApiError::internal("failed to scan approval requests for book " + book);
    }
    try {
        while (select.step()) open_requests.emplace_back(select.column_text(0), select.column_text(1));
    } catch (const db::DbError&) {
        throw ApiError::internal("failed to collect approval requests for book " + book);
    }
    select = db::Statement();

    // Taken once, so every event of this run carries the same event_at. It is taken even when no
    // request is open, so a clock failure throws in that case too.
    std::string now;
    try {
        now = now_rfc3339();
    } catch (const ClockError&) {
        throw ApiError::internal("failed to timestamp obsolete approval cleanup");
    }

    std::int64_t expired = 0;
    for (const auto& [id, action] : open_requests) {
        // With "standard", a pending entry.post is expired while a pending period.close stays
        // open; with "strict" every request is skipped.
        if (!approval_level_allows_auto(approval_level, action)) continue;
        try {
            // The status is tested again in the update, so a request that has left the two open
            // states is not overwritten.
            auto& update = conn.cached(R"(
                UPDATE approval_requests SET status = 'expired'
                WHERE id = ?1 AND book_id = ?2 AND status IN ('pending', 'approved'))");
            update.bind_all(id, book_id);
            update.run();
        } catch (const db::DbError&) {
            throw ApiError::internal("failed to expire obsolete approval " + id);
        }
        // Zero means the update matched no row, so the request gets no event and is not counted.
        // This has to be read before the insert below, which sets the change count anew.
        if (conn.changes() == 0) continue;
        std::string details;
        try {
            details = write_json_text(nlohmann::json{{"action", action},
                                                     {"approval_level", std::string(approval_level)},
                                                     {"book_id", book},
                                                     {"reason", "approval no longer required under current approval_level"}});
        } catch (const JsonWriteError&) {
            throw ApiError::internal("failed to encode obsolete approval event payload");
        }
        try {
            auto& insert = conn.cached(R"(
                INSERT INTO approval_events (id, approval_id, event_type, actor_principal_id, actor_agent_id, event_at,
                                             details_json)
                VALUES (?1, ?2, 'expired', 'system', 'approval-normalizer', ?3, ?4))");
            insert.bind_all(crypto::uuid_v4(), id, now, details);
            insert.run();
        } catch (const db::DbError&) {
            throw ApiError::internal("failed to append obsolete approval event for " + id);
        }
        ++expired;
    }
    return expired;
}

}  // namespace corvane
