#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"

// The JSON writers of dimensions and dimension values, each reading one row of the
// select lists below (columns by position, so an older database whose migrated columns
// sit at the end of the table reads the same).

namespace corvane {

// Columns of a dimension query over `dimensions d`, with both value counts.
inline constexpr std::string_view kDimensionSelectColumns = R"(
    d.id, d.book_id, d.code, d.name, d.kind, d.applies_to_json, d.assignment_scope, d.status,
    d.created_at, d.updated_at,
    (SELECT COUNT(*) FROM dimension_values v
      WHERE v.book_id = d.book_id AND v.dimension_id = d.id AND v.status = 'active') AS active_value_count,
    (SELECT COUNT(*) FROM dimension_values v
      WHERE v.book_id = d.book_id AND v.dimension_id = d.id) AS total_value_count)";

// Columns of a value query over `dimension_values v JOIN dimensions d`.
inline constexpr std::string_view kDimensionValueSelectColumns = R"(
    v.id, v.book_id, v.dimension_id, v.code, v.name, v.status, v.created_at, v.updated_at,
    d.code AS dimension_code, d.name AS dimension_name, d.status AS dimension_status)";

// The Dimension JSON. A stored applies_to_json that is not a JSON array of strings
// reads as [].
nlohmann::json dimension_to_json(const db::Statement& row);

// The dimension value JSON without tagged_line_count.
nlohmann::json dimension_value_to_json(const db::Statement& row);

// The scopes of a stored applies_to_json text; [] when it is not an array of strings.
nlohmann::json applies_to_from_stored_text(std::string_view text);

}  // namespace corvane
