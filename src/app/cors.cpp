/*
 * Decides which browser origins may read the service's answers and marks those answers
 * accordingly. strict_localhost_cors runs the inner layers first, then asks origin_allowed, which
 * accepts loopback origins by their host and compares others with the configured list.
 */
#include "app/cors.h"

#include <cstdlib>

#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

namespace {

bool is_loopback_origin(std::string_view origin) {
    std::string copy = ascii_lower(trim_unicode(origin));
    std::string_view rest;
    if (copy.rfind("http://", 0) == 0) rest = std::string_view(copy).substr(7);
    else if (copy.rfind("https://", 0) == 0) rest = std::string_view(copy).substr(8);
    else return false;
    std::string authority = trim_unicode(rest.substr(0, rest.find('/')));
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    std::string host;
    // IPv6 hosts contain colons, so they are cut at the closing bracket instead: "[::1]:8080"
    // yields "::1".
    if (authority.front() == '[') {
        host = authority.substr(0, authority.find(']'));
        host.erase(0, host.find_first_not_of('['));
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

std::vector<std::string> allowed_cors_origins() {
    static const std::vector<std::string> defaults = {
        "http://127.0.0.1:1420", "http://localhost:1420", "http://127.0.0.1:4173", "http://localhost:4173",
        "http://127.0.0.1:4174", "http://localhost:4174", "tauri://localhost",
    };
    const char* raw = std::getenv("CORVANE_ALLOWED_ORIGINS");
    if (!raw || !valid_utf8(raw)) return defaults;
    std::vector<std::string> origins;
    std::string_view value(raw);
    size_t start = 0;
    // Ends once start passes the size; a trailing comma yields one last empty piece, which is
    // dropped.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string piece = trim_unicode(value.substr(start, comma - start));
        if (!piece.empty()) origins.push_back(std::move(piece));
        start = comma + 1;
    }
    return origins.empty() ? defaults : origins;
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
    if (is_loopback_origin(origin)) return true;
    std::string lowered = ascii_lower(origin);
    // Entries match whole, scheme and port included, so an entry for port 1420 does not admit port
    // 1421.
    for (const auto& entry : allowed)
        if (entry.size() == origin.size() && ascii_lower(entry) == lowered) return true;
    return false;
}

HttpResponse strict_localhost_cors(Request& req, const std::function<HttpResponse(Request&)>& next) {
    auto origin = header_text(req.headers, "Origin");
    HttpResponse response = next(req);
    // The allowed list is read only for a request that names an origin.
    if (origin && origin_allowed(*origin, allowed_cors_origins())) {
        // Echoes the caller's own spelling, since browsers compare this value with their origin
        // exactly.
        response.set_header("Access-Control-Allow-Origin", *origin);
        response.set_header("Vary", "Origin");
    }
    response.set_header("Access-Control-Allow-Methods", "GET,POST,PATCH,OPTIONS");
    response.set_header("Access-Control-Allow-Headers",
                        "Authorization,Content-Type,Idempotency-Key,X-Request-Id,X-Agent-Id,X-Principal-Id");
    return response;
}

}  // namespace corvane
