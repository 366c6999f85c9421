#include "state/kept_text_digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kept_text_digest_test {

using corvane::kept_text_digest;

// The digest as first written, byte by byte: every digest stored must be read back the same.
std::int64_t digest_byte_by_byte(const std::vector<std::optional<std::string_view>>& parts) {
    std::uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](std::uint64_t word) {
        hash ^= word;
        hash *= 1099511628211ull;
        hash ^= hash >> 32;
    };
    for (const std::optional<std::string_view>& part : parts) {
        if (part) {
            std::size_t at = 0;
            for (; part->size() - at >= 8; at += 8) {
                std::uint64_t word = 0;
                for (int i = 7; i >= 0; --i) word = word << 8 | static_cast<unsigned char>((*part)[at + i]);
                mix(word);
            }
            for (; at < part->size(); ++at) mix(static_cast<unsigned char>((*part)[at]));
        }
        mix(part ? (0x1f00000000000000ull | part->size()) : 0x1e00000000000000ull);
    }
    return static_cast<std::int64_t>(hash);
}

TEST(KeptTextDigest, GivesTheDigestsStoredBeforeForTextsOfEveryLengthAndAlignment) {
    // Bytes above 0x7f and text at every offset from an aligned start.
    std::string source;
    for (int i = 0; i < 300; ++i) source += static_cast<char>((i * 37 + 11) % 256);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 200}) {
            const std::string_view text = std::string_view(source).substr(offset, length);
            EXPECT_EQ(kept_text_digest({text}), digest_byte_by_byte({text})) << offset << "+" << length;
            EXPECT_EQ(kept_text_digest({"entry-id", std::nullopt, text, "book"}),
                      digest_byte_by_byte({"entry-id", std::nullopt, text, "book"}))
                << offset << "+" << length;
        }
    }
    EXPECT_NE(kept_text_digest({std::string_view("")}), kept_text_digest({std::nullopt}));
}

}  // namespace kept_text_digest_test
