#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"

// Whether an entry would pass the preparation, reported as a small JSON result rather
// than an error. Reads only.

namespace corvane {

// {"errors": [...], "ok": bool}. An object whose entry_id is a string names a stored
// entry of the book, validated in its stored form; anything else is the payload. Every
// failure becomes ok false with its details (or one error at "request"); never throws.
nlohmann::json validation_result(db::Connection& conn, std::string_view book_id, const nlohmann::json& request);

// The task-list figures {"amount", "count"}: the book's drafts, and the drafts that would
// not pass validation now. amount is count x 100 at `scale`, the places the task list prints
// money at. Only a database failure throws (internal "database error: ...").
nlohmann::json draft_entry_summary(db::Connection& conn, std::string_view book_id, std::uint32_t scale);
nlohmann::json draft_entry_validation_summary(db::Connection& conn, std::string_view book_id, std::uint32_t scale);

}  // namespace corvane
