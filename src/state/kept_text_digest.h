#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

// The digest stored beside each kept search text over the text and the columns that say
// whose text it is. A reader recomputes it for every text it reads and treats a text whose
// digest differs as none, so a text changed by anything but the service's own writer (or
// moved to another document) is never searched. FNV-1a over 64 bits: fast, stable across
// builds, and no SQL function can produce it, so no trigger or other client writes it
// by accident.

namespace corvane {

inline std::int64_t kept_text_digest(std::initializer_list<std::optional<std::string_view>> parts) {
    std::uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (const std::optional<std::string_view>& part : parts) {
        // Each part ends in a byte of its own, so a NULL, an empty text and the parts'
        // boundaries all differ.
        if (part)
            for (char c : *part) mix(static_cast<unsigned char>(c));
        mix(part ? 0x1f : 0x1e);
    }
    return static_cast<std::int64_t>(hash);
}

}  // namespace corvane
