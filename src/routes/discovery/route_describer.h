#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Whether the catalog template matches a requested route (a template or a concrete path).
// Leading and trailing slashes are ignored, segments compare byte for byte, and a template
// segment "prefix{name}suffix" takes any segment with that prefix and suffix and at least
// one byte between them. No decoding, no query string.
bool route_matches(std::string_view template_path, std::string_view path);

// The query of GET /v1/describe, read as form data.
struct DescribeQuery {
    std::string route;
    std::optional<std::string> method;
};

// Throws HttpRejection 400 ("Failed to deserialize query string: ...") when `route` is
// missing or a known key repeats; other keys are ignored.
DescribeQuery read_describe_query(std::string_view raw_query);

}  // namespace corvane
