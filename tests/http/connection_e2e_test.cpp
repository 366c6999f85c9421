// How the server treats requests it cannot read, slow or idle clients, and too many
// connections: seen from raw sockets against the real binary.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/test_server.h"

using corvane::testing::parse_response;
using corvane::testing::TestServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// One client connection the test keeps open as long as it likes.
class Connection {
public:
    explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    }
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may stop reading
            sent += static_cast<size_t>(n);
        }
    }

    // Reads until the server closes the connection or `wait` passes.
    std::string read_until_closed(milliseconds wait) {
        auto deadline = Clock::now() + wait;
        std::string out = std::move(pending_);
        pending_.clear();
        char buf[65536];
        while (!closed_) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) closed_ = true;
            else out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // Whether the server has closed it, after a short look; what arrives meanwhile is kept
    // for the next read.
    bool closed_by_server() {
        pending_ = read_until_closed(milliseconds(20));
        return closed_;
    }

private:
    int fd_;
    bool closed_ = false;
    std::string pending_;
};

// Waits, up to ten seconds, until at most `most` of the connections are still open; how many
// are then. The server closes those beyond its cap as it takes new ones, which a busy machine
// may put off for a while.
int open_once_at_most(std::vector<std::unique_ptr<Connection>>& connections, int most) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        int open = 0;
        for (auto& conn : connections) open += conn->closed_by_server() ? 0 : 1;
        if (open <= most || Clock::now() > deadline) return open;
    }
}

std::string get_health(const std::string& extra_headers = "") {
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

// A complete head whose promised body never comes: the connection is serving a request.
const std::string kBodyNeverSent =
    "POST /v1/companies HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
// A head that never completes.
const std::string kHalfOpenHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// The status of GET /health, retried for a while: connections the server is closing may
// still count against the cap for a moment.
int health_within(const TestServer& server, std::chrono::seconds wait) {
    auto deadline = Clock::now() + wait;
    int status = server.request("GET", "/health").status;
    while (status != 200 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(200));
        status = server.request("GET", "/health").status;
    }
    return status;
}

}  // namespace

TEST(HttpFraming, UnreadableRequestsAreAnsweredThenTheConnectionCloses) {
    const std::string nul_method("G\0T /health HTTP/1.1\r\nHost: x\r\n\r\n", 33);
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    } cases[] = {
        {"long URL", "GET /health?" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
        {"8,000 headers", [] {
             std::string r = "GET /health HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 8000; ++i) r += "X-Filler-" + std::to_string(i) + ": v\r\n";
             return r + "\r\n";
         }(), 431},
        {"1 MB header line", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1024 * 1024, 'b') + "\r\n\r\n",
         431},
        {"Content-Length and Transfer-Encoding",
         "POST /v1/companies HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"Transfer-Encoding and Content-Length",
         "POST /v1/companies HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         400},
        {"two Content-Length values",
         "POST /v1/companies HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 400},
        {"Content-Length +22", "POST /v1/companies HTTP/1.1\r\nHost: x\r\nContent-Length: +22\r\n\r\n{}", 400},
        {"Content-Length -1", "POST /v1/companies HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n{}", 400},
        {"Content-Length 0x16", "POST /v1/companies HTTP/1.1\r\nHost: x\r\nContent-Length: 0x16\r\n\r\n{}", 400},
        {"bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n", 400},
        {"NUL in the method", nul_method, 400},
        {"HTTP/0.9 request line", "GET /health\r\n\r\n", 400},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
        {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\nOrigin: http://localhost:1420\r\n\r\n", 400},
        {"malformed chunk",
         "POST /v1/companies HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         400},
    };
    TestServer& server = corvane::testing::shared_server();
    for (const auto& c : cases) {
        Connection conn(server.port());
        conn.send(c.bytes);
        std::string out = conn.read_until_closed(milliseconds(5000));
        auto r = parse_response(out);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << out.substr(0, 200);
        EXPECT_TRUE(conn.closed_by_server()) << c.what << ": the connection must close after a refusal";
        EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0u) << c.what;
        EXPECT_FALSE(r.body.empty()) << c.what;
        // Refusals pass through the CORS layer like every other answer.
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,PATCH,OPTIONS") << c.what;
    }
    // What the head carried before it went wrong still counts: a listed origin is echoed.
    auto no_host = parse_response(server.raw("GET /health HTTP/1.1\r\nOrigin: http://localhost:1420\r\n\r\n", 3000));
    EXPECT_EQ(no_host.header("Access-Control-Allow-Origin"), "http://localhost:1420");
    // HTTP/1.0 needs no Host.
    EXPECT_EQ(parse_response(server.raw("GET /health HTTP/1.0\r\n\r\n", 3000)).status, 200);
    EXPECT_EQ(server.request("GET", "/health").status, 200);
}

// Targets that are not a plain path: the absolute form is served as its path, and
// anything that still names no route gets the JSON error body.
TEST(HttpFraming, AbsoluteFormAndAsteriskTargetsGetTheRouteOrTheJsonError) {
    TestServer& server = corvane::testing::shared_server();
    auto answer = [&](const std::string& line) {
        return parse_response(server.raw(line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 3000));
    };
    struct Case {
        std::string line;
        int status;
        std::string body_part;
    } cases[] = {
        {"GET http://127.0.0.1/health HTTP/1.1", 200, "\"ok\":true"},
        {"GET HTTP://127.0.0.1:26170/health?x=1 HTTP/1.1", 200, "\"ok\":true"},
        {"GET http://127.0.0.1/v1/companies HTTP/1.1", 400, "\"UNAUTHORIZED\""},
        {"GET http://127.0.0.1/v1/nothing-here HTTP/1.1", 404, "\"NOT_FOUND\""},
        {"OPTIONS * HTTP/1.1", 404, "\"NOT_FOUND\""},
        {"GET 127.0.0.1:80 HTTP/1.1", 404, "\"NOT_FOUND\""},
    };
    for (const auto& c : cases) {
        auto r = answer(c.line);
        EXPECT_EQ(r.status, c.status) << c.line << ": " << r.body;
        EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.line << ": " << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << c.line;
    }
}

TEST(HttpDeadlines, SlowAndIdleConnectionsAreClosedWithinTheirDeadline) {
    TestServer server(TestServer::Options{.env = {{"CORVANE_HEADER_TIMEOUT_SECS", "1"},
                                                  {"CORVANE_BODY_TIMEOUT_SECS", "1"},
                                                  {"CORVANE_IDLE_TIMEOUT_SECS", "1"}}});
    struct Case {
        const char* what;
        std::string bytes;
        int status;  // of the last answer; 0 when none is owed
        int answers;
    } cases[] = {
        {"new connection that sends nothing", "", 0, 0},
        {"unfinished header", "GET /health HTTP/1.1\r\nHost: x\r\n", 408, 1},
        {"unfinished body",
         "POST /v1/companies HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na",
         408, 1},
        {"idle keep-alive after an answer", get_health(), 200, 1},
        {"idle keep-alive after two answers", get_health() + get_health(), 200, 2},
    };
    for (const auto& c : cases) {
        Connection conn(server.port());
        auto started = Clock::now();
        conn.send(c.bytes);
        std::string out = conn.read_until_closed(milliseconds(6000));
        auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
        EXPECT_TRUE(conn.closed_by_server()) << c.what;
        EXPECT_GE(elapsed, 800) << c.what << ": closed before its deadline";
        EXPECT_LT(elapsed, 4000) << c.what << ": still open well past its deadline";
        size_t answers = 0;
        for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) ++answers;
        EXPECT_EQ(answers, static_cast<size_t>(c.answers)) << c.what << ": " << out;
        if (c.status) {
            auto last = parse_response(out.substr(out.rfind("HTTP/1.1 ")));
            EXPECT_EQ(last.status, c.status) << c.what << ": " << out;
        }
    }
    // The header deadline runs from the first byte: a client dripping bytes does not extend it.
    Connection drip(server.port());
    auto started = Clock::now();
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::string out;
    for (char ch : head + std::string(40, 'z')) {
        drip.send(std::string(1, ch));
        out += drip.read_until_closed(milliseconds(50));
        if (drip.closed_by_server()) break;
    }
    out += drip.read_until_closed(milliseconds(0));  // what the last look kept
    auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    EXPECT_EQ(parse_response(out).status, 408) << out;
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(server.request("GET", "/health").status, 200);
}

TEST(HttpConnectionCap, IdleConnectionsMakeRoomForNewOnes) {
    TestServer server(TestServer::Options{.env = {{"CORVANE_MAX_CONNECTIONS", "8"}}});
    std::vector<std::unique_ptr<Connection>> idle;
    // Eight kept-alive connections fill the cap...
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<Connection>(server.port()));
        idle.back()->send(get_health());
        EXPECT_EQ(parse_response(idle.back()->read_until_closed(milliseconds(300))).status, 200);
    }
    EXPECT_EQ(server.request("GET", "/health").status, 200);
    // ...and many more that never send a byte do not lock anyone out.
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Connection>(server.port()));
    std::this_thread::sleep_for(milliseconds(300));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(server.request("GET", "/health").status, 200);
    EXPECT_LE(open_once_at_most(idle, 8), 8) << "idle connections beyond the cap must be closed";
}

TEST(HttpConnectionCap, HalfOpenHeadsMakeRoomOldestFirst) {
    TestServer server(TestServer::Options{.env = {{"CORVANE_MAX_CONNECTIONS", "8"}}});
    std::vector<std::unique_ptr<Connection>> half_open;
    for (int i = 0; i < 40; ++i) {
        half_open.push_back(std::make_unique<Connection>(server.port()));
        half_open.back()->send(kHalfOpenHead);
        std::this_thread::sleep_for(milliseconds(5));  // keeps the order of arrival
    }
    std::this_thread::sleep_for(milliseconds(300));
    // Long before the header deadline of 30 s, others still get through.
    auto started = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(server.request("GET", "/health").status, 200);
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - started).count(), 15000);
    EXPECT_LE(open_once_at_most(half_open, 8), 8) << "half-open connections beyond the cap must be closed";
    EXPECT_TRUE(half_open.front()->closed_by_server()) << "the oldest goes first";
    EXPECT_FALSE(half_open.back()->closed_by_server()) << "the newest stays";
}

TEST(HttpConnectionCap, ServingConnectionsAtTheCapTurnNewOnesAwayUntilTheyEnd) {
    TestServer server(TestServer::Options{
        .env = {{"CORVANE_MAX_CONNECTIONS", "4"}, {"CORVANE_BODY_TIMEOUT_SECS", "2"}}});
    std::vector<std::unique_ptr<Connection>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<Connection>(server.port()));
        busy.back()->send(kBodyNeverSent);
    }
    std::this_thread::sleep_for(milliseconds(300));
    Connection turned_away(server.port());
    turned_away.send(get_health());
    EXPECT_EQ(turned_away.read_until_closed(milliseconds(1000)), "");
    EXPECT_TRUE(turned_away.closed_by_server());
    // The busy ones run out of time, get their 408, and the server takes new connections again.
    for (auto& conn : busy) EXPECT_EQ(parse_response(conn->read_until_closed(milliseconds(4000))).status, 408);
    busy.clear();
    EXPECT_EQ(health_within(server, std::chrono::seconds(3)), 200);
}

namespace {

long open_descriptors(int pid) {
    long count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

}  // namespace

TEST(HttpConnectionCap, OutOfDescriptorsTheAcceptLoopWaitsAndIdleConnectionsMakeRoom) {
    // A descriptor limit far below the connection cap, inherited by the server only.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &low);
    std::unique_ptr<TestServer> server;
    try {
        server = std::make_unique<TestServer>(TestServer::Options{
            .env = {{"CORVANE_MAX_CONNECTIONS", "1000"}, {"CORVANE_HEADER_TIMEOUT_SECS", "3"}, {"CORVANE_BODY_TIMEOUT_SECS", "3"}}});
    } catch (...) {
        setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_LT(open_descriptors(server->pid()), 48) << "the test needs descriptors to spare under the limit";

    // Idle connections exhaust the descriptors; the health probe still gets through.
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<Connection>(server->port()));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(server->request("GET", "/health").status, 200);
    idle.clear();

    // Serving connections exhaust them: nothing can be closed, and the accept loop must
    // wait rather than spin.
    std::vector<std::unique_ptr<Connection>> busy;
    for (int i = 0; i < 80; ++i) {
        busy.push_back(std::make_unique<Connection>(server->port()));
        busy.back()->send(kBodyNeverSent);
    }
    std::this_thread::sleep_for(milliseconds(300));
    long before = cpu_ticks(server->pid());
    std::this_thread::sleep_for(milliseconds(1000));
    long used = cpu_ticks(server->pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "a second at the descriptor limit cost " << used << " ticks";
    busy.clear();
    // Once they are gone the server serves again.
    EXPECT_EQ(health_within(*server, std::chrono::seconds(10)), 200);
}
