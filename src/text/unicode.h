#pragma once

#include <string>
#include <string_view>

namespace corvane {

bool valid_utf8(std::string_view text);
// Removes Unicode white space at both ends (invalid UTF-8 is left untouched).
std::string_view trim_unicode_view(std::string_view text);
inline std::string trim_unicode(std::string_view text) { return std::string(trim_unicode_view(text)); }
// Number of Unicode scalar values in valid UTF-8.
size_t utf8_length(std::string_view text);

// The White_Space code points trim_unicode_view removes, as the arguments of SQLite's
// char(), so that a statement trims a stored text as the lists trim item values.
inline constexpr std::string_view kWhiteSpaceSqlCharCodes =
    "9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, "
    "8232, 8233, 8239, 8287, 12288";

}  // namespace corvane
