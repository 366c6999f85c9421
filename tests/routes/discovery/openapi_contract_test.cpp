// The published contract: the committed text is what the operation table and the named
// shapes generate, every built operation refers only to real shapes, and the schema
// catalog cuts each named block out of the contract.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "routes/discovery/contract_schemas.h"
#include "routes/discovery/openapi_document.h"
#include "routes/discovery/schema_catalog.h"
#include "routes/operations.h"
#include "error/api_error.h"

using namespace corvane;

namespace {

const ContractSchema* find_shape(std::string_view name) {
    for (const auto& shape : contract_schemas())
        if (shape.name == name) return &shape;
    return nullptr;
}

// Names of the schemas a YAML text refers to.
std::vector<std::string> schema_refs(std::string_view yaml) {
    static const std::regex ref(R"(\$ref: '#/components/schemas/(\w+)')");
    std::vector<std::string> names;
    std::string text(yaml);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

}  // namespace

TEST(OpenApiContract, CommittedContractIsWhatTheOperationTableGenerates) {
    std::string generated = build_openapi_text();
    // On a difference, `make contract` rewrites resources/openapi/openapi.yaml.
    ASSERT_EQ(generated.size(), openapi_text().size());
    EXPECT_TRUE(generated == openapi_text());
}

// A YAML 1.1 loader reads these plain scalars as booleans, numbers or dates where YAML 1.2
// reads text (or another number); written quoted, both read the text.
TEST(OpenApiContract, ScalarsThatYaml11ReadsOtherwiseAreQuoted) {
    struct Case {
        std::string_view line, written;
    } cases[] = {
        {"enum: [off, daily, weekly]", "enum: ['off', daily, weekly]"},
        {"enum: [On, YES, n, Y, No, OFF]", "enum: ['On', 'YES', 'n', 'Y', 'No', 'OFF']"},
        {"- on: yes", "- 'on': 'yes'"},
        {"example: 2024-01-31", "example: '2024-01-31'"},
        {"example: 0777", "example: '0777'"},
        {"enum: [0b101, 1_000, 1:30, 0o17, 1e3, .5, 0x1F]",
         "enum: ['0b101', '1_000', '1:30', '0o17', '1e3', '.5', '0x1F']"},
        {"default: ~", "default: '~'"},
        // Read alike by both: kept plain.
        {"required: true", "required: true"},
        {"enum: [null, 12, -3, 2.5, false]", "enum: [null, 12, -3, 2.5, false]"},
        {"type: [string, 'null']", "type: [string, 'null']"},
        {"  - $ref: '#/components/schemas/Book'", "  - $ref: '#/components/schemas/Book'"},
        {"'200':", "'200':"},
        {"url: http://127.0.0.1:26170", "url: http://127.0.0.1:26170"},
        {"description: A text that says no.", "description: A text that says no."},
        {"properties:", "properties:"},
        {"openapi: 3.1.0", "openapi: 3.1.0"},
        {"  - off", "  - 'off'"},
    };
    for (const auto& c : cases) EXPECT_EQ(same_in_yaml_1_1(c.line), c.written) << c.line;
}

// An optional body that a generated client leaves out arrives as the JSON type with no
// bytes; only a route whose body rule is optional takes that as no body.
TEST(OpenApiContract, EveryOptionalContractBodyIsOptionalToTheHttpLayer) {
    for (const auto& op : operation_table())
        if (op.contract.request_body.kind != ContractBody::Kind::None && !op.contract.request_body.required) {
            EXPECT_EQ(op.body, BodyRule::Optional) << op.method << " " << op.path;
        }
}

TEST(OpenApiContract, BuiltOperationsReferToNoPlaceholderShape) {
    for (const auto& op : operation_table()) {
        std::vector<std::string> todo = {op.contract.response_schema ? op.contract.response_schema : op.response_schema};
        const auto& body = op.contract.request_body;
        if (body.kind == ContractBody::Kind::Catalog) todo.push_back(op.request_schema);
        if (body.kind == ContractBody::Kind::Named) todo.push_back(body.text);
        if (body.kind == ContractBody::Kind::Inline)
            for (auto& name : schema_refs(body.text)) todo.push_back(name);
        std::set<std::string> seen;
        while (!todo.empty()) {
            std::string name = todo.back();
            todo.pop_back();
            if (!seen.insert(name).second) continue;
            const ContractSchema* shape = find_shape(name);
            ASSERT_NE(shape, nullptr) << op.method << " " << op.path << " names the undefined schema " << name;
            EXPECT_NE(shape->body, nullptr) << op.method << " " << op.path << " is built but " << name
                                            << " is still a placeholder";
            if (shape->body)
                for (auto& next : schema_refs(shape->body)) todo.push_back(next);
        }
    }
}

TEST(OpenApiContract, EveryShapeIsDefinedOnceAndTheCatalogKeepsItsOrder) {
    std::set<std::string> names;
    for (const auto& shape : contract_schemas()) EXPECT_TRUE(names.insert(shape.name).second) << shape.name;
    EXPECT_EQ(names.size(), 319u);
    auto catalog = schema_catalog();
    ASSERT_EQ(catalog.size(), 295u);
    EXPECT_EQ(catalog.front().dump(),
              R"({"description":"Health response envelope","name":"HealthResponse","path":"/v1/schemas/HealthResponse"})");
    EXPECT_EQ(catalog.back()["name"], "AuditEventList");
    EXPECT_EQ(catalog[57]["name"], "CursorPage");
    EXPECT_EQ(catalog[149]["description"], "Source document input line payload");
    for (const char* contract_only : {"ErrorResponse", "ValidationError", "EntryLine", "DimensionLink"})
        for (const auto& item : catalog) EXPECT_NE(item["name"], contract_only);
}

TEST(SchemaFragment, CutsOneBlockOutOfTheSchemasSection) {
    const std::string contract =
        "openapi: 3.1.0\n"
        "paths:\n"
        "    Book:\n"
        "      type: string\n"
        "components:\n"
        "  parameters:\n"
        "    CompanyId:\n"
        "      name: companyId\n"
        "  schemas:\n"
        "    Book:\n"
        "      type: object\n"
        "      properties:\n"
        "        name:\n"
        "          type: string\n"
        "    Company:  \n"
        "      type: object\r\n"
        "    Last:\n"
        "      type: object\n"
        "      required: [id]\n";
    struct Case {
        const char* name;
        const char* expected;  // nullptr: not found
    };
    const Case cases[] = {
        {"Book", "    Book:\n      type: object\n      properties:\n        name:\n          type: string"},
        {"Company", nullptr},  // its header carries trailing blanks, so no line equals "    Company:"
        {"Last", "    Last:\n      type: object\n      required: [id]"},
        {"CompanyId", nullptr},
        {"book", nullptr},
        {"Missing", nullptr},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(openapi_schema_fragment_text(contract, c.name), c.expected) << c.name;
        } else {
            EXPECT_THROW(openapi_schema_fragment_text(contract, c.name), ApiError) << c.name;
        }
    }
    // A header with trailing blanks still ends the block before it; a CR before LF is dropped.
    const std::string crlf = "components:\r\n  schemas:\r\n    A:\r\n      type: object\r\n    B:\r\n      type: string\r\n";
    EXPECT_EQ(openapi_schema_fragment_text(crlf, "A"), "    A:\n      type: object");
    const std::string before_trailing = "components:\n  schemas:\n    A:\n      type: object\n    B:  \n      x: y\n";
    EXPECT_EQ(openapi_schema_fragment_text(before_trailing, "A"), "    A:\n      type: object");
}

TEST(SchemaFragment, EveryCatalogNameHasItsBlockInTheServedContract) {
    for (const auto& item : schema_catalog()) {
        const std::string name = item["name"];
        std::string fragment = openapi_schema_fragment_text(name);
        EXPECT_TRUE(fragment.starts_with("    " + name + ":\n      ")) << name;
        EXPECT_NE(fragment.back(), '\n') << name;
        EXPECT_NE(openapi_text().find(fragment + "\n"), std::string_view::npos) << name;
    }
}
