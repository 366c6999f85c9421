#include "routes/native_v1/fiscal_periods/posting_period_lock.h"

#include <sqlite3.h>

#include <optional>
#include <string>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace {

// Both statements walk idx_periods_range (book_id, start_date, end_date): the covering
// lookup descends from the posting date, so the latest-starting period comes first.
constexpr std::string_view kCoveringStatusSql = R"(
    SELECT status FROM periods
    WHERE book_id = ?1 AND start_date <= ?2 AND end_date >= ?2
    ORDER BY start_date DESC
    LIMIT 1)";

constexpr std::string_view kAnyPeriodSql = "SELECT EXISTS (SELECT 1 FROM periods WHERE book_id = ?1)";

// The covering period's status, none when no period covers the date.
std::optional<std::string> covering_period_status(db::Connection& conn, std::string_view book_id,
                                                  std::string_view posting_date) {
    auto& select = conn.cached(kCoveringStatusSql);
    select.bind(1, book_id);
    select.bind(2, posting_date);
    if (!select.step()) return std::nullopt;
    if (select.column_type(0) != SQLITE_TEXT) {
        select.reset();
        throw ApiError::internal("database error: invalid column type at column status");
    }
    std::string status = select.column_text(0);
    select.reset();
    return status;
}

bool book_has_periods(db::Connection& conn, std::string_view book_id) {
    auto& select = conn.cached(kAnyPeriodSql);
    select.bind(1, book_id);
    const bool any = select.step() && select.column_int64(0) != 0;
    select.reset();
    return any;
}

}  // namespace

void ensure_posting_period_open(db::Connection& conn, std::string_view book_id, std::string_view posting_date,
                                bool allow_soft_closed) {
    std::optional<std::string> status;
    try {
        // A covering row proves the book has periods, so the existence probe only runs
        // when nothing covers the date; the refusal order stays "no periods" first.
        status = covering_period_status(conn, book_id, posting_date);
        if (!status && !book_has_periods(conn, book_id))
            throw ApiError::bad_request("PERIOD_NOT_CONFIGURED", "posting is blocked until fiscal periods are configured");
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!status) throw ApiError::bad_request("VALIDATION_FAILED", "posting date is outside all periods");
    if (*status == "closed") throw ApiError::bad_request("PERIOD_CLOSED", "posting is blocked in a closed period");
    if (*status == "soft_closed" && !allow_soft_closed)
        throw ApiError::bad_request("PERIOD_SOFT_CLOSED", "posting is blocked in a soft-closed period");
}

}  // namespace corvane
