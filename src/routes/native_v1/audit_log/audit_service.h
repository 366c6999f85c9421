#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

namespace corvane {

// Appends one audit_log row inside the caller's write transaction, so it commits or rolls
// back with the change it records: the states as compact JSON (none gives NULL), the
// request id, agent id and performer from the headers, the current time. When a
// non-blank book id is given, that book's updated_at becomes the same time (no such book
// is not an error). Throws ApiError::internal on a clock or database failure.
void write_audit(db::Connection& conn, const std::optional<std::string>& book_id, std::string_view entity_type,
                 std::string_view entity_id, std::string_view action, const HeaderList& headers,
                 const std::optional<nlohmann::json>& before, const std::optional<nlohmann::json>& after);

}  // namespace corvane
