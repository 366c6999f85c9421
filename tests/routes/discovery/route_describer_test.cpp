/*
 * Runs `describe_route` and `options_from_uri` as plain functions on hand-built requests, with no
 * server, and checks the JSON or text they answer with. The local `call` helper turns a returned
 * response and both kinds of exception into one `Answer`, so the handler tests read refusals and
 * successes alike. `route_matches` and `read_describe_query` are also tested directly, which helps
 * to tell a matching or query-reading failure from one in the handlers. Expected paths are written
 * out and depend on catalog order, while expected operations and summaries are taken from
 * `catalog_entry`.
 */
#include "routes/discovery/route_describer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error/api_error.h"
#include "http/message.h"
#include "routes/discovery/catalog_lookup.h"
#include "routes/handlers.h"

using namespace corvane;
using nlohmann::json;

namespace {

// A returned response or an ApiError fills `body` and leaves `text` empty; an HttpRejection fills
// `text` and leaves `body` null.
struct Answer {
    int status = 0;
    json body;
    std::string text;  // plain-text refusals
};

// Runs a handler the way the handler boundary does: ApiError and HttpRejection become answers.
Answer call(HttpResponse (*handler)(Request&), const std::string& path, const std::string& query = "") {
    Request req;
    // The method follows from the handler pointer, so a further handler passed here would be sent
    // as GET unless this line learns of it.
    req.method = handler == &options_from_uri ? "OPTIONS" : "GET";
    req.path = path;
    req.query = query;
    // The query is joined as given, not encoded, so a case has to write its own escapes:
    // "/v1/describe" and "route=/v1" give "/v1/describe?route=/v1".
    req.target = query.empty() ? path : path + "?" + query;
    try {
        HttpResponse response = handler(req);
        // A missing header comes back as a null pointer; reading it as "" makes that a failed
        // comparison instead of a null dereference. Refusals are thrown past this check and the
        // next.
        EXPECT_EQ(response.header("Content-Type") ? *response.header("Content-Type") : "", "application/json");
        EXPECT_EQ(response.header("Allow"), nullptr);
        return {response.status, json::parse(response.body), ""};
    } catch (const ApiError& error) {
        return {error.status(), json::parse(error.body()), ""};
    } catch (const HttpRejection& rejection) {
        return {rejection.status, json(), rejection.text};
    }
}

// Compared with `dump()`, which writes no spaces and sorts object keys, so this literal must stay
// compact with "code" before "message".
const std::string kNotFound = R"({"error":{"code":"ROUTE_NOT_FOUND","message":"route description not found"}})";

}  // namespace

// Slashes at either end are ignored, but letter case counts and neither a query nor an escape is
// interpreted. A placeholder needs at least one character, so ":void" fails "{invoice_id}:void"
// while "i1:void" passes. It also swallows a suffix: plain "{invoice_id}" takes "def:void". After
// the first placeholder the rest of a segment is literal, so "x{id}y{z}" takes "x1y{z}" and not
// "x1y2"; an unclosed brace is literal too.
TEST(RouteMatches, TemplateAgainstRequestedRoute) {
    struct Case {
        std::string template_path, path;
        bool matches;
    } cases[] = {
        {"/v1/books", "v1/books/", true},
        {"/health", "/health/", true},
        {"/health", "//health//", true},
        {"/v1/books/{book_id}/invoices/{invoice_id}", "/v1/books/abc/invoices/def", true},
        {"/v1/books/{book_id}/invoices/{invoice_id}", "/v1/books/abc/invoices/def:void", true},
        {"/v1/books/{book_id}/invoices/{invoice_id}:void", "/v1/books/abc/invoices/i1:void", true},
        {"/v1/books/{book_id}/invoices/{invoice_id}:void", "/v1/books/abc/invoices/:void", false},
        {"/v1/books/{book_id}/invoices/{invoice_id}:void", "/v1/books/abc/invoices/i1", false},
        {"/v1/books/{book_id}/invoices/{invoice_id}:void", "/v1/books/{book_id}/invoices/{invoice_id}:void", true},
        {"/v1/books/{book_id}", "/v1/books/b1:replace", true},
        {"/v1/books/{book_id}", "/v1//books", false},
        {"/v1/books/{book_id}", "/v1/books/", false},
        {"/v1/books", "/V1/BOOKS", false},
        {"/v1/books", "/v1/books?limit=5", false},
        {"/v1/books/{book_id}", "/v1/books/b%20c", true},
        {"/a/x{id}y{z}", "/a/x1y{z}", true},
        {"/a/x{id}y{z}", "/a/x1y2", false},
        {"/a/{open", "/a/{open", true},
        {"/a/{open", "/a/open", false},
        {"/v1", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route_matches(c.template_path, c.path), c.matches) << c.template_path << " vs " << c.path;
}

// The method narrows which entry may match and is read without regard to case; an empty or
// unlisted one finds nothing. `matched_route` echoes the decoded request with its slashes
// untouched, as "v1/books/" shows. An empty segment inside a route is not collapsed, so
// "/v1//books" is not found.
TEST(DescribeRoute, FirstMatchingEntryInCatalogOrder) {
    struct Case {
        std::string query;
        std::string path;           // "" for 404
        std::string matched_route;  // when found
    } cases[] = {
        {"route=/v1/books/{book_id}/entries&method=POST", "/v1/books/{book_id}/entries", "/v1/books/{book_id}/entries"},
        {"route=/v1/books/abc/invoices/def", "/v1/books/{book_id}/invoices/{invoice_id}", "/v1/books/abc/invoices/def"},
        // An action asked for without a method is answered with its item route; POST reaches the action.
        {"route=/v1/books/{book_id}/invoices/{invoice_id}:void", "/v1/books/{book_id}/invoices/{invoice_id}",
         "/v1/books/{book_id}/invoices/{invoice_id}:void"},
        {"route=/v1/books/{book_id}/invoices/{invoice_id}:void&method=post",
         "/v1/books/{book_id}/invoices/{invoice_id}:void", "/v1/books/{book_id}/invoices/{invoice_id}:void"},
        {"route=/v1/books/b1:replace", "/v1/books/{book_id}", "/v1/books/b1:replace"},
        {"route=/v1/books/b1:replace&method=POST", "/v1/books/{book_id}:replace", "/v1/books/b1:replace"},
        {"route=/v1/books/b1/reports/trial-balance", "/v1/books/{book_id}/reports/trial-balance",
         "/v1/books/b1/reports/trial-balance"},
        {"route=/v1/books/b1/attachments/evidence-coverage", "/v1/books/{book_id}/attachments/evidence-coverage",
         "/v1/books/b1/attachments/evidence-coverage"},
        {"route=v1/books/", "/v1/books", "v1/books/"},
        {"route=/health/", "/health", "/health/"},
        {"route=/v1/books/{book_id}&method=get", "/v1/books/{book_id}", "/v1/books/{book_id}"},
        // Form decoding: percent escapes and "+" are decoded before matching and echoed decoded.
        {"route=%2Fv1%2Fbooks%2Fa+b&ignored=1", "/v1/books/{book_id}", "/v1/books/a b"},
        {"ROUTE=/v1&route=/v1", "/v1", "/v1"},
        {"route=/v1//books", "", ""},
        {"route=/V1/BOOKS", "", ""},
        {"route=/v1/books%3Flimit%3D5", "", ""},
        {"route=/v1/books/{book_id}&method=", "", ""},
        {"route=/v1/books/{book_id}&method=DELETE", "", ""},
        {"route=", "", ""},
        {"route", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Answer answer = call(&describe_route, "/v1/describe", c.query);
        if (c.path.empty()) {
            EXPECT_EQ(answer.status, 404);
            EXPECT_EQ(answer.body.dump(), kNotFound);
            continue;
        }
        // A fatal check: one wrong status ends the test, and the rows after it are not tried.
        ASSERT_EQ(answer.status, 200) << answer.body.dump() << answer.text;
        EXPECT_EQ(answer.body["path"], c.path);
        EXPECT_EQ(answer.body["matched_route"], c.matched_route);
        // A method chooses the entry; the answer still lists every operation of it.
        EXPECT_EQ(answer.body["operations"], corvane::testing::catalog_entry(c.path)["operations"]);
        EXPECT_EQ(answer.body["summary"], corvane::testing::catalog_entry(c.path)["summary"]);
    }
    // The loop takes its expected operations from the catalog; this pins one entry with literal
    // values, where asking for POST still lists GET first.
    Answer entries = call(&describe_route, "/v1/describe", "route=/v1/books/{book_id}/entries&method=POST");
    ASSERT_EQ(entries.body["operations"].size(), 2u);
    EXPECT_EQ(entries.body["operations"][0]["method"], "GET");
}

// Field names are case-sensitive, so "Route" counts as missing. A duplicate is reported ahead of a
// missing field: "method=a&method=b" has no route, yet the answer names `method`. An empty `route`
// is readable and gets the 404 of the previous test instead.
TEST(DescribeRoute, UnreadableQueriesAreRefusedAsPlainText) {
    struct Case {
        std::string query, text;
    } cases[] = {
        {"", "Failed to deserialize query string: missing field `route`"},
        {"method=GET", "Failed to deserialize query string: missing field `route`"},
        {"Route=/v1", "Failed to deserialize query string: missing field `route`"},
        {"route=/v1&route=/v1", "Failed to deserialize query string: duplicate field `route`"},
        {"route=/v1&method=GET&method=POST", "Failed to deserialize query string: duplicate field `method`"},
        {"method=a&method=b", "Failed to deserialize query string: duplicate field `method`"},
    };
    for (const auto& c : cases) {
        Answer answer = call(&describe_route, "/v1/describe", c.query);
        EXPECT_EQ(answer.status, 400) << c.query;
        EXPECT_EQ(answer.text, c.text) << c.query;
    }
}

TEST(DescribeRoute, QueryReading) {
    // %E2%82%AC is one three-byte character and is kept, while %FF can never occur in UTF-8 and is
    // replaced. The repeated `x` shows that unknown fields may occur twice.
    auto query = read_describe_query("route=%E2%82%AC%FF&method=&x=1&x=2");
    EXPECT_EQ(query.route, "\xE2\x82\xAC\xEF\xBF\xBD") << "invalid UTF-8 becomes U+FFFD";
    // An empty method is present, not absent, which is why "method=" finds no entry while leaving
    // it out matches on the route alone. The fatal check guards the dereference below.
    ASSERT_TRUE(query.method.has_value());
    EXPECT_EQ(*query.method, "");
    EXPECT_FALSE(read_describe_query("route=/v1").method.has_value());
    // A percent sign without two hex digits stays as it is, and the empty pairs around "&&" are
    // skipped.
    EXPECT_EQ(read_describe_query("route=100%&&").route, "100%");
}

TEST(DescribeRoute, AnswerShape) {
    Answer answer = call(&describe_route, "/v1/describe", "route=/health");
    ASSERT_EQ(answer.status, 200);
    std::vector<std::string> keys;
    for (auto it = answer.body.begin(); it != answer.body.end(); ++it) keys.push_back(it.key());
    // JSON object keys iterate in sorted order, so this list is alphabetical; an added member
    // fails it just as a missing one does.
    EXPECT_EQ(keys, (std::vector<std::string>{"learn_sequence", "matched_route", "operations", "path", "summary"}));
    EXPECT_EQ(
        answer.body["learn_sequence"],
        json::array({"Inspect the required method", "Inspect request_schema and response_schema if present",
                     "Open /v1/openapi for the canonical contract", "Submit JSON over localhost to corvane-core"}));
}

// The query plays no part: "/v1/describe" is described itself, not the "/v1" its query names. With
// no method to narrow the choice, the first matching template wins, so "trial-balance" must stand
// before "{report_name}" in the catalog, and "i1:void" gets the item route.
TEST(OptionsFromUri, DescribesTheRouteOfTheRequestPath) {
    struct Case {
        std::string path, query;
        std::string described;  // "" for 404
    } cases[] = {
        {"/v1/books/b1/reports/trial-balance", "", "/v1/books/{book_id}/reports/trial-balance"},
        {"/v1/books/b1/reports/other", "", "/v1/books/{book_id}/reports/{report_name}"},
        {"/v1/books/b1/entries/e1:post", "", "/v1/books/{book_id}/entries/{entry_id}:post"},
        {"/v1/books/b1/invoices/i1:void", "", "/v1/books/{book_id}/invoices/{invoice_id}"},
        {"/v1/describe", "route=/v1&method=GET", "/v1/describe"},
        {"/v1", "", "/v1"},
        {"/health", "", "/health"},
        {"/api/settings/tokens/t1/revoke", "", "/api/settings/tokens/{token_id}/revoke"},
        {"/v1/books/b%31/tasks", "", "/v1/books/{book_id}/tasks"},
        {"/v1/nothing", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Answer answer = call(&options_from_uri, c.path, c.query);
        if (c.described.empty()) {
            EXPECT_EQ(answer.status, 404);
            EXPECT_EQ(answer.body.dump(), kNotFound);
            continue;
        }
        ASSERT_EQ(answer.status, 200) << answer.body.dump();
        EXPECT_EQ(answer.body["path"], c.described);
        EXPECT_EQ(answer.body["matched_route"], c.path) << "the path as sent, without query, not decoded";
        // The first and last steps are worded differently from those of `describe_route`, so these
        // two show which handler's list was used.
        EXPECT_EQ(answer.body["learn_sequence"][0], "Inspect the allowed methods");
        EXPECT_EQ(answer.body["learn_sequence"][3], "Send the corresponding HTTP request over localhost");
    }
}
