// The service shell seen from outside: the real binary on a free port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "routes/discovery/catalog_lookup.h"
#include "routes/operations.h"
#include "support/test_server.h"

using corvane::testing::ClientResponse;
using corvane::testing::TestServer;
using corvane::testing::server;
namespace fs = std::filesystem;

namespace {

// Nothing checks that the file opened: a missing file reads as an empty string, which the
// diagnostics test then meets as zero records and not as an exception.
std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(ShellStartup, RefusesToStartWithoutBootstrapToken) {
    for (std::string token : {std::string(), std::string("   ")}) {
        std::map<std::string, std::string> env;
        // The empty token leaves the variable out of the environment, while the blank one is
        // passed as three spaces. Both must end in the same message, so a value of spaces counts
        // as no token.
        if (!token.empty()) env["CORVANE_BOOTSTRAP_TOKEN"] = token;
        auto result = corvane::testing::run_binary(env);
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_NE(result.output.find("Error: CORVANE_BOOTSTRAP_TOKEN must be set for non-debug builds; refusing to "
                                     "seed insecure default token"),
                  std::string::npos)
            << result.output;
    }
}

TEST(ShellStartup, BadBindAddressesEndStartWithStatusOne) {
    for (auto env : std::vector<std::map<std::string, std::string>>{
             {{"CORVANE_BIND_ADDR", "127.0.0.1"}}, {{"CORVANE_PORT", "not-a-port"}}}) {
        // A token is needed here because a start without one already ends with status 1 and an
        // "Error: " text, as the test above shows. The cases would then pass without the address
        // or port ever being looked at.
        env["CORVANE_BOOTSTRAP_TOKEN"] = "bind-test-token";
        auto result = corvane::testing::run_binary(env);
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_NE(result.output.find("Error: "), std::string::npos) << result.output;
    }
}

TEST(ShellStartup, ListensOnChosenPortAndCreatesRuntimeFolders) {
    auto& s = server();
    EXPECT_GT(s.port(), 0);
    // The port comes from the running server, so the line must name the port really in use and not
    // a fixed one.
    EXPECT_NE(s.output().find("corvane-core listening on 127.0.0.1:" + std::to_string(s.port())), std::string::npos);
    for (auto sub : {"data", "backups", "evidence", "imports", "migration-backups"})
        EXPECT_TRUE(fs::is_directory(fs::path(s.runtime_dir()) / sub)) << sub;
    EXPECT_TRUE(fs::exists(fs::path(s.runtime_dir()) / "data" / "corvane.db"));
}

TEST(ShellHttp, HealthAnswersOnBothPathsAndHead) {
    for (auto path : {"/health", "/api/health"}) {
        auto r = server().request("GET", path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":true,"service":"corvane-core","version":"1.1.0","mode":"local-desktop-service"})");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    auto head = server().request("HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // 85 is the byte length of the GET body asserted above: HEAD reports the size it would send,
    // but sends no body. A version text of another length, such as 1.10.0, changes this number
    // too.
    EXPECT_EQ(head.header("Content-Length"), "85");
}

TEST(ShellHttp, UnmatchedPaths) {
    // The JSON error belongs to paths under the lower-case /v1/ prefix, whatever the method.
    // /V1/companies and /nothing fall outside it and get a bare 404. The slash at the end of
    // /v1/companies/ is enough to make it an unmatched path.
    struct Case {
        std::string method, target;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/v1/nothing-here", 404, R"({"error":{"code":"NOT_FOUND","message":"endpoint not found"}})"},
        {"DELETE", "/v1/nothing/here", 404, R"({"error":{"code":"NOT_FOUND","message":"endpoint not found"}})"},
        {"GET", "/v1/companies/", 404, R"({"error":{"code":"NOT_FOUND","message":"endpoint not found"}})"},
        {"GET", "/V1/companies", 404, ""},
        {"GET", "/nothing", 404, ""},
        {"OPTIONS", "/v1/nothing", 404, R"({"error":{"code":"NOT_FOUND","message":"endpoint not found"}})"},
    };
    for (const auto& c : cases) {
        auto r = server().request(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
}

TEST(ShellHttp, UnregisteredMethodGets405WithAllow) {
    auto r = server().request("DELETE", "/api/settings");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
    // The whole header is compared, so the order of the methods counts as well. HEAD is listed
    // beside GET, and OPTIONS closes the list.
    EXPECT_EQ(r.header("Allow"), "GET,HEAD,OPTIONS");
    auto invoices = server().request("DELETE", "/v1/books/b1/invoices");
    EXPECT_EQ(invoices.status, 405);
    EXPECT_EQ(invoices.header("Allow"), "GET,HEAD,POST,OPTIONS");
    // The CORS list does not follow the route: it names PATCH although Allow above does not, and
    // it is the same text that the other tests expect elsewhere.
    EXPECT_EQ(invoices.header("Access-Control-Allow-Methods"), "GET,POST,PATCH,OPTIONS");
}

TEST(ShellHttp, BodyRulesAreEnforcedBeforeTheHandler) {
    // 2,097,153 bytes, one more than 2 MiB. The text is not JSON either, so the 413 in the first
    // case shows that size is judged before the body is parsed.
    std::string big(2 * 1024 * 1024 + 1, 'x');
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int status;
        std::string text_prefix;
    } cases[] = {
        {"POST", "/v1/books/b1/invoices", {{"Content-Type", "application/json"}}, big, 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"POST", "/api/admin/backup", {{"Content-Type", "text/plain"}}, "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"POST", "/v1/books/b1/employees", {}, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"POST", "/v1/books/b1/employees", {{"Content-Type", "application/json"}}, "{\"name\":", 400,
         "Failed to parse the request body as JSON"},
        {"POST", "/v1/books/b1/bank-lines/l1:ignore", {}, "", 415,
         "Expected request with `Content-Type: application/json`"},
        // A body the route requires is not left out by sending no bytes; blanks are no body either.
        {"POST", "/v1/books/b1/employees", {{"Content-Type", "application/json"}}, "", 400,
         "Failed to parse the request body as JSON"},
        {"POST", "/api/admin/backup", {{"Content-Type", "application/json"}}, " ", 400,
         "Failed to parse the request body as JSON"},
        // Accepted: an optional body left out as generated clients leave it out, the JSON type
        // and no bytes, reaches the handler, which asks for its key.
        {"POST", "/api/admin/backup", {{"Content-Type", "application/json"}}, "", 400, ""},
        // Accepted: an optional body without a content type reaches the handler, which asks for its key.
        {"POST", "/api/admin/cloud-sync", {}, "not json at all", 400, ""},
        // Accepted: reaches the handler.
        {"POST", "/v1/books/b1/payroll-runs/p1:void", {}, "", 400, ""},
        {"POST", "/v1/books/b1/employees", {{"Content-Type", "application/vnd.api+json; charset=utf-8"}}, "{}", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = server().request(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
        // An empty prefix marks a request that must reach the handler. The status cannot tell
        // this, since a body that fails to parse and a handler that misses something both answer
        // 400. The content type does: refusals made before the handler are plain text, the
        // handler's own errors are JSON.
        if (!c.text_prefix.empty()) {
            // rfind with position 0 can match only at the very start, so this is a "starts with"
            // test that leaves the rest of the message, such as a parser's detail, open.
            EXPECT_EQ(r.body.rfind(c.text_prefix, 0), 0u) << r.body;
            EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0u);
        } else {
            EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target << " " << r.body;
        }
        // Framework answers still pass through the CORS layer.
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,PATCH,OPTIONS") << c.target;
    }
}

TEST(ShellHttp, AttachmentCollectionTakesLargeBodies) {
    // About 10 MiB, five times the size at which the invoices route above answers 413, so this
    // route must have a higher limit of its own.
    std::string body = "{\"content_base64\":\"" + std::string(10 * 1024 * 1024, 'A') + "\"}";
    auto r = server().request("POST", "/v1/books/b1/attachments", {{"Content-Type", "application/json"}}, body);
    // Read in full and handed to the route (which wants a token), not refused for its size.
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    // One byte more than 16 MiB. Blanks alone would get a 400 as a body that is not JSON, so the
    // 413 can come only from the size.
    std::string over(16 * 1024 * 1024 + 1, ' ');
    auto refused = server().request("POST", "/v1/books/b1/attachments", {{"Content-Type", "application/json"}}, over);
    EXPECT_EQ(refused.status, 413);
}

TEST(ShellHttp, ChunkedBodyOverTheLimitIsRefused) {
    std::string chunk(1024 * 1024, 'x');
    std::string req = "POST /v1/books/b1/customers HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 100000 is 1,048,576, exactly the length of chunk, and the two
    // must change together or the framing breaks. Three chunks make 3 MiB. With no Content-Length
    // to refuse up front, the server has to count the bytes as they arrive.
    for (int i = 0; i < 3; ++i) req += "100000\r\n" + chunk + "\r\n";
    // The chunk of size zero ends the body, so the request is complete and well formed apart from
    // its size.
    req += "0\r\n\r\n";
    auto r = corvane::testing::parse_response(server().raw(req, 5000));
    EXPECT_EQ(r.status, 413);
}

TEST(ShellHttp, ExpectContinueAndKeepAlive) {
    // Content-Length covers just the two bytes of {}, so the next byte on the connection is the G
    // of the second request. A wrong length here would make the server misread where that request
    // starts.
    std::string first = "POST /v1/books/b1/employees HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}";
    std::string second = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Both requests go out together, without waiting for the interim answer. Three status lines
    // are expected on the one connection: 100, then 400 for the empty object, then 200 for the
    // health request, whose Connection: close lets the server hang up afterwards.
    std::string out = server().raw(first + second, 3000);
    EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue", 0), 0u) << out.substr(0, 200);
    EXPECT_NE(out.find("HTTP/1.1 400"), std::string::npos);
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << "the connection must stay open";
}

TEST(ShellHttp, MalformedPathParameterIsRefused) {
    // The bytes FF and FE occur nowhere in valid UTF-8, so the escape itself is well formed but
    // the decoded parameter is not text.
    auto r = server().request("GET", "/v1/companies/%FF%FE");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind("Invalid URL: ", 0), 0u) << r.body;
}

TEST(ShellCors, OriginRules) {
    // Loopback names are accepted with any port, scheme http or https and any letter case. The
    // refused ones look similar: a longer host that merely begins with localhost, a user name
    // before the host, and another address of the loopback range.
    struct Case {
        std::string origin;
        bool echoed;
    } cases[] = {
        {"http://localhost:5173", true},
        {"https://127.0.0.1", true},
        {"http://[::1]:8080", true},
        {"HTTP://LOCALHOST:3000", true},
        {"tauri://localhost", true},
        {"http://localhost.evil.example", false},
        {"http://user@localhost", false},
        {"http://127.0.0.2", false},
        {"https://example.com", false},
    };
    for (const auto& c : cases) {
        // A plain answer, an unmatched path and an API route called without a token: the headers
        // must not depend on how the request ends.
        for (auto target : {"/health", "/v1/nothing", "/v1/companies"}) {
            auto r = server().request("GET", target, {{"Origin", c.origin}});
            EXPECT_EQ(r.has_header("Access-Control-Allow-Origin"), c.echoed) << c.origin << " " << target;
            if (c.echoed) {
                EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
                EXPECT_EQ(r.header("Vary"), "Origin");
            }
            // This header is sent to refused origins too. What shuts them out is the absence of
            // Access-Control-Allow-Origin, without which a browser keeps the answer from the page.
            EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
                      "Authorization,Content-Type,Idempotency-Key,X-Request-Id,X-Agent-Id,X-Principal-Id");
        }
    }
    auto none = server().request("GET", "/health");
    EXPECT_FALSE(none.has_header("Access-Control-Allow-Origin"));
    // Vary goes with the echoed origin, so a request that names no origin gets neither.
    EXPECT_FALSE(none.has_header("Vary"));
    EXPECT_EQ(none.header("Access-Control-Allow-Methods"), "GET,POST,PATCH,OPTIONS");
}

TEST(ShellCors, ConfiguredOriginsReplaceTheDefaults) {
    TestServer::Options options;
    // The blanks around the origin and the empty entries after it must not spoil the one usable
    // entry.
    options.env["CORVANE_ALLOWED_ORIGINS"] = " https://app.example , ,";
    // The list is passed through the environment at start, so this test runs a server of its own.
    TestServer s(options);
    auto listed = s.request("GET", "/health", {{"Origin", "HTTPS://APP.example"}});
    EXPECT_EQ(listed.header("Access-Control-Allow-Origin"), "HTTPS://APP.example");
    auto tauri = s.request("GET", "/health", {{"Origin", "tauri://localhost"}});
    EXPECT_FALSE(tauri.has_header("Access-Control-Allow-Origin"));
    auto loopback = s.request("GET", "/health", {{"Origin", "http://localhost:1"}});
    EXPECT_TRUE(loopback.has_header("Access-Control-Allow-Origin"));
}

TEST(ShellDiagnostics, ServerErrorsLeaveOneLineEach) {
    // A server of its own keeps errors caused by other tests out of the log, whose lines are
    // counted below.
    TestServer s;
    // The bootstrap token is used only to create an owner token. The secret in that answer then
    // authorises the cloud sync request, which has to get as far as reading the state file.
    auto token = s.request("POST", "/api/settings/tokens",
                           {{"Authorization", "Bearer " + s.bootstrap_token()}, {"Content-Type", "application/json"},
                            {"Idempotency-Key", "diagnostics-owner"}},
                           R"({"label":"owner","principal_id":"diagnostics","preset":"owner"})");
    ASSERT_EQ(token.status, 201) << token.body;
    // A cloud sync state file that cannot be decoded is a server error of the settings route.
    fs::create_directories(fs::path(s.runtime_dir()) / "cloud-sync");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the request is sent.
    std::ofstream(fs::path(s.runtime_dir()) / "cloud-sync" / "state.json") << "not json";
    // No body and no content type are sent, which this route accepts. The blanks around the
    // request id are there to show that the log holds it trimmed, as req-42.
    auto r = s.request("POST", "/api/admin/cloud-sync",
                       {{"Authorization", "Bearer " + nlohmann::json::parse(token.body)["secret"].get<std::string>()},
                        {"Idempotency-Key", "diagnostics-1"}, {"X-Request-Id", "  req-42  "},
                        {"Origin", "http://localhost:1"}});
    ASSERT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:1");
    s.request("GET", "/v1/nothing");  // 404: not recorded
    auto log = read_all(fs::path(s.runtime_dir()) / "logs" / "error-diagnostics.jsonl");
    std::istringstream lines(log);
    std::string line;
    std::vector<nlohmann::ordered_json> records;
    while (std::getline(lines, line)) records.push_back(nlohmann::ordered_json::parse(line));
    // Exactly one record: the 500 is logged once, and the 404 sent after it adds nothing.
    ASSERT_EQ(records.size(), 1u) << log;
    auto& rec = records[0];
    EXPECT_EQ(rec["status_code"], 500);
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_EQ(rec["route"], "/api/admin/cloud-sync");
    EXPECT_EQ(rec["path"], "/api/admin/cloud-sync");
    EXPECT_EQ(rec["request_id"], "req-42");
    EXPECT_EQ(rec["error_code"], "INTERNAL_ERROR");
    EXPECT_EQ(rec["error_message"].get<std::string>().rfind("failed to parse cloud sync state ", 0), 0u)
        << rec["error_message"];
    EXPECT_EQ(rec["platform"], "linux");
}
