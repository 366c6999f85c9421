// The audit-log list seen from outside: the real binary, a token made through the token
// routes, and a book with audit rows in the service's own database file.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/sqlite.h"
#include "support/test_server.h"

using corvane::testing::ClientResponse;
using corvane::testing::TestServer;
using nlohmann::json;
using corvane::testing::server;

namespace {

constexpr const char* kBook = "8d0c7f3e-1b7a-4c55-9a44-3f1e2b6d9a01";

// A second connection to the database file the running service uses. With the timeout a statement
// waits up to five seconds for a lock the service holds, instead of failing at once with a busy
// error.
std::unique_ptr<corvane::db::Connection> open_database() {
    auto conn = std::make_unique<corvane::db::Connection>(server().runtime_dir() + "/data/corvane.db");
    conn->exec("PRAGMA busy_timeout = 5000;");
    return conn;
}

// Rows go in by plain SQL so that a test chooses the id and the time, which the order of the list
// depends on. The entity id, agent and states are the same for each row.
void add_event(corvane::db::Connection& conn, const std::string& id, const std::string& entity_type,
               const std::string& action, const std::string& performed_at) {
    conn.prepare(R"(INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, after_json, request_id,
                    agent_id, performed_by, performed_at) VALUES (?, ?, ?, 'e-1', ?, '{}', 'req', 'agent-1', 'agent-1', ?))")
        .bind_all(id, std::string(kBook), entity_type, action, performed_at)
        .run();
}

// A read-scoped token made by the bootstrap token from loopback, and the book with its rows.
struct Setup {
    std::string secret;
    // The token goes through the route because its secret is known only from the answer. The
    // company is inserted before the book that refers to it, and both before the events.
    Setup() {
        ClientResponse created = server().request(
            "POST", "/api/settings/tokens",
            {{"Authorization", "Bearer " + server().bootstrap_token()},
             {"Idempotency-Key", "audit-e2e-token"},
             {"Content-Type", "application/json"}},
            json{{"label", "audit reader"}, {"principal_id", "ops"}, {"preset", "bookkeeper"}}.dump());
        EXPECT_EQ(created.status, 201) << created.body;
        secret = json::parse(created.body)["secret"];

        auto conn = open_database();
        conn->exec(R"(INSERT INTO companies (id, name, status, created_at, updated_at)
                      VALUES ('c-1', 'Co', 'active', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'))");
        conn->prepare(R"(INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
                         VALUES (?, 'c-1', 'B1', 'Book', 'active', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'))")
            .bind(1, kBook)
            .run();
        // ev-0 and ev-1 share a time, and so do ev-3 and ev-4, so their order rests on the id.
        // With two invoice rows a page, the pages are ev-0 ev-1, ev-2 ev-3 and ev-4, which puts
        // the second tie across a page border.
        const char* times[] = {"2024-02-01T00:00:00.000Z", "2024-02-01T00:00:00.000Z", "2024-02-02T00:00:00.000Z",
                               "2024-02-03T00:00:00.000Z", "2024-02-03T00:00:00.000Z", "2024-02-04T00:00:00.000Z"};
        // Odd numbers are voids (ev-1, ev-3, ev-5), even ones creates. ev-5 is the one customer
        // row, which leaves five invoices.
        for (int i = 0; i < 6; ++i)
            add_event(*conn, "ev-" + std::to_string(i), i == 5 ? "customer" : "invoice", i % 2 ? "void" : "create",
                      times[i]);
    }
};

// Built on the first call and shared by the tests of this process, so the rows with their fixed
// ids are inserted once.
const Setup& setup() {
    static Setup instance;
    return instance;
}

// An empty token stands for the reader's own, and fetching it runs the setup if no test has done
// so yet.
ClientResponse list(const std::string& query, const std::string& book = kBook, std::string token = "") {
    if (token.empty()) token = setup().secret;
    return server().request("GET", "/v1/books/" + book + "/audit-log" + (query.empty() ? "" : "?" + query),
                            {{"Authorization", "Bearer " + token}});
}

// Joins status, code, message and the field of the first detail into one line, such as "400
// VALIDATION_FAILED: sort_by must be performed_at at sort_by". It parses the body as JSON, so
// plain text answers can't go through it.
std::string error_of(const ClientResponse& r) {
    json body = json::parse(r.body);
    std::string text = std::to_string(r.status) + " " + body["error"]["code"].get<std::string>() + ": " +
                       body["error"]["message"].get<std::string>();
    if (body["error"].contains("details")) text += " at " + body["error"]["details"][0]["field_path"].get<std::string>();
    return text;
}

TEST(AuditLogRoute, PagesAFilteredChainWithAFixedTotal) {
    setup();
    // The filter ignores case: INVOICE finds rows stored as invoice.
    ClientResponse first = list("entity_type=INVOICE&limit=2");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    // rfind from position 0 tests for a prefix. Comparing the raw text also pins the key order and
    // shows after_json as a string, not a nested object.
    EXPECT_EQ(first.body.rfind(R"({"items":[{"action":"create","after_json":"{}","agent_id":"agent-1",)", 0), 0u)
        << first.body;
    json page = json::parse(first.body);
    EXPECT_EQ(page["page"]["total_count"], 5);
    EXPECT_NE(first.body.find(R"(,"page":{"has_more":true,"limit":2,"mode":"cursor","next_cursor":")"),
              std::string::npos);

    // Written while the client walks the chain: later than its snapshot, so never seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto conn = open_database();
    add_event(*conn, "ev-late", "invoice", "create", "2999-01-01T00:00:00.000Z");

    std::vector<std::string> seen;
    // Three pages are enough for five rows. The bound stops a chain whose cursor never becomes
    // null, and the repeated ids then fail the comparison below.
    for (int guard = 0; guard < 10; ++guard) {
        for (const json& event : page["items"]) seen.push_back(event["id"]);
        EXPECT_EQ(page["page"]["total_count"], 5);
        if (page["page"]["next_cursor"].is_null()) break;
        // The filter is sent again with the cursor, here in lower case, and the chain begun with
        // INVOICE goes on.
        ClientResponse next = list("entity_type=invoice&limit=2&cursor=" + page["page"]["next_cursor"].get<std::string>());
        ASSERT_EQ(next.status, 200) << next.body;
        page = json::parse(next.body);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ev-0", "ev-1", "ev-2", "ev-3", "ev-4"}));

    // The search ignores case and matches the ids. ev-late is a create, so the action filter keeps
    // it out even though this query starts a new chain.
    json voids = json::parse(list("action=void&sort_dir=desc&search=EV-").body);
    std::vector<std::string> void_ids;
    for (const json& event : voids["items"]) void_ids.push_back(event["id"]);
    EXPECT_EQ(void_ids, (std::vector<std::string>{"ev-5", "ev-3", "ev-1"}));
}

TEST(AuditLogRoute, TokenChangesBelongToTheWorkspaceNotToABook) {
    setup();
    auto conn = open_database();
    // Making the reader token in the setup left such a row, so the empty page below comes from the
    // scope of the book and not from a lack of rows.
    auto token_rows = conn->prepare("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'api_token' AND book_id IS NULL");
    ASSERT_TRUE(token_rows.step());
    EXPECT_GE(token_rows.column_int64(0), 1);
    json page = json::parse(list("search=api_token").body);
    EXPECT_EQ(page["items"].size(), 0u);
    EXPECT_EQ(page["page"]["total_count"], 0);
}

TEST(AuditLogRoute, Refusals) {
    setup();
    // The bootstrap token holds no read scope: refused before the book is looked up.
    EXPECT_EQ(error_of(list("", "no-such-book", server().bootstrap_token())), "400 FORBIDDEN: read scope is required");
    EXPECT_EQ(error_of(list("", "no-such-book")), "404 BOOK_NOT_FOUND: book not found");
    EXPECT_EQ(error_of(list("sort_by=id")), "400 VALIDATION_FAILED: sort_by must be performed_at at sort_by");
    // Both parameters are wrong and the cursor is the one reported, so it is checked first. %2B
    // decodes to a plus sign, which the base64url alphabet does not have.
    EXPECT_EQ(error_of(list("sort_dir=down&cursor=%2B")),
              "400 VALIDATION_FAILED: cursor must be a valid base64url token at cursor");
    EXPECT_EQ(error_of(list("page_mode=cursor")),
              "400 VALIDATION_FAILED: page_mode is not supported; use limit and cursor at page_mode");

    // A limit that is no number and a repeated key fail while the query string is being read,
    // before the checks above. The answer is then plain text, not the JSON error body.
    for (const char* query : {"limit=many", "action=void&action=create"}) {
        ClientResponse r = list(query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
        EXPECT_NE(r.header("Content-Type").find("text/plain"), std::string::npos);
    }
}

}  // namespace
