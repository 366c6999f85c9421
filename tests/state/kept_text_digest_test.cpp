#include "state/kept_text_digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kept_text_digest_test {

using corvane::kept_text_digest;

// Digests as stored by earlier builds (written byte by byte then) of the text that starts at
// byte 3 of `pattern()`, alone and among other parts: every stored digest must read back the same.
struct StoredDigest {
    std::size_t length;
    std::int64_t alone;
    std::int64_t among_parts;
};
constexpr StoredDigest kStored[] = {
    {0, -404271405331248493ll, 3176036246183713066ll},
    {1, 2002507998839159562ll, -9222619579300559638ll},
    {7, 4734475519587653253ll, -1901690171666125102ll},
    {8, -7666091760205281650ll, -938171171519932356ll},
    {9, -637541639207020082ll, -381294641682837684ll},
    {15, -4124706164521724590ll, 218233728165510236ll},
    {16, 2894235008492423007ll, 2666503639795162257ll},
    {17, 4149265198538626102ll, -6797609804903049630ll},
    {63, 2693214104723726055ll, -4069509726915719660ll},
    {64, 5648713064725440265ll, -3888697543413876545ll},
    {65, 8590814884312748497ll, 1790239530978176249ll},
    {200, -3983236354805258968ll, 5061476462258879121ll},
};

// Bytes above 0x7f among them.
std::string pattern() {
    std::string source;
    for (int i = 0; i < 300; ++i) source += static_cast<char>((i * 37 + 11) % 256);
    return source;
}

TEST(KeptTextDigest, GivesTheDigestsStoredBeforeForTextsOfEveryLengthAndAlignment) {
    const std::string source = pattern();
    for (const StoredDigest& stored : kStored) {
        const std::string text = source.substr(3, stored.length);
        // The same bytes at every offset from an aligned start.
        for (std::size_t offset = 0; offset < 8; ++offset) {
            const std::string buffer = std::string(offset, 'x') + text;
            const std::string_view view = std::string_view(buffer).substr(offset);
            EXPECT_EQ(kept_text_digest({view}), stored.alone) << offset << "+" << stored.length;
            EXPECT_EQ(kept_text_digest({"entry-id", std::nullopt, view, "book"}), stored.among_parts)
                << offset << "+" << stored.length;
        }
    }
    EXPECT_NE(kept_text_digest({std::string_view("")}), kept_text_digest({std::nullopt}));
}

}  // namespace kept_text_digest_test
