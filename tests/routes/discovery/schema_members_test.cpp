// Nullable members are written the way JSON Schema reads them, whatever form a shape's YAML
// gave them in.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <unicode/utf8.h>
#include <vector>

#include "decimal/decimal.h"
#include "error/api_error.h"
#include "files/path_resolver.h"
#include "routes/discovery/schema_members.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "text/unicode.h"

using namespace corvane::schema_members;

TEST(SchemaNullTypes, NullJoinsTheTypeOrBecomesAnAlternativeToAReference) {
    struct Case {
        const char* yaml;
        const char* expected;
    };
    const Case cases[] = {
        {"type: string\nnullable: true", "type: [string, 'null']"},
        {"type: [string, number]\nnullable: true\nformat: date", "type: [string, number, 'null']\nformat: date"},
        {"type: string\nenum: [a, b]\nnullable: true", "type: [string, 'null']\nenum: [a, b, null]"},
        // A nested member keeps its neighbours and its indentation.
        {"type: object\nproperties:\n  a:\n    type: array\n    nullable: true\n    items:\n      type: string\n  b:\n"
         "    type: integer",
         "type: object\nproperties:\n  a:\n    type: [array, 'null']\n    items:\n      type: string\n  b:\n"
         "    type: integer"},
        {"properties:\n  d:\n    nullable: true\n    $ref: '#/components/schemas/D'",
         "properties:\n  d:\n    oneOf:\n      - $ref: '#/components/schemas/D'\n      - type: 'null'"},
        {"properties:\n  d:\n    nullable: true\n    allOf:\n      - $ref: '#/components/schemas/D'\n  e:\n"
         "    type: string",
         "properties:\n  d:\n    oneOf:\n      - $ref: '#/components/schemas/D'\n      - type: 'null'\n  e:\n"
         "    type: string"},
        // A mapping that opens a list item starts on the dash line.
        {"items:\n  - type: string\n    nullable: true", "items:\n  - type: [string, 'null']"},
        {"type: array\nnullable: false", "type: array"},
        {"type: string", "type: string"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_null_types(c.yaml), c.expected) << c.yaml;
}

TEST(SchemaNullTypes, HelpersWriteNoNullableKeyword) {
    EXPECT_EQ(or_null(ref_to("Book")), "oneOf:\n  - $ref: '#/components/schemas/Book'\n  - type: 'null'");
    EXPECT_EQ(or_null(kAmount), "type: [string, number, 'null']\npattern: ^[-+]?[0-9]+(\\.[0-9]+)?$");
    EXPECT_EQ(nullable_array_of(kString), "type: [array, 'null']\nitems:\n  type: string");
}

TEST(SchemaNullTypes, ANullableItCannotPlaceIsAnError) {
    EXPECT_THROW(with_null_types("description: x\nnullable: true"), std::logic_error);
    EXPECT_THROW(with_null_types("nullable: true\nallOf:\n  - $ref: '#/a'\n  - $ref: '#/b'"), std::logic_error);
}

TEST(SchemaMembers, AnyOfListsEachAlternativeAsAnItemWithItsLinesKeptTogether) {
    EXPECT_EQ(any_of({ref_to("Item"), record({{"b", kString}, {"a", kInteger}})}),
              "anyOf:\n  - $ref: '#/components/schemas/Item'\n  - type: object\n    required: [a, b]\n    properties:\n"
              "      a:\n        type: integer\n      b:\n        type: string");
}

namespace {

// A pattern as the contract's YAML gives it to a reader: a single-quoted scalar as written,
// a double-quoted one with its escapes (only \\ and \uXXXX occur) turned into characters.
std::wstring pattern_as_read(std::string_view scalar) {
    std::wstring out;
    if (scalar.front() == '\'') {
        for (char c : scalar.substr(1, scalar.size() - 2)) out += static_cast<wchar_t>(c);
        return out;
    }
    EXPECT_EQ(scalar.front(), '"');
    const std::string_view inner = scalar.substr(1, scalar.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != '\\') {
            out += static_cast<wchar_t>(inner[i]);
        } else if (inner[i + 1] == '\\') {
            out += L'\\';
            ++i;
        } else {
            EXPECT_EQ(inner[i + 1], 'u') << scalar;
            out += static_cast<wchar_t>(std::stoul(std::string(inner.substr(i + 2, 4)), nullptr, 16));
            i += 5;
        }
    }
    return out;
}

std::string utf8_of(char32_t c) {
    char utf8[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(utf8, length, 4, static_cast<UChar32>(c), error);
    EXPECT_FALSE(error) << static_cast<uint32_t>(c);
    return std::string(utf8, static_cast<size_t>(length));
}

// The code points on which a pattern, read as JSON Schema reads it (ECMAScript), and the
// service's own test of a one-character text disagree: every Unicode scalar value is tried.
template <typename ServiceTakes>
std::vector<std::string> disagreements(std::string_view scalar, ServiceTakes takes) {
    const std::wregex pattern(pattern_as_read(scalar), std::regex::ECMAScript);
    std::vector<std::string> found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::wstring text(1, static_cast<wchar_t>(c));
        if (std::regex_search(text, pattern) != takes(utf8_of(c))) found.push_back(std::to_string(static_cast<uint32_t>(c)));
    }
    return found;
}

}  // namespace

// A text the pattern admits is one the service's trimming leaves something of, and the
// other way round.
TEST(SchemaMembers, TheNonBlankPatternAgreesWithTheServiceTrimmingOnEveryCharacter) {
    // No \u regex escape reaches a reader: the characters stand as themselves.
    EXPECT_EQ(pattern_as_read(kNonBlankPattern).find(L"\\u"), std::wstring::npos);
    const auto found = disagreements(kNonBlankPattern, [](const std::string& text) {
        return !corvane::trim_unicode_view(text).empty();
    });
    EXPECT_TRUE(found.empty()) << "code points the pattern and the trimming read apart: " << ::testing::PrintToString(found);
}

// A local path the pattern admits is one the path layer takes, character by character.
TEST(SchemaMembers, ThePathPatternsAgreeWithThePathLayerOnEveryCharacter) {
    auto path_layer_takes = [](const std::string& text) {
        try {
            corvane::ensure_path_text(text, "path");
            return true;
        } catch (const corvane::ApiError&) {
            return false;
        }
    };
    auto found = disagreements(CORVANE_PATH_TEXT_PATTERN, path_layer_takes);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    found = disagreements(CORVANE_NON_BLANK_PATH_PATTERN, [&](const std::string& text) {
        return path_layer_takes(text) && !corvane::trim_unicode_view(text).empty();
    });
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// Each pattern admits the whole numbers from 1 to its bound (with leading zeros) and none above.
TEST(SchemaMembers, AWholeNumberPatternStopsAtItsBound) {
    for (const std::string most : {"1", "5", "10", "99", "100", "4294967295", "9223372036853"}) {
        const std::regex pattern("^" + whole_number_up_to_pattern(most) + "$", std::regex::ECMAScript);
        const unsigned long long bound = std::stoull(most);
        for (unsigned long long n : {1ULL, 2ULL, 9ULL, 10ULL, 11ULL, 99ULL, 100ULL, 101ULL, 4294967295ULL, 4294967296ULL,
                                     9223372036853ULL, 9223372036854ULL, bound - 1, bound, bound + 1, bound * 10})
            if (n > 0) {
                EXPECT_EQ(std::regex_match(std::to_string(n), pattern), n <= bound) << n << " against " << most;
            }
        EXPECT_TRUE(std::regex_match("00" + most, pattern)) << most;
        EXPECT_FALSE(std::regex_match("0", pattern)) << most;
    }
}

// Ledger money stops one whole unit below the ledger's limit, whatever the scale rounds to.
TEST(SchemaMembers, LedgerMoneyStopsBelowTheLedgerLimit) {
    const corvane::Decimal most = *corvane::Decimal::parse(std::string(kLedgerWholeMost));
    EXPECT_LT(most + corvane::Decimal(1), corvane::ledger_total_limit());
    EXPECT_GT(most + corvane::Decimal(2), corvane::ledger_total_limit());
    struct Case {
        Sign sign;
        const char* text;
        bool admitted;
    };
    const Case cases[] = {
        {Sign::positive, "9223372036853.99", true}, {Sign::positive, "9223372036854", false},
        {Sign::positive, "0.01", true},             {Sign::positive, "0", false},
        {Sign::positive, "0.000", false},           {Sign::positive, "-1", false},
        {Sign::positive, "+007", true},             {Sign::non_negative, "0", true},
        {Sign::non_negative, "-0.5", false},        {Sign::any, "-9223372036853", true},
        {Sign::any, "-9223372036854", false},       {Sign::any, "1e3", false},
    };
    for (const auto& c : cases) {
        const std::string schema = ledger_money(c.sign, Given::text_only);
        const std::string pattern = schema.substr(schema.find("pattern: ") + 9);
        EXPECT_EQ(std::regex_search(std::string(c.text), std::regex(pattern, std::regex::ECMAScript)), c.admitted)
            << c.text << " against " << pattern;
    }
}

// A member that takes a JSON number states the range its text reads in, unless it has bounds
// of its own; members of other types are left alone.
TEST(SchemaMembers, NumberBoundsJoinEveryDecimalThatTakesANumber) {
    const std::string band = "not:\n  type: number\n  exclusiveMinimum: -0.00001\n  exclusiveMaximum: 0.00001\n"
                             "  not:\n    const: 0";
    struct Case {
        std::string yaml, expected;
    };
    const Case cases[] = {
        {"type: [string, number]\npattern: x",
         "type: [string, number]\nexclusiveMinimum: -10000000000000000\nexclusiveMaximum: 10000000000000000\n" + band +
             "\npattern: x"},
        {"properties:\n  a:\n    type: [string, number, 'null']\n    minimum: 0\n  type:\n    type: string",
         "properties:\n  a:\n    type: [string, number, 'null']\n    exclusiveMaximum: 10000000000000000\n" +
             corvane::schema_members::indent_lines(band, 4) + "\n    minimum: 0\n  type:\n    type: string"},
        {"items:\n  - type: [string, number]\n    maximum: 5\n    exclusiveMinimum: 0",
         "items:\n  - type: [string, number]\n" + corvane::schema_members::indent_lines(band, 4) +
             "\n    maximum: 5\n    exclusiveMinimum: 0"},
        {"type: number", "type: number"},
        {"type: [integer, string]", "type: [integer, string]"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_number_bounds(c.yaml), c.expected) << c.yaml;
}

TEST(SchemaMembers, ADescriptionThatPlainYamlWouldMisreadIsAnError) {
    EXPECT_THROW(described(kString, "a text: with a colon"), std::logic_error);
    EXPECT_THROW(described(kString, "a text #with a hash"), std::logic_error);
    EXPECT_EQ(described(kString, "a:b and a#b"), "type: string\ndescription: a:b and a#b");
}
