#pragma once

#include <compare>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/lists/list_query.h"

// The list-shaping parameters search, filters, sort_by and sort_dir, applied in memory to
// a complete list of JSON items before it is paged. The same filter objects and direction
// rule serve the SQL-backed lists.

namespace corvane {

class ApiError;
class Decimal;

// Shared by the in-memory and SQL list rules: a refusal at "filters", and a filter operand
// read as a number (nullopt when it is not one).
ApiError filters_error(std::string message);
std::optional<Decimal> text_as_decimal(std::string_view trimmed);

// One element of the `filters` array, as sent (not yet trimmed).
struct ResourceListFilter {
    std::string field;
    std::string op;  // "operator"
    std::string value;
    std::optional<std::string> value_to;
};

// The fixed list configuration of an in-memory list route.
struct ResourceListSpec {
    std::string_view snapshot_field;  // the item's creation timestamp, e.g. "created_at"
    std::string_view default_sort_field;
    std::vector<std::string_view> sort_fields;
    bool default_descending = false;
};

// Absent or blank text: no filters. Anything that is not a JSON array of objects with
// string "field", "operator" and "value" (and "value_to" a string or null), or that
// repeats a key: "filters must be a valid JSON array" at "filters".
std::vector<ResourceListFilter> parse_resource_list_filters(const std::optional<std::string>& filters);

// Absent or blank: the default; else "asc" or "desc" after trimming and ASCII lower-casing,
// anything else "sort_dir must be asc or desc" at "sort_dir". True for descending.
bool resolve_resource_sort_direction(const std::optional<std::string>& sort_dir, bool default_descending);

// The search text of a value: strings trimmed and ASCII-lower-cased (blank ones left out),
// numbers and booleans as JSON text, arrays and objects (by ascending key, keys themselves
// not collected) recursively, joined with single spaces.
std::string value_search_blob(const nlohmann::json& value);
// The same appended to `blob`, after a space when it is not empty: a record's text
// written piece by piece without a tree. A piece is one string as the blob collects it.
void append_value_search_text(std::string& blob, const nlohmann::json& value);
void append_search_text_piece(std::string& blob, std::string_view text);
// value_search_blob of a stored JSON text as parse_stored_json reads it ("" for text it
// refuses). Text the service writes itself (keys in order, no numbers) is read without a tree.
std::string stored_json_search_blob(std::string_view text);

// Missing or null first; two decimals (numbers or decimal strings) by value; otherwise
// canonical sort texts in byte order.
std::weak_ordering compare_json_sort_values(const nlohmann::json* a, const nlohmann::json* b);
// By sort field, then by "id", both reversed when descending.
std::weak_ordering compare_resource_items(const nlohmann::json& a, const nlohmann::json& b,
                                          std::string_view sort_field, bool descending);

// One filter against one item; the validation errors at "filters" of a malformed filter.
bool resource_item_matches_filter(const nlohmann::json& item, const ResourceListFilter& filter);

// A complete list whose items are built only when they reach the page. Every answer must
// be what the built item would give. The list visits the items once, in index order,
// reading the members it filters, searches and sorts on before it moves to the next item;
// after that visit it asks an item only for its "id" and item(), so a source may stream.
class ResourceListSource {
public:
    virtual ~ResourceListSource() = default;
    virtual size_t size() const = 0;
    // The item's member `name`, or null when it has none; valid until the next call.
    virtual const nlohmann::json* field(size_t index, std::string_view name) const = 0;
    // value_search_blob of the whole item.
    virtual std::string search_blob(size_t index) const = 0;
    // Whether that text contains `term`; a source may answer without building all of it.
    virtual bool search_matches(size_t index, std::string_view term) const {
        return search_blob(index).find(term) != std::string::npos;
    }
    virtual nlohmann::json item(size_t index) const = 0;
    // The items of a page, in that order; a source may read them in one batch.
    virtual std::vector<nlohmann::json> items(const std::vector<size_t>& indexes) const {
        std::vector<nlohmann::json> built;
        built.reserve(indexes.size());
        for (size_t index : indexes) built.push_back(item(index));
        return built;
    }
};

// The list-shaping parameters of one request, resolved and checked in the list's order:
// paging state, search, filters, sort field, direction.
struct ResourceListShape {
    CursorPageState state;
    std::optional<std::string> search;
    std::vector<ResourceListFilter> filters;
    std::string_view sort_field;  // the spec's spelling
    bool descending = false;
};

ResourceListShape resolve_resource_list_shape(const CursorPageQuery& query, const ResourceListSpec& spec);

// Filters, searches, sorts and pages a complete item list. Each item must carry an "id"
// string; one without a non-blank creation timestamp in the spec's snapshot field is
// never listed. The position is found again by id: "cursor does not match the current
// result set" at "cursor" when that item is gone.
nlohmann::json maybe_paginated_resource_list_response(std::vector<nlohmann::json> items,
                                                      const CursorPageQuery& query, const ResourceListSpec& spec);
nlohmann::json maybe_paginated_resource_list_response(const ResourceListSource& items,
                                                      const CursorPageQuery& query, const ResourceListSpec& spec);
nlohmann::json paginate_resource_list(const ResourceListSource& items, const ResourceListShape& shape,
                                      const ResourceListSpec& spec);

// The search parameter trimmed and ASCII-lower-cased; none when blank.
std::optional<std::string> resolve_list_search(const std::optional<std::string>& search);

}  // namespace corvane
