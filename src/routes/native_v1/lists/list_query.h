#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/query_fields.h"

// Query strings read the way the HTTP layer reads them into a typed record: form
// decoding, unknown keys ignored, a known key given twice refused. Every refusal is an
// HttpRejection 400 "Failed to deserialize query string: ...", answered in plain text.

namespace corvane {

// The paging and list-shaping parameters shared by the list routes.
struct CursorPageQuery {
    std::optional<std::uint64_t> limit;
    std::optional<std::string> cursor;
    std::optional<std::string> page_mode;
    std::optional<std::string> search;
    std::optional<std::string> filters;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_dir;
};

CursorPageQuery read_cursor_page_query(std::string_view raw_query);
// The page fields of a query whose QueryFields also know the route's own keys.
CursorPageQuery read_cursor_page_fields(const QueryFields& fields);


}  // namespace corvane
