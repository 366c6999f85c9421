#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Codes are upper-cased in A to Z only; other characters stay as they are.
inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace corvane
