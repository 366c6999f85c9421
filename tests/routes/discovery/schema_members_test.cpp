// Nullable members are written the way JSON Schema reads them, whatever form a shape's YAML
// gave them in.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <unicode/utf8.h>
#include <vector>

#include "routes/discovery/schema_members.h"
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

// The contract's non-blank pattern, read as JSON Schema reads it (ECMAScript), holds for a
// one-character text exactly when the service's trimming leaves something of it: every
// Unicode scalar value is tried.
TEST(SchemaMembers, TheNonBlankPatternAgreesWithTheServiceTrimmingOnEveryCharacter) {
    const std::string pattern(kNonBlankPattern);
    const std::wregex non_blank(std::wstring(pattern.begin(), pattern.end()), std::regex::ECMAScript);
    std::vector<std::string> disagreements;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        char utf8[4];
        int32_t length = 0;
        UBool error = false;
        U8_APPEND(utf8, length, 4, static_cast<UChar32>(c), error);
        ASSERT_FALSE(error) << static_cast<uint32_t>(c);
        const bool kept = !corvane::trim_unicode_view(std::string_view(utf8, static_cast<size_t>(length))).empty();
        const std::wstring text(1, static_cast<wchar_t>(c));
        if (std::regex_search(text, non_blank) != kept)
            disagreements.push_back(std::to_string(static_cast<uint32_t>(c)));
    }
    EXPECT_TRUE(disagreements.empty()) << "code points the pattern and the trimming read apart: "
                                       << ::testing::PrintToString(disagreements);
}
