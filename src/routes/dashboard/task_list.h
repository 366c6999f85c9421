#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The book's actionable tasks, computed afresh from its records on every request; nothing
// is stored.

namespace corvane {

struct ActiveTasks {
    std::vector<nlohmann::json> items;  // the tasks whose count is above zero, in fixed order
    std::int64_t closable_periods = 0;
};

// 500 "invalid stored amount" for a document amount that is no decimal; 400 "invalid
// decimal" at "bank_statement_lines.amount" for such a statement line amount.
ActiveTasks build_active_task_items(db::Connection& conn, std::string_view book_id);

// The active task with that id; else 404 "TASK_NOT_FOUND" "task not found".
nlohmann::json get_task_from_conn(db::Connection& conn, std::string_view book_id, std::string_view task_id);

}  // namespace corvane
