#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvane {

// SHA-256 over the scope, a line feed and the canonical compact JSON of the payload, as
// 64 lower-case hex digits. Payloads that differ only in key order or white space hash
// alike. Throws ApiError (internal, the writer's message) when the payload cannot be
// written.
std::string scoped_request_hash(std::string_view scope, const nlohmann::json& payload);

}  // namespace corvane
