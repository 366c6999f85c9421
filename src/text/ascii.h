#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane {

// Header names, methods and origins compare without regard to the case of A to Z only.
inline char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ascii_lower_char over [first, last), eight bytes at a time: a large document's search text
// is millions of characters. In each byte the top bit marks A to Z (ASCII, at least 'A' and
// not above 'Z', found by adding below the top bit so that no byte carries into the next),
// and shifted down it is the 0x20 that lowers the letter.
inline void ascii_lower_in_place(char* first, char* last) {
    constexpr std::uint64_t kTops = 0x8080808080808080ull, kLows = 0x7f7f7f7f7f7f7f7full;
    constexpr std::uint64_t kFromA = 0x0101010101010101ull * (0x80 - 'A');
    constexpr std::uint64_t kPastZ = 0x0101010101010101ull * (0x80 - 'Z' - 1);
    for (; last - first >= 8; first += 8) {
        std::uint64_t word;
        std::memcpy(&word, first, sizeof word);
        const std::uint64_t low = word & kLows;
        const std::uint64_t upper = ~word & (low + kFromA) & ~(low + kPastZ) & kTops;
        word |= upper >> 2;
        std::memcpy(first, &word, sizeof word);
    }
    for (; first != last; ++first) *first = ascii_lower_char(*first);
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    ascii_lower_in_place(out.data(), out.data() + out.size());
    return out;
}

// Upper-cases A to Z only; other characters stay as they are.
inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    return true;
}

// 0..15 for a hexadecimal digit, -1 otherwise.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace corvane
