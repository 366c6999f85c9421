#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

class AppState;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First header of that name, matched without regard to case, value as received.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// The header text the service trusts: present, every byte a tab or visible ASCII,
// not blank after trimming; the trimmed value.
std::optional<std::string> header_text(const HeaderList& headers, std::string_view name);

// A refusal made by the HTTP layer itself (413, 415, 400 on malformed input): plain text,
// not the JSON error body. Handlers throw it for query strings that do not fit.
struct HttpRejection {
    int status;
    std::string text;
};

// What a handler sees of a request. Handlers never see sockets or Beast types.
struct Request {
    std::string method;          // "GET", "POST", ... as received
    std::string target;          // the request URI as received (path and query)
    std::string path;            // the path, not decoded, without the query
    std::string query;           // the raw query string without '?'
    HeaderList headers;
    std::string body;
    // The body's length as received: its text is let go once parsed, its size still counts.
    std::size_t body_bytes = 0;
    bool body_too_large = false;  // set by the server when the body exceeded the route's limit
    std::string peer;             // "ip:port" of the connection's peer
    // Set by the server when the request could not be read (malformed, too large a head,
    // too slow): the answer is this refusal, given by the layers like any other answer.
    std::optional<HttpRejection> rejection;
    AppState* state = nullptr;

    // Filled by the router.
    std::string route;  // the matched template, prefix included; empty when nothing matched
    std::vector<std::pair<std::string, std::string>> params;  // percent-decoded
    std::optional<nlohmann::json> json_body;                  // per the route's body rule

    // Path parameter by name; throws std::out_of_range when the route has none.
    const std::string& param(std::string_view name) const;
    const std::string* header(std::string_view name) const { return find_header(headers, name); }
    // The parsed JSON body; an ApiError-free programming fault when the route reads none.
    const nlohmann::json& json() const;
    bool has_json() const { return json_body.has_value(); }
    AppState& app() const { return *state; }
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;
    std::string body;

    void set_header(std::string name, std::string value);  // replaces any value it had
    const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// Compact JSON with Content-Type application/json.
HttpResponse json_response(int status, const nlohmann::json& value);
HttpResponse json_response(int status, const nlohmann::ordered_json& value);
HttpResponse plain_text_response(int status, std::string text);

}  // namespace corvane
