/*
 * Prepares typed text for the index query: an FTS5 expression, a LIKE pattern and row limits. Text
 * is split wherever ICU finds neither a letter nor a number, so query operators and punctuation
 * cannot act as syntax. The pattern builder is independent and expects text already lower-cased.
 */
#include "routes/global_search/search_match_query.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "text/ascii.h"

namespace corvane {

namespace {

constexpr size_t kMaxTerms = 8;

bool is_search_character(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

std::optional<std::string> build_global_search_match_query(std::string_view text) {
    std::vector<std::string> tokens;
    std::string token;
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length && tokens.size() < kMaxTerms;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        // U8_NEXT gives a negative value for ill-formed bytes, which therefore end a token as a
        // blank does.
        if (c >= 0 && is_search_character(c)) {
            token.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        } else if (!token.empty()) {
            tokens.push_back(std::move(token));
            token.clear();
        }
    }
    // A token running to the end of the text has no separator after it to store it.
    if (!token.empty() && tokens.size() < kMaxTerms) tokens.push_back(std::move(token));
    if (tokens.empty()) return std::nullopt;

    std::string query;
    for (const std::string& raw : tokens) {
        std::string term = "\"";
        // A quote cannot be part of a token; doubling keeps the term quoted all the same.
        for (char c : ascii_lower(raw)) term += c == '"' ? std::string("\"\"") : std::string(1, c);
        // "Inv-42" becomes "inv"* AND "42"*.
        query += (query.empty() ? "" : " AND ") + term + "\"*";
    }
    return query;
}

std::uint64_t effective_search_limit(std::optional<std::uint64_t> limit) {
    if (!limit) return 12;
    return std::clamp<std::uint64_t>(*limit, 1, 20);
}

// Limit 1 fetches 8 rows, 12 fetches 48 and 20 fetches 80.
std::uint64_t search_fetch_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit * 4, 8, 80); }

std::string search_title_prefix_pattern(std::string_view lowered_text) {
    std::string pattern;
    for (char c : lowered_text) {
        // Unescaped, these would act as wildcards or escapes: "50%" becomes "50\%%", where only
        // the last sign is a wildcard.
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

}  // namespace corvane
