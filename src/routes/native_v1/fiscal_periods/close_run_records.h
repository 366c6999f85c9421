#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// Close runs: the permanent record of each period close. A CloseRun object has the keys
// book_id, checklist, created_at, id, period_id, reason, signed_off_at, signed_off_by,
// status; only the close action writes rows.

namespace corvane {

// One row of "SELECT * FROM close_runs". A checklist text that does not parse comes back
// as a JSON string; a null or non-text required column is a database error.
nlohmann::json close_run_to_json(const db::Statement& row);

// The run of the book with that id; else 404 "CLOSE_RUN_NOT_FOUND" "close run not found".
nlohmann::json get_close_run_json(db::Connection& conn, std::string_view book_id, std::string_view run_id);

// Every run of the book by created_at, then id.
std::vector<nlohmann::json> load_book_close_runs(db::Connection& conn, std::string_view book_id);

// Stores the close-run object the close action built; checklist_json is the compact text
// of its checklist with object members in byte order at every depth.
void insert_close_run(db::Connection& conn, const nlohmann::json& close_run);

}  // namespace corvane
