/*
 * Calls the discovery handlers directly and checks the JSON that a client reads to learn the
 * service. The first test pins the manifest's members and its ordered learning steps, the second
 * holds the /v1 index to the same catalog and authentication block, and the third pins that block
 * at its source, auth_manifest(). The expected key lists are in sorted order because
 * nlohmann::json keeps object members sorted by name, so a new member has to go in its
 * alphabetical place.
 */
#include "routes/discovery/discovery_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/message.h"
#include "routes/discovery/catalog_lookup.h"
#include "routes/handlers.h"

using namespace corvane;
using nlohmann::json;

namespace {

// Takes the request by value, since a handler wants a non-const reference, to which a temporary
// could not bind. A wrong status is recorded but does not stop the test; a body that is not JSON
// makes parse throw, which does.
json answer_of(HttpResponse (*handler)(Request&), Request req = {}) {
    HttpResponse response = handler(req);
    EXPECT_EQ(response.status, 200);
    return json::parse(response.body);
}

std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace

TEST(DiscoveryManifest, MembersAndLearningSteps) {
    Request req;
    HttpResponse raw = api_discovery(req);
    // rfind with position 0 can only match at the start, so this is a prefix check. It reads the
    // raw text because parsing would hide the compact spacing and the member order.
    EXPECT_EQ(raw.body.rfind(R"({"authentication":{"authorities":["maker","approver"],)", 0), 0u);
    json manifest = json::parse(raw.body);
    EXPECT_EQ(keys_of(manifest),
              (std::vector<std::string>{"authentication", "description", "desktop_shell", "endpoints", "entrypoints",
                                        "learn_how_to_call", "mode", "service", "ui_stack"}));
    EXPECT_EQ(manifest["service"], "corvane-core");
    EXPECT_EQ(manifest["mode"], "local-desktop-service");
    EXPECT_EQ(manifest["desktop_shell"], "desktop-app");
    EXPECT_EQ(manifest["ui_stack"], "react-typescript");
    EXPECT_EQ(manifest["entrypoints"],
              json({{"api_index", "/v1"},
                    {"health", "/api/health"},
                    {"openapi", "/v1/openapi"},
                    {"route_describer", "/v1/describe?route=/v1/books/{book_id}/entries&method=POST"},
                    {"schema_index", "/v1/schemas"}}));
    const json& steps = manifest["learn_how_to_call"];
    ASSERT_EQ(steps.size(), 4u);
    std::vector<std::string> paths;
    for (size_t i = 0; i < steps.size(); ++i) {
        // nlohmann::json compares numbers by value, so 1.0 would equal 1 below; this line also
        // demands an integer.
        EXPECT_TRUE(steps[i]["step"].is_number_integer());
        EXPECT_EQ(steps[i]["step"], i + 1);
        EXPECT_EQ(steps[i]["method"], "GET");
        paths.push_back(steps[i]["path"]);
    }
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/api/discovery", "/v1/schemas",
                                        "/v1/describe?route=/v1/books/{book_id}/entries&method=POST", "/v1/openapi"}));
    EXPECT_EQ(manifest["endpoints"], corvane::testing::shared_catalog());
}

TEST(DiscoveryManifest, ApiIndexCarriesTheSameCatalog) {
    Request with_everything;
    // The handler has to answer 200 with the full index even with a stray query and a meaningless
    // token.
    with_everything.query = "x=1";
    with_everything.headers = {{"Authorization", "Bearer nonsense"}};
    json index = answer_of(&api_index, with_everything);
    EXPECT_EQ(keys_of(index), (std::vector<std::string>{"authentication", "describe", "endpoints", "openapi", "schemas",
                                                        "summary", "version"}));
    EXPECT_EQ(index["version"], "v1");
    EXPECT_EQ(index["describe"], "/v1/describe");
    EXPECT_EQ(index["openapi"], "/v1/openapi");
    EXPECT_EQ(index["schemas"], "/v1/schemas");
    EXPECT_EQ(index["endpoints"][0]["path"], "/health") << "the index is not filtered to /v1";
    json manifest = answer_of(&api_discovery);
    EXPECT_EQ(index["endpoints"], manifest["endpoints"]);
    EXPECT_EQ(index["authentication"], manifest["authentication"]);
}

TEST(DiscoveryManifest, AuthenticationBlock) {
    json auth = auth_manifest();
    EXPECT_EQ(keys_of(auth), (std::vector<std::string>{"authorities", "bootstrap_token_env", "header_examples", "note",
                                                       "scopes", "type"}));
    EXPECT_EQ(auth["authorities"], json::array({"maker", "approver"}));
    EXPECT_EQ(auth["scopes"], json::array({"read", "draft_write", "post", "admin"}));
    EXPECT_EQ(auth["bootstrap_token_env"], "CORVANE_BOOTSTRAP_TOKEN");
    EXPECT_EQ(auth["type"], "bearer");
    // Comparing the text pins names, placeholder values and the absence of further headers in one
    // go.
    EXPECT_EQ(auth["header_examples"].dump(),
              R"({"Authorization":"Bearer <token>","Idempotency-Key":"opaque-unique-key",)"
              R"("X-Agent-Id":"agent-name-or-run-id","X-Principal-Id":"maker-or-approver-id",)"
              R"("X-Request-Id":"client-request-id"})");
    std::string note = auth["note"];
    for (auto word : {"/api/discovery", "/v1/describe", "scope", "authority", "approval", "path parameters"})
        EXPECT_NE(note.find(word), std::string::npos) << word;
}
