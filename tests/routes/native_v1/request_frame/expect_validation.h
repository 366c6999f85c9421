#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "error/api_error.h"

namespace corvane::testing_support {

// "status CODE: message", followed by " at field_path" when the error carries a detail.
inline std::string error_outcome(const ApiError& e) {
    std::string text = std::to_string(e.status()) + " " + e.text();
    if (e.details() && !e.details()->empty()) text += " at " + e.details()->front().field_path;
    return text;
}

// "ok", or the error_outcome of the ApiError that `call` raised.
template <typename Call>
std::string outcome_of(Call&& call) {
    try {
        call();
    } catch (const ApiError& e) {
        return error_outcome(e);
    }
    return "ok";
}

// Runs `read` and checks that it raised the validation error: 400, "VALIDATION_FAILED",
// the message, and one detail at the field path repeating code and message.
template <typename Read>
::testing::AssertionResult raises_validation(Read&& read, std::string_view message, std::string_view field_path) {
    try {
        read();
    } catch (const ApiError& e) {
        const ErrorDetail expected{std::string(field_path), "VALIDATION_FAILED", std::string(message)};
        if (e.status() == 400 && e.code() == "VALIDATION_FAILED" && e.message() == message && e.details() &&
            e.details()->size() == 1 && e.details()->front() == expected) {
            return ::testing::AssertionSuccess();
        }
        std::string got = e.text();
        if (e.details() && !e.details()->empty()) got += " at " + e.details()->front().field_path;
        return ::testing::AssertionFailure() << "expected \"" << message << "\" at " << field_path
                                             << ", got " << got;
    }
    return ::testing::AssertionFailure() << "expected \"" << message << "\" at " << field_path
                                         << ", but the read succeeded";
}

}  // namespace corvane::testing_support
