#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/query_fields.h"

// The paging parameters of a list route's query string, read through QueryFields (unknown
// keys ignored, a known key given twice refused in plain text before any other check).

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
