#include "text/unicode.h"

#include <cstdint>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvane {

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

std::string_view trim_unicode_view(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) return text;
    int32_t n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(text.data(), next, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = n;
    while (end > begin) {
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

}  // namespace corvane
