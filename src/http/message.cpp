/*
 * Looks up headers, route parameters and the JSON body of a request, and builds responses. Lookups
 * are linear scans in which the first match wins. find_header and param hand out a pointer or
 * reference into the stored list, so the result lasts only while that list is left unchanged.
 */
#include "http/message.h"

#include <stdexcept>

#include "text/ascii.h"

namespace corvane {

namespace {


}  // namespace

const std::string* find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name)) return &value;
    return nullptr;
}

std::optional<std::string> header_text(const HeaderList& headers, std::string_view name) {
    const std::string* value = find_header(headers, name);
    if (!value) return std::nullopt;
    // One byte outside the range voids the whole value, which the caller then sees exactly as a
    // missing header; a later header of the same name is not tried.
    for (unsigned char c : *value)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    size_t begin = value->find_first_not_of(" \t");
    if (begin == std::string::npos) return std::nullopt;
    size_t end = value->find_last_not_of(" \t");
    return value->substr(begin, end - begin + 1);
}

const std::string& Request::param(std::string_view name) const {
    for (const auto& [key, value] : params)
        if (key == name) return value;
    throw std::out_of_range("route has no parameter " + std::string(name));
}

const nlohmann::json& Request::json() const {
    if (!json_body) throw std::logic_error("request has no JSON body");
    return *json_body;
}

void HttpResponse::set_header(std::string name, std::string value) {
    for (auto it = headers.begin(); it != headers.end();) {
        // erase returns the next element, so the iterator is advanced only when nothing was
        // removed.
        if (ascii_iequals(it->first, name)) it = headers.erase(it);
        else ++it;
    }
    headers.emplace_back(std::move(name), std::move(value));
}

HttpResponse json_response(int status, const nlohmann::json& value) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    // With its default handler dump throws on invalid UTF-8; replace writes U+FFFD instead, so a
    // stray byte cannot fail the answer.
    response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return response;
}

// ordered_json keeps its keys in insertion order, where the overload above writes them sorted.
HttpResponse json_response(int status, const nlohmann::ordered_json& value) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return response;
}

HttpResponse plain_text_response(int status, std::string text) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(text);
    return response;
}

}  // namespace corvane
