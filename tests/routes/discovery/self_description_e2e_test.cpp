// The self-description seen from outside: the real binary, no token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "routes/discovery/catalog_lookup.h"
#include "routes/discovery/openapi_document.h"
#include "routes/discovery/route_describer.h"
#include "support/test_server.h"

using corvane::testing::TestServer;
using nlohmann::json;
using corvane::testing::server;

// The three targets must give one and the same endpoint list, and the query string on the last
// must not change it. The numbers pin paths and operations separately: 121 + 16 + 165 = 302
// operations spread over 251 endpoints, so some endpoints carry more than one method.
TEST(SelfDescriptionHttp, DiscoveryAndIndexAnswerWithoutToken) {
    for (auto target : {"/api/discovery", "/v1", "/v1?anything=1"}) {
        auto r = server().request("GET", target);
        ASSERT_EQ(r.status, 200) << target << " " << r.body.substr(0, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        json body = json::parse(r.body);
        const json& endpoints = body["endpoints"];
        ASSERT_EQ(endpoints.size(), 251u) << target;
        std::map<std::string, int> methods;
        for (const auto& entry : endpoints)
            for (const auto& operation : entry["operations"]) methods[operation["method"]]++;
        // Comparing the whole map, rather than three lookups, also fails on a method that is not
        // listed here, since it would add a fourth key.
        EXPECT_EQ(methods, (std::map<std::string, int>{{"GET", 121}, {"PATCH", 16}, {"POST", 165}})) << target;
        EXPECT_EQ(endpoints, corvane::testing::shared_catalog()) << target;
    }
}

// The catalog itself drives the loop, so a route added to it is covered here without an edit. Its
// templates are turned into concrete paths first, because OPTIONS is asked of a real path and not
// of one with placeholders.
TEST(SelfDescriptionHttp, OptionsOnEveryCatalogPathDescribesIt) {
    for (const auto& entry : corvane::testing::shared_catalog()) {
        std::string path = corvane::testing::concrete_path(entry["path"], "p1");
        auto r = server().request("OPTIONS", path, {{"Origin", "http://localhost:1420"}});
        ASSERT_EQ(r.status, 200) << path << " " << r.body.substr(0, 200);
        json body = json::parse(r.body);
        EXPECT_EQ(body["matched_route"], path);
        // The described path only has to match the concrete one, not equal the entry's own
        // template. A concrete action path can be described by the item template instead, as the
        // invoice case in PreflightOnConcretePaths shows.
        EXPECT_TRUE(corvane::route_matches(body["path"].get<std::string>(), path)) << path;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:1420") << path;
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,PATCH,OPTIONS") << path;
        EXPECT_FALSE(r.has_header("Allow")) << path;
    }
}

TEST(SelfDescriptionHttp, PreflightOnConcretePaths) {
    // Each row pairs a requested target with the template whose description must come back. The
    // invoice row shows that "i1:void" is taken whole as the invoice id, although POST is named as
    // the requested method; the describe row shows that the query string plays no part in the
    // match.
    struct Case {
        std::string target, described;
    } cases[] = {
        {"/v1/books/b1/entries/e1:post", "/v1/books/{book_id}/entries/{entry_id}:post"},
        {"/v1/books/b1/invoices/i1:void", "/v1/books/{book_id}/invoices/{invoice_id}"},
        {"/v1/books/b1/reports/other", "/v1/books/{book_id}/reports/{report_name}"},
        {"/v1/describe?route=/v1", "/v1/describe"},
        {"/api/admin/backups:delete", "/api/admin/backups:delete"},
        {"/health", "/health"},
    };
    for (const auto& c : cases) {
        auto r = server().request("OPTIONS", c.target,
                                  {{"Origin", "tauri://localhost"}, {"Access-Control-Request-Method", "POST"}});
        ASSERT_EQ(r.status, 200) << c.target;
        json body = json::parse(r.body);
        EXPECT_EQ(body["path"], c.described) << c.target;
        // The operations must be those of the described template in the catalog, so a right path
        // with another route's operations still fails.
        EXPECT_EQ(body["operations"], corvane::testing::catalog_entry(c.described)["operations"]);
        // This origin differs from the one in the test above, and each is answered with itself; a
        // single fixed value or a wildcard would fail one of the two.
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "tauri://localhost");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
                  "Authorization,Content-Type,Idempotency-Key,X-Request-Id,X-Agent-Id,X-Principal-Id");
    }
}

TEST(SelfDescriptionHttp, DescribeOverHttp) {
    // The method settles an ambiguous path: with POST the text resolves to the ":void" action, and
    // without a method the same text resolves to the invoice item.
    auto action = server().request("GET", "/v1/describe?route=/v1/books/b1/invoices/i1:void&method=POST");
    ASSERT_EQ(action.status, 200) << action.body;
    EXPECT_EQ(json::parse(action.body)["path"], "/v1/books/{book_id}/invoices/{invoice_id}:void");
    auto item = server().request("GET", "/v1/describe?route=/v1/books/b1/invoices/i1:void");
    EXPECT_EQ(json::parse(item.body)["path"], "/v1/books/{book_id}/invoices/{invoice_id}");

    // A missing route parameter is refused as plain text, while a route that matches nothing gets
    // the JSON error envelope further down. Clients therefore cannot parse every failure here as
    // JSON.
    auto missing = server().request("GET", "/v1/describe?method=GET");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `route`");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test that lets a charset follow.
    EXPECT_EQ(missing.header("Content-Type").rfind("text/plain", 0), 0u);

    auto unknown = server().request("GET", "/v1/describe?route=/v1/nothing");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":{"code":"ROUTE_NOT_FOUND","message":"route description not found"}})");
}

TEST(SelfDescriptionHttp, TheContractIsServedUnchangedWithoutToken) {
    auto contract = server().request("GET", "/v1/openapi");
    auto alias = server().request("GET", "/v1/openapi.yaml");
    ASSERT_EQ(contract.status, 200);
    ASSERT_EQ(alias.status, 200);
    EXPECT_EQ(contract.header("Content-Type"), "application/yaml");
    EXPECT_EQ(alias.header("Content-Type"), "application/yaml");
    EXPECT_EQ(contract.body, alias.body);
    EXPECT_TRUE(contract.body.starts_with("openapi: 3.1.0\n"));
    EXPECT_EQ(contract.body.back(), '\n');
    // The committed contract is what the shapes generate (OpenApiContract), so the served
    // text is pinned to them byte for byte.
    EXPECT_TRUE(contract.body == corvane::openapi_text());
}

TEST(SelfDescriptionHttp, TheServedSchemaCatalogIsPinned) {
    auto list = server().request("GET", "/v1/schemas");
    ASSERT_EQ(list.status, 200);
    // Names, order and descriptions of the catalog as clients read them; a deliberate change to
    // the catalog updates this digest.
    EXPECT_EQ(corvane::crypto::sha256_hex(list.body), "136a717e6d0c652a8adf44f70fadfcc3af4450e80c65b32260e640202bedeba5");
}

TEST(SelfDescriptionHttp, SchemaCatalogListsAndResolvesNamesCaseSensitively) {
    auto list = server().request("GET", "/v1/schemas");
    ASSERT_EQ(list.status, 200);
    json items = json::parse(list.body)["items"];
    ASSERT_EQ(items.size(), 295u);
    // The JSON library keeps object keys in sorted order, so the dumped text is stable whatever
    // order the server wrote them in.
    EXPECT_EQ(items[0].dump(),
              R"({"description":"Health response envelope","name":"HealthResponse","path":"/v1/schemas/HealthResponse"})");

    auto one = server().request("GET", "/v1/schemas/HealthResponse");
    ASSERT_EQ(one.status, 200) << one.body;
    json descriptor = json::parse(one.body);
    std::vector<std::string> keys;
    // The keys come out alphabetically, and the exact list below fails on an added field as well
    // as on a missing one.
    for (auto& [key, value] : descriptor.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"canonical_contract", "description", "name", "openapi_ref",
                                              "schema_format", "schema_yaml"}));
    EXPECT_EQ(descriptor["openapi_ref"], "#/components/schemas/HealthResponse");
    EXPECT_EQ(descriptor["canonical_contract"], "/v1/openapi");
    EXPECT_EQ(descriptor["schema_format"], "openapi-component-schema-yaml");
    std::string yaml = descriptor["schema_yaml"];
    // The fragment keeps the indentation it has inside a full document, four blanks before the
    // name and six before its content, and ends without a line break.
    EXPECT_TRUE(yaml.starts_with("    HealthResponse:\n      "));
    EXPECT_NE(yaml.back(), '\n');

    // "healthresponse" differs from the name resolved above only in case, so finding it would mean
    // the lookup folds case.
    for (auto name : {"EntryLine", "DimensionLink", "journalentry", "healthresponse", "ErrorResponse"}) {
        auto missing = server().request("GET", std::string("/v1/schemas/") + name);
        EXPECT_EQ(missing.status, 404) << name;
        EXPECT_EQ(missing.body, R"({"error":{"code":"SCHEMA_NOT_FOUND","message":"schema not found"}})") << name;
    }
}
