// GET /v1/describe and OPTIONS on every route path: the catalog entry of one route.
#include "http/query_fields.h"
#include "text/ascii.h"
#include "routes/discovery/route_describer.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "error/api_error.h"
#include "http/message.h"
#include "routes/discovery/endpoint_catalog.h"
#include "routes/handlers.h"

namespace corvane {

using nlohmann::json;

namespace {

// Returns a view into the caller's text, so nothing is copied and the text must outlive the
// result. A path of slashes alone, such as "/", becomes empty.
std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

size_t segment_count(std::string_view text) {
    // Starts at one because n slashes separate n + 1 segments; the empty text left of "/"
    // therefore counts as one. Double slashes inside a path are not collapsed: "a//b" has three
    // segments.
    size_t count = 1;
    for (char c : text) count += c == '/';
    return count;
}

// Cuts the next segment off `rest`; an empty text yields one empty segment.
std::string_view next_segment(std::string_view& rest) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return segment;
}

bool segment_matches(std::string_view pattern, std::string_view segment) {
    size_t open = pattern.find('{');
    // A segment without a "{" followed by a "}" is a literal and has to be equal as a whole.
    size_t close = open == std::string_view::npos ? open : pattern.find('}', open + 1);
    if (close == std::string_view::npos) return pattern == segment;
    std::string_view prefix = pattern.substr(0, open);
    std::string_view suffix = pattern.substr(close + 1);
    // The strict size test keeps prefix and suffix from overlapping and demands a non-empty name:
    // for "{id}.pdf", the segment ".pdf" fails (4 > 4) while "7.pdf" passes (5 > 4).
    return segment.size() > prefix.size() + suffix.size() && segment.starts_with(prefix) && segment.ends_with(suffix);
}

json route_description(const EndpointCatalog& catalog, const EndpointCatalog::Entry& entry, std::string matched_route,
                       const char* const (&learn)[4]) {
    json description = catalog.entry_json(entry);
    description["learn_sequence"] = json::array({learn[0], learn[1], learn[2], learn[3]});
    description["matched_route"] = std::move(matched_route);
    return description;
}

constexpr const char* kDescriberLearn[4] = {
    "Inspect the required method",
    "Inspect request_schema and response_schema if present",
    "Open /v1/openapi for the canonical contract",
    "Submit JSON over localhost to corvane-core",
};

constexpr const char* kOptionsLearn[4] = {
    "Inspect the allowed methods",
    "Inspect request_schema and response_schema if present",
    "Open /v1/openapi for the canonical contract",
    "Send the corresponding HTTP request over localhost",
};

ApiError route_not_found() { return ApiError::not_found("ROUTE_NOT_FOUND", "route description not found"); }

bool has_operation(const EndpointCatalog& catalog, const EndpointCatalog::Entry& entry, std::string_view method) {
    // An entry owns the slice of catalog.operations that starts at first and runs for count rows.
    // Case is ignored, so "get" finds GET.
    for (size_t i = entry.first; i < entry.first + entry.count; ++i)
        if (ascii_iequals(catalog.operations[i].row->method, method)) return true;
    return false;
}

}  // namespace

bool route_matches(std::string_view template_path, std::string_view path) {
    std::string_view pattern = trim_slashes(template_path);
    std::string_view route = trim_slashes(path);
    // With equal counts both views run out of segments together, so the loop below needs to watch
    // the pattern alone for its end.
    if (segment_count(pattern) != segment_count(route)) return false;
    while (true) {
        // Has to be read before next_segment cuts the pattern, since afterwards an empty rest
        // could not be told from an empty last segment.
        bool last = pattern.find('/') == std::string_view::npos;
        if (!segment_matches(next_segment(pattern), next_segment(route))) return false;
        if (last) return true;
    }
}

DescribeQuery read_describe_query(std::string_view raw_query) {
    QueryFields fields(raw_query, {"route", "method"});
    std::optional<std::string> route = fields.text("route");
    if (!route) throw HttpRejection{400, "Failed to deserialize query string: missing field `route`"};
    return DescribeQuery{std::move(*route), fields.text("method")};
}

// GET /v1/describe
HttpResponse describe_route(Request& req) {
    DescribeQuery query = read_describe_query(req.query);
    EndpointCatalog catalog = build_endpoint_catalog();
    // The first entry in catalog order that fits wins, so where a literal template and a "{name}"
    // template both match, their order in the catalog decides.
    for (const auto& entry : catalog.entries) {
        if (!route_matches(entry.path, query.route)) continue;
        // A method picks the entry; it does not filter the entry's operations.
        if (query.method && !has_operation(catalog, entry, *query.method)) continue;
        // The route can be moved out inside the loop because this iteration returns. matched_route
        // thus echoes the client's text, not the template.
        return json_response(200, route_description(catalog, entry, std::move(query.route), kDescriberLearn));
    }
    throw route_not_found();
}

// OPTIONS on every route path. The path is the one the client sent, "/v1" included.
HttpResponse options_from_uri(Request& req) {
    // An empty path is treated as the root, and matched_route then reads "/".
    std::string path = req.path.empty() ? std::string("/") : req.path;
    EndpointCatalog catalog = build_endpoint_catalog();
    for (const auto& entry : catalog.entries) {
        if (!route_matches(entry.path, path)) continue;
        return json_response(200, route_description(catalog, entry, std::move(path), kOptionsLearn));
    }
    throw route_not_found();
}

}  // namespace corvane
