// Nullable members are written the way JSON Schema reads them, whatever form a shape's YAML
// gave them in.
#include <gtest/gtest.h>

#include <stdexcept>

#include "routes/discovery/schema_members.h"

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
