#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace corvane {

// One JSON value and nothing after it (white space aside), or none. Unlike the plain DOM
// reader, which silently keeps the last of two equal keys, an object that repeats a key
// at any depth makes the whole text unreadable.
std::optional<nlohmann::json> parse_json_refusing_duplicate_keys(std::string_view text);

}  // namespace corvane
