#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// Accounting periods as the rest of the service sees them. A Period object has the keys
// book_id, closed_at, closed_by, created_at, end_date, fiscal_year_id, id, period_no,
// start_date, status; last_request_id and last_agent_id are never shown.

namespace corvane {

// One row of "SELECT * FROM periods" as a Period object; a missing column or a value of
// another type is a database error.
nlohmann::json period_to_json(const db::Statement& row);

// The period of the book with that id; else 404 "PERIOD_NOT_FOUND" "period not found".
nlohmann::json get_period(db::Connection& conn, std::string_view book_id, std::string_view period_id);

// "softClose" from open, "close" from open or soft_closed, "reopen" from soft_closed or
// closed; anything else 400 "PERIOD_TRANSITION_INVALID" "cannot {action} period while
// status is {status}".
void ensure_period_transition_allowed(std::string_view status, std::string_view action);

// Periods of the book that ended strictly before `date` and are not closed.
std::int64_t closable_period_count(db::Connection& conn, std::string_view book_id, std::string_view date);

// Every period of the book, by start_date.
std::vector<nlohmann::json> load_book_periods(db::Connection& conn, std::string_view book_id);

}  // namespace corvane
