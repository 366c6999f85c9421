// GET /v1/describe and OPTIONS on every route path: the catalog entry of one route.
#include "text/ascii.h"
#include "routes/discovery/self_description/route_describer.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "error/api_error.h"
#include "http/message.h"
#include "routes/discovery/self_description/endpoint_catalog.h"
#include "routes/handlers.h"

namespace corvane {

using nlohmann::json;

namespace {

// Drops every slash at either end but keeps those inside: "//v1/describe/" becomes "v1/describe",
// and "/" becomes empty. The result is a view into the caller's text, so that text must outlive
// it.
std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// One more than the number of slashes, so an empty text counts as one segment. That agrees with
// next_segment, which yields one empty segment for it.
size_t segment_count(std::string_view text) {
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

// Compares one segment, case-sensitively, allowing a single placeholder in braces; the text around
// it must match literally. For the pattern "{id}:post" the suffix is ":post", so "7:post" matches
// and ":post" does not.
bool segment_matches(std::string_view pattern, std::string_view segment) {
    size_t open = pattern.find('{');
    // Without an opening brace `close` takes npos as well, so the one test below sends both plain
    // text and an unclosed brace to the literal comparison.
    size_t close = open == std::string_view::npos ? open : pattern.find('}', open + 1);
    if (close == std::string_view::npos) return pattern == segment;
    std::string_view prefix = pattern.substr(0, open);
    std::string_view suffix = pattern.substr(close + 1);
    // The strict size test keeps the placeholder from matching nothing and stops prefix and suffix
    // from claiming the same characters.
    return segment.size() > prefix.size() + suffix.size() && segment.starts_with(prefix) && segment.ends_with(suffix);
}

// Length of the valid UTF-8 sequence at `i`, or of its longest valid start when the
// sequence is broken off (then `complete` is false).
size_t utf8_sequence(std::string_view s, size_t i, bool& complete) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    complete = true;
    if (lead < 0x80) return 1;
    size_t need;
    // These bounds apply to the second byte only. The special leads narrow them to shut out
    // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        need = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // A stray continuation byte, or a lead that no valid sequence has, such as C0 or FF, is
        // consumed alone.
        complete = false;
        return 1;
    }
    size_t n = 1;
    for (; n <= need; ++n) {
        if (i + n >= s.size()) break;
        unsigned char c = byte(i + n);
        if (n == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
    }
    // `n` passes `need` only if no byte broke the loop. For E2 82 41, `need` is 2 and 41 fails, so
    // 2 is returned as incomplete and 41 is read afresh as "A".
    complete = n == need + 1;
    return n;
}

// Form decoding: "+" is a space, "%XX" a byte (a malformed escape stays as it is), and
// every invalid UTF-8 sequence becomes U+FFFD.
std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // Only a raw plus becomes a space; "%2B" goes through the escape branch and stays a
            // plus.
            bytes.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    // UTF-8 is checked in a second pass, over the decoded bytes, because one character may span
    // several escapes: "%C3%A9" is a single valid sequence.
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        bool complete;
        size_t n = utf8_sequence(bytes, i, complete);
        if (complete)
            out.append(bytes, i, n);
        else
            out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

// The array reference accepts exactly four steps; a table of another length does not compile.
// `matched_route` carries the route the client asked for, not the template it matched.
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

// An entry's operations are the `count` consecutive elements of `catalog.operations` from `first`.
// ASCII case is ignored, so "get" finds "GET".
bool has_operation(const EndpointCatalog& catalog, const EndpointCatalog::Entry& entry, std::string_view method) {
    for (size_t i = entry.first; i < entry.first + entry.count; ++i)
        if (ascii_iequals(catalog.operations[i].row->method, method)) return true;
    return false;
}

}  // namespace

// Slashes at the ends of either path make no difference. Equal segment counts are settled first,
// so both texts run out together and the loop need only watch the pattern.
bool route_matches(std::string_view template_path, std::string_view path) {
    std::string_view pattern = trim_slashes(template_path);
    std::string_view route = trim_slashes(path);
    if (segment_count(pattern) != segment_count(route)) return false;
    while (true) {
        // This must be read before next_segment shortens the pattern. Afterwards an exhausted
        // pattern is just empty, and empty segments would go on matching without end.
        bool last = pattern.find('/') == std::string_view::npos;
        if (!segment_matches(next_segment(pattern), next_segment(route))) return false;
        if (last) return true;
    }
}

// Unknown keys are skipped, while a repeated `route` or `method` is rejected with 400. "route="
// counts as present with an empty value; only a query lacking the key is a missing field.
DescribeQuery read_describe_query(std::string_view raw_query) {
    auto reject = [](const std::string& reason) {
        return HttpRejection{400, "Failed to deserialize query string: " + reason};
    };
    std::optional<std::string> route;
    std::optional<std::string> method;
    size_t start = 0;
    // With `<=` an empty query or a trailing "&" gives one more, empty pair, which is skipped. The
    // last pair sets `start` to size + 1, which ends the loop.
    while (start <= raw_query.size()) {
        size_t amp = raw_query.find('&', start);
        if (amp == std::string_view::npos) amp = raw_query.size();
        std::string_view pair = raw_query.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        // Only the first "=" splits the pair, so "route=a=b" has the value "a=b".
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (key == "route") {
            if (route) throw reject("duplicate field `route`");
            route = std::move(value);
        } else if (key == "method") {
            if (method) throw reject("duplicate field `method`");
            method = std::move(value);
        }
    }
    if (!route) throw reject("missing field `route`");
    return DescribeQuery{std::move(*route), std::move(method)};
}

// GET /v1/describe
HttpResponse describe_route(Request& req) {
    DescribeQuery query = read_describe_query(req.query);
    EndpointCatalog catalog = build_endpoint_catalog();
    // The first entry that fits wins, so catalog order decides when a literal path and a
    // placeholder path both match.
    for (const auto& entry : catalog.entries) {
        if (!route_matches(entry.path, query.route)) continue;
        // A method picks the entry; it does not filter the entry's operations.
        if (query.method && !has_operation(catalog, entry, *query.method)) continue;
        // The route is moved out only in the pass that returns, so no later comparison sees an
        // emptied string.
        return json_response(200, route_description(catalog, entry, std::move(query.route), kDescriberLearn));
    }
    // Also reached when the path matches but no matching entry has the requested method.
    throw route_not_found();
}

// OPTIONS on every route path. The path is the one the client sent, "/v1" included.
HttpResponse options_from_uri(Request& req) {
    // Matching trims slashes anyway, so this substitution changes only the `matched_route` that is
    // reported.
    std::string path = req.path.empty() ? std::string("/") : req.path;
    EndpointCatalog catalog = build_endpoint_catalog();
    for (const auto& entry : catalog.entries) {
        if (!route_matches(entry.path, path)) continue;
        return json_response(200, route_description(catalog, entry, std::move(path), kOptionsLearn));
    }
    throw route_not_found();
}

}  // namespace corvane
