#include "http/form_decode.h"

#include "text/ascii.h"

namespace corvane {

namespace {

// Length of the valid UTF-8 sequence at `i`, or of its longest valid start when the
// sequence is broken off (then `complete` is false).
size_t utf8_sequence(std::string_view s, size_t i, bool& complete) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    complete = true;
    if (lead < 0x80) return 1;
    size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        need = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        complete = false;
        return 1;
    }
    size_t n = 1;
    for (; n <= need; ++n) {
        if (i + n >= s.size()) break;
        unsigned char c = byte(i + n);
        if (n == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
    }
    complete = n == need + 1;
    return n;
}

}  // namespace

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
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        bool complete;
        size_t n = utf8_sequence(bytes, i, complete);
        if (complete)
            out.append(bytes, i, n);
        else
            out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

}  // namespace corvane
