// The search box's text as the index query binds it, and statuses as people read them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routes/global_search/search_hydration.h"
#include "routes/global_search/search_match_query.h"

namespace corvane {
namespace {

// Spaces, hyphens, underscores and other punctuation split the text, so INV-0042 gives two terms.
// Quoting makes a typed NEAR or OR a word to find, not a search operator. Terms after the eighth
// are dropped, and text without a term gives nullopt, not an empty query.
TEST(SearchMatchQuery, TokensBecomeQuotedPrefixTermsJoinedByAnd) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"INV-0042 Acme", R"("inv"* AND "0042"* AND "acme"*)"},
        {"snake_case", R"("snake"* AND "case"*)"},
        {"\xC3\x89" "clair", "\"\xC3\x89" "clair\"*"},  // only ASCII letters are lower-cased
        {"50%", R"("50"*)"},
        {"one two three four five six seven eight nine ten",
         R"("one"* AND "two"* AND "three"* AND "four"* AND "five"* AND "six"* AND "seven"* AND "eight"*)"},
        {"NEAR(\"x\" OR y)", R"("near"* AND "x"* AND "or"* AND "y"*)"},
        {"!?", std::nullopt},
        {"--", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, query] : cases) EXPECT_EQ(build_global_search_match_query(text), query) << text;
}

TEST(SearchMatchQuery, LimitsAndTitlePatterns) {
    // No limit means 12; a given one is held between 1 and 20.
    EXPECT_EQ(effective_search_limit(std::nullopt), 12u);
    EXPECT_EQ(effective_search_limit(0), 1u);
    EXPECT_EQ(effective_search_limit(7), 7u);
    EXPECT_EQ(effective_search_limit(21), 20u);
    // These values are four times the search limit but no less than eight: 1 gives 8, not 4.
    EXPECT_EQ(search_fetch_limit(1), 8u);
    EXPECT_EQ(search_fetch_limit(12), 48u);
    EXPECT_EQ(search_fetch_limit(20), 80u);
    // Wildcards in the text itself are escaped with a backslash, as is the backslash; only the
    // final % matches freely.
    EXPECT_EQ(search_title_prefix_pattern("50%_a\\b"), "50\\%\\_a\\\\b%");
}

TEST(SearchMatchQuery, StatusLabels) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"soft_closed", "Soft Closed"}, {"reviewed_exception", "Reviewed Exception"}, {"ACTIVE", "Active"},
        {"statement-only", "Statement Only"}, {"a__b", "A B"}, {"", ""}, {"__", ""},
    };
    // A run of underscores gives one space, and a status made only of them gives an empty label.
    for (const auto& [status, label] : cases) EXPECT_EQ(display_status_label(status), label) << status;
}

}  // namespace
}  // namespace corvane
