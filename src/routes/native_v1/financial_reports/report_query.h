#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The query string of the report route. Texts are kept exactly as sent; a key given with
// an empty value is present. dimension_filter and group_by_dimension_id may repeat; any
// other known key given twice, or a limit that is no unsigned integer, is the router's
// plain-text 400.

namespace corvane {

struct ReportQuery {
    std::optional<std::string> as_of;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    std::optional<std::string> basis;
    std::optional<std::string> dimension_id;
    std::optional<std::string> dimension_value_id;
    std::vector<std::string> dimension_filter;
    std::vector<std::string> group_by_dimension_id;
    std::optional<std::string> employee_id;
    std::optional<std::string> account_id;
    std::optional<std::string> component_kind;
    std::optional<std::string> component_code;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> cursor;
    std::optional<std::string> page_mode;
};

ReportQuery read_report_query(std::string_view raw_query);

}  // namespace corvane
