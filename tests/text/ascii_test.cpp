#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace ascii_test {

using corvane::ascii_lower_char;
using corvane::ascii_lower_in_place;

// Each byte lowered as ascii_lower_char lowers it alone, whatever its neighbours and its
// place in a word, and nothing outside the range touched.
TEST(AsciiLowerInPlace, LowersEveryByteAsTheCharacterFunctionDoesAtEveryPlace) {
    for (int value = 0; value < 256; ++value) {
        for (std::size_t length = 1; length <= 19; ++length) {
            for (std::size_t place = 0; place < length; ++place) {
                // Neighbours that sit next to the letter range on either side.
                std::string text = "[@Z[a`zA{" + std::string(length, 'Q') + "]";
                const std::size_t first = 4;
                text[first + place] = static_cast<char>(value);
                std::string expected = text;
                for (std::size_t i = first; i < first + length; ++i) expected[i] = ascii_lower_char(expected[i]);
                ascii_lower_in_place(text.data() + first, text.data() + first + length);
                ASSERT_EQ(text, expected) << "byte " << value << " at " << place << " of " << length;
            }
        }
    }
}

}  // namespace ascii_test
