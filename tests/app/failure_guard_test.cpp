// The last-resort guard: whatever a layer or handler throws becomes an answer.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "app/app.h"
#include "app/capture.h"
#include "db/sqlite.h"
#include "diagnostics/diagnostics_fixture.h"
#include "error/api_error.h"
#include "state/app_state.h"

namespace corvane {
namespace {

Request company_request() {
    Request request;
    request.method = "POST";
    request.target = request.path = "/v1/companies";
    request.route = "/v1/companies";
    return request;
}

TEST(AnswerEveryFailure, EveryKindOfExceptionGetsAnAnswer) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"int", [] { throw 42; }, 500, R"({"error":{"code":"INTERNAL_ERROR","message":"unexpected failure"}})"},
        {"std::out_of_range", [] { throw std::out_of_range("number overflow parsing '1e400'"); }, 500,
         R"({"error":{"code":"INTERNAL_ERROR","message":"number overflow parsing '1e400'"}})"},
        {"nlohmann type_error", [] { (void)nlohmann::json("x").get<int>(); }, 500, ""},
        {"database", [] { throw db::DbError(5, "database is locked"); }, 500,
         R"({"error":{"code":"INTERNAL_ERROR","message":"database error: database is locked"}})"},
        {"ApiError", [] { throw ApiError::not_found("BOOK_NOT_FOUND", "book not found"); }, 404,
         R"({"error":{"code":"BOOK_NOT_FOUND","message":"book not found"}})"},
        {"rejection", [] { throw HttpRejection{415, "Expected request with `Content-Type: application/json`"}; },
         415, "Expected request with `Content-Type: application/json`"},
    };
    for (const auto& c : cases) {
        Request request = company_request();
        HttpResponse response = answer_every_failure(request, [&](Request&) -> HttpResponse {
            c.thrower();
            return {};
        });
        EXPECT_EQ(response.status, c.status) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(response.body, c.body) << c.name;
        }
        if (c.status == 500) {
            const auto body = nlohmann::json::parse(response.body);
            EXPECT_EQ(body["error"]["code"], "INTERNAL_ERROR") << c.name;
            ASSERT_NE(response.header("Content-Type"), nullptr);
            EXPECT_EQ(*response.header("Content-Type"), "application/json");
        }
    }
}

class GuardUnderCaptureTest : public diagnostics::testing::DiagnosticsLogTest {};

TEST_F(GuardUnderCaptureTest, AnUnexpectedFailureLeavesItsDiagnosticsLine) {
    AppState state(nullptr, db_path_);
    Request request = company_request();
    HttpResponse response = capture_server_errors(state, request, [](Request& inner) {
        return answer_every_failure(inner, [](Request&) -> HttpResponse { throw std::length_error("vector"); });
    });
    EXPECT_EQ(response.status, 500);
    const auto lines = read_lines(log_path_);
    ASSERT_EQ(lines.size(), 1u);
    const auto record = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(record["status_code"], 500);
    EXPECT_EQ(record["route"], "/v1/companies");
    EXPECT_EQ(record["error_code"], "INTERNAL_ERROR");
    EXPECT_EQ(record["error_message"], "vector");
}

}  // namespace
}  // namespace corvane
