// The scope that the catalog, describe and the contract publish for an operation is the scope
// its handler checks: every built protected operation refuses a token that holds every scope
// but that one.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "db/sqlite.h"
#include "routes/discovery/catalog_lookup.h"
#include "routes/discovery/operation_contracts.h"
#include "routes/discovery/protected_routes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/operations.h"
#include "support/api_client.h"
#include "support/test_server.h"

using corvane::testing::body_of;
using corvane::testing::call;
using corvane::testing::ClientResponse;
using nlohmann::json;

namespace {

constexpr const char* kScopes[] = {"read", "draft_write", "post", "admin"};

// A token holding every scope except `missing`, written straight into the token table: no
// preset gives such a list.
std::string token_without(const std::string& missing) {
    std::string scopes;
    for (const char* scope : kScopes)
        if (scope != missing) scopes += (scopes.empty() ? "" : ",") + std::string(scope);
    const std::string secret = "scope-probe-without-" + missing;
    corvane::db::Connection conn(corvane::testing::server().runtime_dir() + "/data/corvane.db");
    auto insert = conn.prepare(R"sql(
        INSERT OR IGNORE INTO api_tokens (id, label, token, principal_id, authority, scopes, status, created_at, updated_at)
        VALUES (?1, ?1, ?2, 'scope-probe', 'maker,approver,admin', ?3, 'active',
                '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'))sql");
    insert.bind(1, "scope-probe-" + missing);
    insert.bind(2, corvane::token_digest(secret));
    insert.bind(3, scopes);
    insert.step();
    return secret;
}

}  // namespace

TEST(PublishedScopes, EveryBuiltOperationRefusesATokenWithoutItsPublishedScope) {
    std::map<std::string, std::string> tokens;
    for (const char* scope : kScopes) tokens[scope] = token_without(scope);
    const json company = corvane::testing::create_company({{"name", "Scope probe"}});
    const json book = corvane::testing::create_book({{"company_id", company["id"]}, {"code", "SCOPES"}, {"name", "Scopes"}});
    const std::string book_id = book.value("id", "missing");

    int checked = 0;
    for (const auto& op : corvane::operation_table()) {
        if (!corvane::is_protected_route(op.path)) continue;
        const std::string scope(corvane::required_scope_for(op.path, op.method));
        std::string target = corvane::testing::concrete_path(op.path);
        if (target.starts_with("/v1/books/x1")) target = "/v1/books/" + book_id + target.substr(12);
        // Queries the reader refuses before any check are given.
        if (target == "/api/search") target += "?q=probe";
        if (target.ends_with("/policies:effective")) target += "?as_of=2024-01-01";
        const bool write = std::string_view(op.method) != "GET";
        // A batch delete names its resource before the token is checked.
        const std::string body = target.ends_with("/resources:batchDelete") ? R"({"resource":"customers"})" : "{}";
        ClientResponse answer = call(op.method, target, tokens[scope], write ? body : "");
        const std::string where = std::string(op.method) + " " + op.path + " (" + scope + "): " + answer.body;
        if (answer.status == 501) continue;  // an action whose handler is not built yet
        if (answer.status != 400 || !answer.header("Content-Type").starts_with("application/json")) {
            ADD_FAILURE() << answer.status << " " << where;
            continue;
        }
        const json error = body_of(answer)["error"];
        EXPECT_EQ(error.value("code", ""), "FORBIDDEN") << where;
        // Token creation also lets a local bootstrap token in, and says so.
        const std::string expected = std::string_view(op.path) == "/api/settings/tokens" && write
                                         ? "admin scope or local bootstrap access is required"
                                         : scope + " scope is required";
        EXPECT_EQ(error.value("message", ""), expected) << where;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}
