#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Form decoding of one query key or value: "+" is a space, "%XX" a byte (a malformed
// escape stays as written), and every invalid UTF-8 sequence becomes U+FFFD.
std::string form_decode_component(std::string_view text);

}  // namespace corvane
