#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The search box's text made into what the index query binds. Pure.

namespace corvane {

// Tokens of Unicode letters and digits, the first eight, ASCII-lower-cased, each a quoted
// prefix term, joined by " AND "; none when the text holds no letter or digit.
std::optional<std::string> build_global_search_match_query(std::string_view text);

// 12 when absent, 1 for 0, at most 20.
std::uint64_t effective_search_limit(std::optional<std::uint64_t> limit);

// Rows fetched from the index for a limit: four times it, within 8 to 80, so that hits
// without a display row leave room for others.
std::uint64_t search_fetch_limit(std::uint64_t limit);

// The LIKE pattern of titles beginning with the text: "\", "%" and "_" escaped by "\".
std::string search_title_prefix_pattern(std::string_view lowered_text);

}  // namespace corvane
