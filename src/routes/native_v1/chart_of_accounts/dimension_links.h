#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"

// Dimension links: one value of one dimension on a record, the JSON object
// {dimension_code, dimension_id, dimension_name, dimension_value_code,
//  dimension_value_id, dimension_value_name}.
// Stored as a bare JSON array (default links of customers, vendors, items) or, on
// journal lines, as a carrier object {"dimensions": [...], "refs": {...}} whose members
// are present only when not empty. Validating functions throw ApiError (400
// "VALIDATION_FAILED" with the field path, or the value lookup's 404); the readers of
// stored texts never fail.

namespace corvane {

using DimensionLinkList = std::vector<nlohmann::json>;

// Validates client links against the book and returns them enriched from the dimension
// and value rows. Only dimension_id and dimension_value_id are read (trimmed); one link
// per dimension; value and dimension must be active and belong together. Errors at
// "{path}[i].dimension_id" / "{path}[i].dimension_value_id". An empty list reads nothing.
DimensionLinkList normalize_dimension_links(db::Connection& conn, std::string_view book_id,
                                            const DimensionLinkList& links, std::string_view path);

// The compact JSON array text ("[]" when empty).
std::string serialize_dimension_links(const DimensionLinkList& links);

// The payload's `key` as a stored bare-array text: absent gives none, null gives "[]",
// an array is normalised; anything else is "must be an array" at the key.
std::optional<std::string> optional_normalized_dimension_links_text(db::Connection& conn, std::string_view book_id,
                                                                    const nlohmann::json& payload,
                                                                    std::string_view key);

// The first link of each dimension (trimmed dimension_id), primary before secondary;
// links without a usable dimension_id are dropped. Never fails.
DimensionLinkList merge_dimension_link_arrays(const DimensionLinkList& primary, const DimensionLinkList& secondary);

// Explicit links (absent/null: none; array: normalised at `path`; else "must be an
// array" at `path`) merged before the defaults (taken as stored). JSON null when empty.
nlohmann::json merge_explicit_dimensions_with_defaults(db::Connection& conn, std::string_view book_id,
                                                       const nlohmann::json* explicit_links,
                                                       const DimensionLinkList& defaults, std::string_view path);

// A copy of the document payload whose "dimensions" is the merge of its own links and
// the defaults; unchanged when there are no defaults and no "dimensions" member.
// A payload that is not an object is internal "payload must be a JSON object".
nlohmann::json payload_with_default_dimensions(db::Connection& conn, std::string_view book_id,
                                               const nlohmann::json& payload, const DimensionLinkList& defaults);

// The dimension_json to store on a journal line (or line-like object): its
// "dimension_json" (JSON text or a JSON value) split into refs and links, its
// "dimensions" deciding the links when present. None when there are neither links nor
// refs. Errors ("must contain valid JSON text", "must be an array", link errors) at `path`.
std::optional<std::string> normalize_line_dimension_json(db::Connection& conn, std::string_view book_id,
                                                         const nlohmann::json& line, std::string_view path);

// Stored-form readers; none of them fails.

// A JSON value split into its refs map (an object) and its link list.
std::pair<nlohmann::json, DimensionLinkList> split_dimension_carrier(nlohmann::json value);

// The links of a stored text, bare array or carrier object; absent, blank or unreadable
// text gives none.
DimensionLinkList extract_dimensions_from_text(const std::optional<std::string>& text);

// The elements of a stored bare array; anything else (carrier objects included) gives none.
DimensionLinkList dimension_links_from_json_text(const std::optional<std::string>& text);

// The elements of the record's "default_dimensions" array, else none.
DimensionLinkList default_dimension_links_from_value(const nlohmann::json& record);

}  // namespace corvane
