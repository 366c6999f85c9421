#pragma once

// What the end-to-end route tests share: tokens made through the token route, JSON bodies
// and the exact error-body check.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/test_server.h"

namespace corvane::testing {

inline nlohmann::json body_of(const ClientResponse& response) { return nlohmann::json::parse(response.body); }

// A token of the given preset for the principal, made with the bootstrap token.
inline std::string create_api_token(const std::string& preset, const std::string& principal) {
    const nlohmann::json payload = {{"label", preset + " " + principal}, {"principal_id", principal}, {"preset", preset}};
    ClientResponse created = shared_server().request(
        "POST", "/api/settings/tokens",
        {{"Authorization", "Bearer " + shared_server().bootstrap_token()},
         {"Content-Type", "application/json"},
         {"Idempotency-Key", "token-" + principal + "-" + preset}},
        payload.dump());
    if (created.status != 201) ADD_FAILURE() << created.status << " " << created.body;
    return nlohmann::json::parse(created.body).value("secret", "");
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
