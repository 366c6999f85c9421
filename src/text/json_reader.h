#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Deepest nesting of arrays and objects any JSON text the service reads may have. Far
// beyond what any payload of this API needs, and far below what the recursive walkers
// (canonical writer, readers, nlohmann's own copy and compare) can take on a thread stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// JSON the service wrote itself (stored answers, stored detail columns) may wrap a payload
// that used the whole bound in a few levels of its own.
inline constexpr std::size_t kMaxStoredJsonDepth = 2 * kMaxJsonDepth;

struct JsonReadOptions {
    std::size_t max_depth = kMaxJsonDepth;
    // When false an object that repeats a key keeps its last value, as the plain reader does.
    bool refuse_duplicate_keys = false;
};

// Reads one JSON text (white space around it allowed, nothing else). Returns nothing, and
// the reason in `error` when given, for text that does not parse, nests deeper than
// `options.max_depth`, holds a number outside the range of a double (1e400), or repeats
// a key when that is refused. Never throws for any input and never recurses, so any
// text is safe to hand it.
std::optional<nlohmann::json> parse_json_bounded(std::string_view text, const JsonReadOptions& options = {},
                                                 std::string* error = nullptr);

// The same for text the service stored itself, under the stored-text bound.
std::optional<nlohmann::json> parse_stored_json(std::string_view text, std::string* error = nullptr);

// Appends a key that two JSON values share only when they are equal in type and content:
// what was worked out from one value is found again for an equal one without writing its
// text, which costs several times more.
void append_json_value_key(const nlohmann::json& value, std::string& key);

}  // namespace corvane
