/*
 * Checks how an ApiError turns into an HTTP status, a JSON body and a one-line text, by comparing
 * whole strings for a table of errors and by parsing one body back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error/api_error.h"

using corvane::ApiError;
using corvane::ErrorDetail;

TEST(ApiError, RendersStatusAndCompactBody) {
    // The status follows the kind of error and not its code: FORBIDDEN made through bad_request is
    // still 400. An empty list of details is dropped by conflict_with_details, but appears as []
    // when handed to the constructor directly, so absent and empty stay distinct.
    struct Case {
        ApiError error;
        int status;
        std::string body;
        std::string text;
    } cases[] = {
        {ApiError::not_found("NOT_FOUND", "endpoint not found"), 404,
         R"({"error":{"code":"NOT_FOUND","message":"endpoint not found"}})", "NOT_FOUND: endpoint not found"},
        {ApiError::validation("headers.Idempotency-Key", "VALIDATION_FAILED", "Idempotency-Key header is required"), 400,
         R"({"error":{"code":"VALIDATION_FAILED","message":"Idempotency-Key header is required","details":[{"field_path":"headers.Idempotency-Key","code":"VALIDATION_FAILED","message":"Idempotency-Key header is required"}]}})",
         "VALIDATION_FAILED: Idempotency-Key header is required"},
        {ApiError::conflict_with_details("DELETE_CONFLICT", "x", {}), 409,
         R"({"error":{"code":"DELETE_CONFLICT","message":"x"}})", "DELETE_CONFLICT: x"},
        {ApiError::internal("database error: disk I/O"), 500,
         R"({"error":{"code":"INTERNAL_ERROR","message":"database error: disk I/O"}})",
         "INTERNAL_ERROR: database error: disk I/O"},
        {ApiError::not_implemented("later"), 501, R"({"error":{"code":"NOT_IMPLEMENTED","message":"later"}})",
         "NOT_IMPLEMENTED: later"},
        {ApiError(ApiError::Kind::BadRequest, "X", "m", std::vector<ErrorDetail>{}), 400,
         R"({"error":{"code":"X","message":"m","details":[]}})", "X: m"},
        {ApiError::bad_request("FORBIDDEN", "admin scope is required"), 400,
         R"({"error":{"code":"FORBIDDEN","message":"admin scope is required"}})", "FORBIDDEN: admin scope is required"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.status(), c.status);
        EXPECT_EQ(c.error.body(), c.body);
        EXPECT_EQ(c.error.text(), c.text);
    }
}

TEST(ApiError, DetailsKeepTheirOrderAndEscapesSurvive) {
    // Quote, backslash and tab need escaping in JSON, and the last letter is two bytes of UTF-8.
    // Parsing the body and getting the same text back tests the escaping without fixing its exact
    // form.
    auto error = ApiError::conflict_with_details(
        "DELETE_CONFLICT", "quote \" backslash \\ tab \t caf\xc3\xa9",
        {{"ids[0]", "A", "first"}, {"ids[1]", "B", "second"}});
    auto parsed = nlohmann::json::parse(error.body());
    EXPECT_EQ(parsed["error"]["message"], "quote \" backslash \\ tab \t caf\xc3\xa9");
    // Must hold before the second detail is indexed.
    ASSERT_EQ(parsed["error"]["details"].size(), 2u);
    EXPECT_EQ(parsed["error"]["details"][1]["field_path"], "ids[1]");
}
