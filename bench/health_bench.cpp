// GET /health under wrk: 8 connections on loopback against the real binary, and the same
// load against a minimal Beast responder built here (Beast's own asynchronous server shape:
// one io_context run by as many threads as the service runs, a session per connection
// reading a request and answering the same JSON), in the same run. Prints requests per
// second, p99 latency and any errors of both, and their ratio (target: at least 0.5).
// Run: build/health_bench [seconds]
#include <utility>  // must precede Asio with g++ 12 in C++20

#include "support/bench_server.h"
#include "support/command_output.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using corvane::bench::find;
using corvane::bench::run;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kHealthBody =
    R"({"ok":true,"service":"corvane-core","version":"1.1.0","mode":"local-desktop-service"})";

// One keep-alive connection of the minimal responder.
class MinimalSession : public std::enable_shared_from_this<MinimalSession> {
public:
    explicit MinimalSession(tcp::socket socket) : stream_(std::move(socket)) {}

    void read() {
        request_ = {};
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            self->answer();
        });
    }

private:
    void answer() {
        auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, request_.version());
        response->set(http::field::content_type, "application/json");
        response->body() = kHealthBody;
        response->keep_alive(request_.keep_alive());
        response->prepare_payload();
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, size_t) {
            if (ec || !response->keep_alive()) return;
            self->read();
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
};

class MinimalResponder {
public:
    explicit MinimalResponder(unsigned threads) : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { ioc_.run(); });
    }
    ~MinimalResponder() {
        ioc_.stop();
        for (std::thread& worker : workers_) worker.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
            if (!ec) std::make_shared<MinimalSession>(std::move(socket))->read();
            accept();
        });
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> workers_;
};

struct WrkFigures {
    double rate = 0;
    std::string p99;
    std::string errors;
};

WrkFigures wrk_health(int port, int seconds) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    const std::string out = run("wrk -t2 -c8 -d" + std::to_string(seconds) + "s --latency " + url + " 2>&1");
    if (out.find("Requests/sec") == std::string::npos) {
        std::fprintf(stderr, "wrk did not run:\n%s\n", out.c_str());
        return {};
    }
    const std::string errors = find(out, "(Non-2xx or 3xx responses: \\d+|Socket errors: [^\\n]+)");
    return {std::atof(find(out, "Requests/sec:\\s+([0-9.]+)").c_str()), find(out, "99%\\s+([0-9.]+\\w+)"),
            errors == "?" ? "none" : errors};
}

void print(const char* label, const WrkFigures& figures) {
    std::printf("%-34s requests/s %9.0f  p99 %-9s errors: %s\n", label, figures.rate, figures.p99.c_str(),
                figures.errors.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    corvane::bench::Server server;
    if (!corvane::bench::start_server(server)) return 1;
    // As many threads as the service serves with (one per core).
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::printf("GET /health, 8 connections, %ds each, turns alternating (load average %s)\n", seconds,
                corvane::bench::read_file("/proc/loadavg").substr(0, 14).c_str());
    WrkFigures service, minimal;
    {
        MinimalResponder responder(threads);
        // Two turns each, alternating, so that the load of a shared machine weighs on both.
        for (int turn = 0; turn < 2; ++turn) {
            const WrkFigures s = wrk_health(server.port, seconds);
            const WrkFigures m = wrk_health(responder.port(), seconds);
            if (s.rate > service.rate) service = s;
            if (m.rate > minimal.rate) minimal = m;
        }
    }
    corvane::bench::stop_server(server);
    if (service.rate == 0 || minimal.rate == 0) return 1;
    print("corvane_core (best turn)", service);
    print("minimal Beast responder (best turn)", minimal);
    std::printf("service / minimal: %.2f (target at least 0.50)\n", service.rate / minimal.rate);
    return 0;
}
