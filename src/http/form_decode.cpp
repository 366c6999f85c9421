/*
 * Decodes one query key or value in a single left-to-right pass over its bytes, then repairs the
 * UTF-8 of the whole result.
 */
#include "http/form_decode.h"

#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {


std::string form_decode_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    // Repaired only once all bytes are out, since one character may span several escapes, as in
    // %C3%A9.
    return utf8_lossy(bytes);
}

}  // namespace corvane
