/*
 * Checks how a raw query string becomes a CursorPageQuery: form decoding, absent against empty
 * fields, and the exact texts of the 400 answers. Unknown keys are ignored even when repeated,
 * while a known key may appear once.
 */
#include "routes/native_v1/lists/list_query.h"

#include <gtest/gtest.h>

#include "http/message.h"

namespace corvane {
namespace {

// The rejection text of reading the query, or "" when it was read.
std::string rejection_of(const char* raw) {
    try {
        read_cursor_page_query(raw);
    } catch (const HttpRejection& rejection) {
        EXPECT_EQ(rejection.status, 400);
        return rejection.text;
    }
    return "";
}

TEST(ListQuery, ReadsEveryFieldWithFormDecoding) {
    // Escapes and "+" are decoded, but values are not trimmed: "%20desc" keeps its leading space,
    // and resolve_resource_sort_direction strips it later.
    CursorPageQuery query = read_cursor_page_query(
        "limit=25&cursor=abc_-&page_mode=&search=50%25+off&filters=%5B%5D&sort_by=Name&sort_dir=%20desc&other=1&other=2");
    EXPECT_EQ(query.limit, 25u);
    EXPECT_EQ(query.cursor, "abc_-");
    EXPECT_EQ(query.page_mode, "");  // present but empty is not absent
    EXPECT_EQ(query.search, "50% off");
    EXPECT_EQ(query.filters, "[]");
    EXPECT_EQ(query.sort_by, "Name");
    EXPECT_EQ(query.sort_dir, " desc");

    CursorPageQuery empty = read_cursor_page_query("");
    EXPECT_FALSE(empty.limit || empty.cursor || empty.page_mode || empty.search || empty.filters || empty.sort_by ||
                 empty.sort_dir);
}

TEST(ListQuery, KeyWithoutValueIsEmptyAndInvalidUtf8IsReplaced) {
    CursorPageQuery query = read_cursor_page_query("cursor&search=a%FFb%");
    EXPECT_EQ(query.cursor, "");
    // The byte FF cannot occur in UTF-8 and becomes U+FFFD, while a "%" without two hex digits
    // stays as it is. The literal is split because "b" would otherwise be read as another hex
    // digit of the escape before it.
    EXPECT_EQ(query.search, "a\xEF\xBF\xBD" "b%");
}

TEST(ListQuery, RefusesWhatDoesNotFitTheRecord) {
    // 18446744073709551616 is one more than UINT64_MAX. Names are decoded before they are
    // compared, so sort%5Fdir counts as a second sort_dir.
    struct Case {
        const char* raw;
        const char* text;
    } cases[] = {
        {"limit=abc", "Failed to deserialize query string: limit: invalid digit found in string"},
        {"limit=-1", "Failed to deserialize query string: limit: invalid digit found in string"},
        {"limit=", "Failed to deserialize query string: limit: cannot parse integer from empty string"},
        {"limit=18446744073709551616", "Failed to deserialize query string: limit: number too large to fit in target type"},
        {"limit=1&limit=2", "Failed to deserialize query string: duplicate field `limit`"},
        {"cursor=a&cursor=a", "Failed to deserialize query string: duplicate field `cursor`"},
        {"sort%5Fdir=asc&sort_dir=desc", "Failed to deserialize query string: duplicate field `sort_dir`"},
    };
    for (const Case& c : cases) EXPECT_EQ(rejection_of(c.raw), c.text) << c.raw;
    EXPECT_EQ(read_cursor_page_query("limit=%2B7").limit, 7u);  // "+" alone is a space
    EXPECT_EQ(read_cursor_page_query("limit=18446744073709551615").limit, UINT64_MAX);
}

}  // namespace
}  // namespace corvane
