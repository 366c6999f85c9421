#include "text/unicode.h"

#include <cstdint>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvane {

namespace utf8_lossy_detail {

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

}  // namespace utf8_lossy_detail


bool valid_utf8(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

namespace {

// The white space among ASCII characters: the space, and tab to carriage return. Nearly every
// text begins and ends in ASCII, which needs no look-up in the character tables.
bool ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_unicode_view(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) return text;
    int32_t n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        const auto byte = static_cast<unsigned char>(text[begin]);
        if (byte < 0x80) {
            if (!ascii_white_space(byte)) break;
            ++begin;
            continue;
        }
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(text.data(), next, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = n;
    while (end > begin) {
        // A byte below 0x80 is a whole character, never the tail of a longer one.
        const auto byte = static_cast<unsigned char>(text[end - 1]);
        if (byte < 0x80) {
            if (!ascii_white_space(byte)) break;
            --end;
            continue;
        }
        int32_t prev = end;
        UChar32 c;
        U8_PREV(text.data(), begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(begin, end - begin);
}

size_t utf8_length(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) ++count;
    return count;
}


std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        bool complete;
        size_t n = utf8_lossy_detail::utf8_sequence(bytes, i, complete);
        if (complete)
            out.append(bytes, i, n);
        else
            out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

// Length of the well-formed UTF-8 sequence that starts at s[i] (a byte of 0x80 or
// more), or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    unsigned char second_min = 0x80, second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_min = 0xA0;
        if (lead == 0xED) second_max = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_min = 0x90;
        if (lead == 0xF4) second_max = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    if (byte(i + 1) < second_min || byte(i + 1) > second_max) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace corvane
