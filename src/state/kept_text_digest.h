#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

// The digest stored beside each kept search text over the text and the columns that say
// whose text it is. A reader recomputes it for every text it reads and treats a text whose
// digest differs as none, so a text changed by anything but the service's own writer (or
// moved to another document) is never searched. FNV-1a over 64 bits, fed eight bytes at a
// time (read little-endian) with a shift after each multiply: a search reads every text of
// a list, and byte by byte the digest cost more than the rest of the search. Stable across
// builds, and no SQL function can produce it, so no trigger or other client writes it by
// accident.

namespace corvane {

// The digest's arithmetic, fed a word or a text at a time.
class WordDigest {
public:
    void mix(std::uint64_t word) {
        hash_ ^= word;
        hash_ *= 1099511628211ull;
        hash_ ^= hash_ >> 32;
    }
    void mix_bytes(const void* data, std::size_t size) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        std::size_t left = size;
        for (; left >= 8; bytes += 8, left -= 8) {
            std::uint64_t word = 0;
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(&word, bytes, sizeof word);  // one load, where the loop below is eight
            } else {
                for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
            }
            mix(word);
        }
        for (; left > 0; ++bytes, --left) mix(*bytes);
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 14695981039346656037ull;
};

inline std::int64_t kept_text_digest(std::initializer_list<std::optional<std::string_view>> parts) {
    WordDigest digest;
    for (const std::optional<std::string_view>& part : parts) {
        if (part) digest.mix_bytes(part->data(), part->size());
        // Each part ends in a word of its own, with its length, so a NULL, an empty text
        // and the parts' boundaries all differ.
        digest.mix(part ? (0x1f00000000000000ull | part->size()) : 0x1e00000000000000ull);
    }
    return static_cast<std::int64_t>(digest.value());
}

}  // namespace corvane
