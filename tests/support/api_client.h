#pragma once

// What the end-to-end route tests share: tokens made through the token route, JSON bodies
// and the exact error-body check.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/test_server.h"

namespace corvane::testing {

inline nlohmann::json body_of(const ClientResponse& response) { return nlohmann::json::parse(response.body); }

// A key no other write of this test process has used.
inline std::string fresh_idempotency_key() {
    // Writers on several threads take keys at once: each gets its own.
    static std::atomic<int> next = 0;
    return "e2e-" + std::to_string(++next);
}

// One request to the shared server as `token` (no Authorization header when empty). A body
// goes as JSON. Every method but GET carries `key` as its Idempotency-Key: a fresh one when
// empty, none when "-". `agent`, when given, is sent as X-Agent-Id.
inline ClientResponse call(const std::string& method, const std::string& target, const std::string& token,
                           const std::string& body = "", const std::string& key = "", const std::string& agent = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (method != "GET" && key != "-")
        headers.emplace_back("Idempotency-Key", key.empty() ? fresh_idempotency_key() : key);
    if (!agent.empty()) headers.emplace_back("X-Agent-Id", agent);
    return shared_server().request(method, target, headers, body);
}

// One request to a server of the test's own as `token`: a JSON body unless null, and a fresh
// Idempotency-Key on every method but GET.
inline ClientResponse call_server(const TestServer& server, const std::string& method, const std::string& target,
                                  const std::string& token, const nlohmann::json& body = nullptr) {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    if (method != "GET") headers.emplace_back("Idempotency-Key", fresh_idempotency_key());
    return server.request(method, target, headers, body.is_null() ? "" : body.dump());
}

// The same with a JSON value for the body; null sends none.
inline ClientResponse call_json(const std::string& method, const std::string& target, const std::string& token,
                                const nlohmann::json& body = nullptr, const std::string& key = "",
                                const std::string& agent = "") {
    return call(method, target, token, body.is_null() ? "" : body.dump(), key, agent);
}

// POSTs `payload` as `token` and expects 201; the created object.
inline nlohmann::json post_created(const std::string& target, const std::string& token, const nlohmann::json& payload) {
    ClientResponse response = call("POST", target, token, payload.dump());
    EXPECT_EQ(response.status, 201) << target << ": " << response.body;
    return body_of(response);
}

// The id of a 201 answer, or "" after recording the failure.
inline std::string created_id(const ClientResponse& response) {
    EXPECT_EQ(response.status, 201) << response.body;
    return response.status == 201 ? body_of(response)["id"].get<std::string>() : "";
}

// A token of the given preset for the principal, made with the bootstrap token.
inline std::string create_api_token(const std::string& preset, const std::string& principal) {
    const nlohmann::json payload = {
        {"label", preset + " " + principal}, {"principal_id", principal}, {"preset", preset}};
    // A fresh key each time: a replay answers without the secret, so a second token of the
    // same principal in one program (a test run again) must be a new one.
    ClientResponse created = call("POST", "/api/settings/tokens", shared_server().bootstrap_token(), payload.dump());
    if (created.status != 201) ADD_FAILURE() << created.status << " " << created.body;
    return nlohmann::json::parse(created.body).value("secret", "");
}

// The tokens every end-to-end test shares. Files compile in batches, so these live here
// once instead of beside each test.
inline std::string create_token(const std::string& preset) { return create_api_token(preset, preset + "-e2e"); }

inline const std::string& owner() {
    static const std::string token = create_token("owner");
    return token;
}

inline nlohmann::json create_company(const nlohmann::json& payload) {
    return post_created("/v1/companies", owner(), payload);
}

inline nlohmann::json create_book(const nlohmann::json& payload) { return post_created("/v1/books", owner(), payload); }

// The code of an error answer; "" when the answer carries none.
inline std::string error_code_of(const ClientResponse& response) {
    return body_of(response)["error"].value("code", "");
}

// Expects the error body: status, code, message, and the one detail's field path when given.
inline void expect_error(const ClientResponse& response, int status, const std::string& code,
                         const std::string& message, const std::string& field_path = "") {
    ASSERT_EQ(response.status, status) << response.body;
    const nlohmann::json error = body_of(response)["error"];
    EXPECT_EQ(error["code"], code) << response.body;
    EXPECT_EQ(error["message"], message) << response.body;
    if (field_path.empty()) {
        EXPECT_FALSE(error.contains("details")) << response.body;
    } else {
        ASSERT_EQ(error["details"].size(), 1u) << response.body;
        EXPECT_EQ(error["details"][0]["field_path"], field_path);
        EXPECT_EQ(error["details"][0]["code"], code);
        EXPECT_EQ(error["details"][0]["message"], message);
    }
}

}  // namespace corvane::testing
