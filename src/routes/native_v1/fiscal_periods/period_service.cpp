/*
 * Reads periods from the database as JSON and holds the rule for which status changes are allowed.
 * Single reads and lists both go through period_to_json, so a period has the same shape
 * everywhere. The transition rule works on plain words and touches no row; the caller reads the
 * status first and does the update afterwards.
 */
#include "routes/native_v1/fiscal_periods/period_service.h"

#include <string>

#include "error/api_error.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

// The queries select every column, but only the keys set here leave the service; last_request_id
// and last_agent_id, for example, stay internal. Only closed_at and closed_by may be null.
nlohmann::json period_to_json(const db::Statement& row) {
    const std::int64_t period_no = integer_column(row, "period_no");
    nlohmann::json period = nlohmann::json::object();
    period["book_id"] = text_column(row, "book_id");
    period["closed_at"] = nullable_text_column(row, "closed_at");
    period["closed_by"] = nullable_text_column(row, "closed_by");
    period["created_at"] = text_column(row, "created_at");
    period["end_date"] = text_column(row, "end_date");
    period["fiscal_year_id"] = text_column(row, "fiscal_year_id");
    period["id"] = text_column(row, "id");
    period["period_no"] = period_no;
    period["start_date"] = text_column(row, "start_date");
    period["status"] = text_column(row, "status");
    return period;
}

nlohmann::json get_period(db::Connection& conn, std::string_view book_id, std::string_view period_id) {
    try {
        auto& select = conn.cached("SELECT * FROM periods WHERE id = ?1 AND book_id = ?2");
        select.bind(1, period_id);
        select.bind(2, book_id);
        if (!select.step()) throw ApiError::not_found("PERIOD_NOT_FOUND", "period not found");
        // Columns are read from the statement's current row, so the JSON must be complete before
        // the reset. The reset then ends the read, leaving the cached statement ready for its next
        // use.
        nlohmann::json period = period_to_json(select);
        select.reset();
        return period;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// From "open" a period can go to softClose or close, from "soft_closed" to close or reopen, and
// from "closed" only to reopen. Repeating an action is refused, as is any unknown status or word.
void ensure_period_transition_allowed(std::string_view status, std::string_view action) {
    const bool allowed = (action == "softClose" && status == "open") ||
                         (action == "close" && (status == "open" || status == "soft_closed")) ||
                         (action == "reopen" && (status == "soft_closed" || status == "closed"));
    if (!allowed)
        throw ApiError::bad_request("PERIOD_TRANSITION_INVALID", "cannot " + std::string(action) +
                                                                     " period while status is " + std::string(status));
}

// The comparison is strict: a period ending 2024-01-31 counts for the date 2024-02-01 but not for
// 2024-01-31. Soft-closed periods count as well, since they can still be closed.
std::int64_t closable_period_count(db::Connection& conn, std::string_view book_id, std::string_view date) {
    return count_cached(conn, "SELECT COUNT(*) FROM periods WHERE book_id = ?1 AND end_date < ?2 AND status != 'closed'",
                        book_id, date);
}

// A book without periods, or an id that matches no book, gives an empty list and no error, so
// callers that need a 404 must check the book themselves.
std::vector<nlohmann::json> load_book_periods(db::Connection& conn, std::string_view book_id) {
    return read_json_rows(conn, "SELECT * FROM periods WHERE book_id = ?1 ORDER BY start_date ASC", period_to_json,
                          book_id);
}

}  // namespace corvane
