#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"

// The dimensions of a book and their values: readers, code allocation and the input
// normalisers that the write routes and preset application share. Every function runs
// on the caller's connection (inside its transaction when the caller writes) and throws
// ApiError; a database failure is internal "database error: ...".

namespace corvane {

// The nine scopes of use, in canonical order: the default of applies_to.
inline constexpr std::array<std::string_view, 9> kDimensionScopes{
    "sales", "purchases", "banking", "inventory", "payroll", "assets", "taxes", "general_ledger", "reporting"};
// The same scopes as strings.
const std::vector<std::string>& default_dimension_scopes();

// The fields of a dimension as written to its row.
struct DimensionFields {
    std::string code;
    std::string name;
    std::string kind;
    std::vector<std::string> applies_to;
    std::string assignment_scope;
    std::string status;
};

// Inserts a new dimension of the book with these fields (already checked), audits it as
// "dimension"/"create" and returns its Dimension JSON (no values yet).
nlohmann::json insert_dimension(db::Connection& conn, std::string_view book_id, const DimensionFields& fields,
                                const HeaderList& headers);

// The Dimension JSON of one dimension of the book, with active_value_count and
// total_value_count. 404 "DIMENSION_NOT_FOUND" "dimension not found" otherwise.
nlohmann::json get_dimension(db::Connection& conn, std::string_view book_id, std::string_view dimension_id);

// The id of the first dimension of the book whose code equals `code` ignoring ASCII
// case (`code` is used as given, not trimmed); dimensions of any status count.
std::optional<std::string> find_dimension_id_by_code(db::Connection& conn, std::string_view book_id,
                                                     std::string_view code);
// The id of the oldest dimension of the book whose name equals `name` ignoring ASCII case.
std::optional<std::string> find_dimension_id_by_name(db::Connection& conn, std::string_view book_id,
                                                     std::string_view name);

// Absent or blank: "custom"; else trimmed, ASCII lower-cased and one of project,
// department, location, channel, branch, property, custom (400 at "kind" otherwise).
std::string normalize_dimension_kind_value(const std::optional<std::string>& kind);

// The payload's "applies_to": absent gives the nine scopes; otherwise a non-empty array
// of known scopes (trimmed, ASCII lower-cased), repeats dropped, first-seen order kept.
// Errors are 400 "VALIDATION_FAILED" at "applies_to".
std::vector<std::string> normalize_dimension_applies_to_values(const nlohmann::json& payload);

// Absent or blank: "line"; else trimmed, ASCII lower-cased and header, line or both
// (400 at "assignment_scope" otherwise).
std::string normalize_dimension_assignment_scope(const std::optional<std::string>& scope);

// The stored applies_to_json text: a compact JSON array of strings.
std::string serialize_dimension_applies_to(const std::vector<std::string>& scopes);

// The dimension value JSON of one value of the book, joined with its dimension's code,
// name and status, with tagged_line_count. 404 "DIMENSION_VALUE_NOT_FOUND"
// "dimension value not found" otherwise.
nlohmann::json get_dimension_value(db::Connection& conn, std::string_view book_id, std::string_view value_id);

// The same value JSON without tagged_line_count, which needs a scan of the book's lines:
// the lookup of link validation. Same 404.
nlohmann::json load_dimension_value(db::Connection& conn, std::string_view book_id, std::string_view value_id);

// Whether a value of that dimension of the book, other than `excluded_id` when given, has
// `code` ignoring ASCII case.
bool dimension_value_code_exists_ci(db::Connection& conn, std::string_view book_id, std::string_view dimension_id,
                                    std::string_view code,
                                    const std::optional<std::string>& excluded_id = std::nullopt);

// The code of a new value of the dimension: the requested code when free in the
// dimension (409 "DIMENSION_VALUE_CODE_EXISTS" "code already exists for this dimension"
// when taken), else drawn from the dimension's own sequence ("dimension_value_code:"
// followed by the dimension id, prefix "DV").
std::string resolve_dimension_value_code(db::Connection& conn, std::string_view book_id,
                                         std::string_view dimension_id,
                                         const std::optional<std::string>& requested_code);

// Value id -> number of journal lines of the book (entries of any status) that name the
// value at least once. Values that no line names are absent.
using DimensionValueLineCounts = std::unordered_map<std::string, int64_t>;
DimensionValueLineCounts load_dimension_value_tagged_line_counts(db::Connection& conn, std::string_view book_id);

// Sets tagged_line_count on every value object from the map (0 when absent). An element
// that is not an object is internal "dimension value payload must be a JSON object".
void attach_dimension_value_tagged_line_counts(std::vector<nlohmann::json>& values,
                                               const DimensionValueLineCounts& counts);

}  // namespace corvane
