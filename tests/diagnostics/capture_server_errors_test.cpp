/*
 * Drives capture_server_errors with a handler that returns a canned response, then compares three
 * things: the response that comes back, the diagnostics file on disk and the warnings in the
 * fixture's ring buffer. The response must come back identical whatever its status, while a 5xx
 * must also add one JSON line to the log. The request is built afresh for each call because the
 * layer and its handler receive it by mutable reference. Log location, logger and temporary folder
 * come from the shared fixture, so its SetUp has to run before the state is built.
 */
#include "app/capture.h"

#include <gtest/gtest.h>

#include "diagnostics/diagnostics_fixture.h"
#include "state/app_state.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class CaptureServerErrorsTest : public diagnostics::testing::DiagnosticsLogTest {
protected:
    void SetUp() override {
        // The base call comes first because it assigns db_path_. Built earlier, the state would
        // get an empty path and the log would not land where log_path_ points.
        DiagnosticsLogTest::SetUp();
        state_ = std::make_unique<AppState>(nullptr, db_path_);  // the layer needs only the path
    }

    static Request invoice_request() {
        // The query appears in target and query but not in path, so a log line containing "x=1"
        // would show that the wrong field was used. The blanks around req-9 are there to prove
        // trimming.
        Request request;
        request.method = "POST";
        request.target = "/v1/books/b-1/invoices?x=1";
        request.path = "/v1/books/b-1/invoices";
        request.query = "x=1";
        request.route = "/v1/books/{book_id}/invoices";
        request.headers = {{"X-Request-Id", " req-9 "}, {"Idempotency-Key", "idem-3"}};
        return request;
    }

    static HttpResponse respond(int status, std::string body) {
        HttpResponse response;
        response.status = status;
        // X-Extra means nothing to the layer; it shows that headers are passed on whole and not
        // rebuilt from the known ones.
        response.headers = {{"Content-Type", "application/json"}, {"X-Extra", "kept"}};
        response.body = std::move(body);
        return response;
    }

    HttpResponse run(Request& request, const HttpResponse& answer) {
        // The handler returns a copy of answer, so the caller still holds the original to compare
        // with what came out.
        return capture_server_errors(*state_, request,
                                     [&](Request&) { return answer; });
    }

    std::unique_ptr<AppState> state_;
};

TEST_F(CaptureServerErrorsTest, NonServerErrorsPassUntouchedAndWriteNothing) {
    // 499 is the highest status that must still be left alone, one below the first that is
    // recorded.
    for (int status : {200, 404, 409, 499}) {
        Request request = invoice_request();
        const HttpResponse answer = respond(status, R"({"error":{"code":"X","message":"y"}})");
        const HttpResponse out = run(request, answer);
        EXPECT_EQ(out.status, answer.status);
        EXPECT_EQ(out.headers, answer.headers);
        EXPECT_EQ(out.body, answer.body);
    }
    // The whole companion folder is checked, not only the log file, so creating an empty logs
    // directory for a 404 would fail as well.
    EXPECT_FALSE(fs::exists(companion_)) << "no diagnostics for a status below 500";
}

TEST_F(CaptureServerErrorsTest, EachServerErrorWritesOneLineAndGoesOutUnchanged) {
    // The first message holds a file path on purpose: the client must receive it as it stands,
    // while the logged copy must show <path> in its place.
    const std::vector<std::pair<int, std::string>> answers = {
        {500, R"({"error":{"code":"INTERNAL_ERROR","message":"database error: /srv/books.db"}})"},
        {501, R"({"error":{"code":"NOT_IMPLEMENTED","message":"not yet"}})"},
    };
    for (const auto& [status, body] : answers) {
        Request request = invoice_request();
        const HttpResponse answer = respond(status, body);
        const HttpResponse out = run(request, answer);
        EXPECT_EQ(out.status, status);
        EXPECT_EQ(out.headers, answer.headers);
        EXPECT_EQ(out.body, body);
    }

    const auto lines = read_lines(log_path_);
    // Stops here on a wrong count, since both elements are indexed below. The order of lines is
    // the order of the calls.
    ASSERT_EQ(lines.size(), 2u);
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first["status_code"], 500);
    EXPECT_EQ(first["method"], "POST");
    EXPECT_EQ(first["route"], "/v1/books/{book_id}/invoices");
    EXPECT_EQ(first["path"], "/v1/books/b-1/invoices") << "the query must not reach the log";
    EXPECT_EQ(first["request_id"], "req-9");
    EXPECT_EQ(first["idempotency_key"], "idem-3");
    EXPECT_EQ(first["error_code"], "INTERNAL_ERROR");
    EXPECT_EQ(first["error_message"], "database error: <path>");
    const auto second = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(second["status_code"], 501);
    EXPECT_EQ(second["error_code"], "NOT_IMPLEMENTED");
}

TEST_F(CaptureServerErrorsTest, RequestFactsAreTakenBeforeTheHandlerRuns) {
    Request request = invoice_request();
    // The handler wipes the very fields the record needs. Reading them after the handler returned
    // would log no request id and the path /rewritten, so the layer has to gather them beforehand.
    capture_server_errors(*state_, request, [](Request& inner) {
        inner.headers.clear();
        inner.path = "/rewritten";
        inner.route.clear();
        return respond(500, "");
    });
    const auto record = only_record();
    EXPECT_EQ(record["request_id"], "req-9");
    EXPECT_EQ(record["path"], "/v1/books/b-1/invoices");
    EXPECT_EQ(record["route"], "/v1/books/{book_id}/invoices");
}

TEST_F(CaptureServerErrorsTest, UnmatchedRequestRecordsItsPathAsRoute) {
    Request request = invoice_request();
    // An empty route stands for a request that matched no endpoint. The record then repeats the
    // path as its route instead of leaving the field empty.
    request.route.clear();
    request.path = "/v1/nowhere/42";
    run(request, respond(503, "service unavailable"));

    const auto record = only_record();
    EXPECT_EQ(record["route"], "/v1/nowhere/42");
    EXPECT_EQ(record["path"], "/v1/nowhere/42");
    // The body is plain text, not JSON, so there is no code to extract; the line is written all
    // the same, with null in that field.
    EXPECT_TRUE(record["error_code"].is_null());
}

// A well-formed error body padded with a message to exactly `size` bytes.
std::string error_body_of_size(std::size_t size) {
    const std::string head = R"({"error":{"code":"INTERNAL_ERROR","message":")";
    const std::string tail = R"("}})";
    // The fixed parts take 48 bytes, so a size of 100 gives 52 letters. A size below 48 would wrap
    // the unsigned subtraction and ask for an enormous string. The letter m needs no JSON escape,
    // which keeps the byte count exact.
    return head + std::string(size - head.size() - tail.size(), 'm') + tail;
}

TEST_F(CaptureServerErrorsTest, BodyAtTheCaptureLimitIsStillRead) {
    Request request = invoice_request();
    // The limit is inclusive: a body of exactly this many bytes is parsed, and no warning is
    // logged.
    const std::string body = error_body_of_size(kMaxCapturedErrorBodyBytes);
    const HttpResponse out = run(request, respond(500, body));

    EXPECT_EQ(out.body, body);
    EXPECT_EQ(only_record()["error_code"], "INTERNAL_ERROR");
    EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

TEST_F(CaptureServerErrorsTest, OversizedBodyReachesTheClientWholeButIsNotRead) {
    Request request = invoice_request();
    // One byte over the limit is the smallest body that must be skipped. It is still valid JSON,
    // so null fields below can only come from its size.
    const std::string body = error_body_of_size(kMaxCapturedErrorBodyBytes + 1);
    const HttpResponse answer = respond(500, body);
    const HttpResponse out = run(request, answer);

    EXPECT_EQ(out.status, 500);
    EXPECT_EQ(out.headers, answer.headers);
    EXPECT_EQ(out.body.size(), body.size());
    EXPECT_EQ(out.body, body);

    // Skipping the body does not skip the record: the line is still written, only without code and
    // message.
    const auto record = only_record();
    EXPECT_TRUE(record["error_code"].is_null());
    EXPECT_TRUE(record["error_message"].is_null());

    const auto logged = warnings();
    ASSERT_EQ(logged.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the
    // warning starts with this text.
    EXPECT_EQ(logged[0].rfind("warning failed to capture 5xx response body for diagnostics: ", 0), 0u)
        << logged[0];
    EXPECT_NE(logged[0].find("status=500"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("route=/v1/books/{book_id}/invoices"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace corvane
