#pragma once

#include <string>
#include <string_view>

namespace corvane {

bool valid_utf8(std::string_view text);
// Length of the well-formed UTF-8 sequence that starts at s[i] (a byte of 0x80 or more), or
// 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// Removes Unicode white space at both ends (invalid UTF-8 is left untouched).
std::string_view trim_unicode_view(std::string_view text);
inline std::string trim_unicode(std::string_view text) { return std::string(trim_unicode_view(text)); }
// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Number of Unicode scalar values in valid UTF-8.
size_t utf8_length(std::string_view text);

}  // namespace corvane
