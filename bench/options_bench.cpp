// OPTIONS throughput. Each OPTIONS answer builds the whole endpoint catalog, so this shows
// what that costs: in process (catalog build, handler call) and over HTTP against the real
// binary. Run: build/options_bench [seconds-per-measurement]
#include "support/bench_http.h"
#include "support/bench_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/message.h"
#include "routes/discovery/endpoint_catalog.h"
#include "routes/handlers.h"

using Clock = std::chrono::steady_clock;

namespace {

// Concrete paths with ids filled in, from different parts of the API. Callers index with `i %
// kPaths.size()`, so calls 0 to 5 take them in order and call 6 is back at the first. The list
// must not be empty.
const std::vector<std::string> kPaths = {
    "/v1/books/b1/invoices/i1:void",
    "/v1/books/b1/entries/e1:post",
    "/v1/books/b1/reports/trial-balance",
    "/v1/books/b1/tasks/t1",
    "/health",
    "/api/admin/backups",
};

// Runs `work` repeatedly for `seconds` and returns calls per second.
template <typename Work>
double per_second(double seconds, Work work) {
    // The running count is also the argument, so `work` sees 0, 1, 2 and can use it to rotate
    // inputs.
    size_t calls = 0;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        // Sixteen calls per clock read keep the cost of reading the clock out of the figure. The
        // last batch can run past the deadline, so the rate divides by the time really elapsed,
        // not by `seconds`.
        for (int i = 0; i < 16; ++i) work(calls++);
    }
    return static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - start).count();
}

void in_process(double seconds) {
    size_t bytes = 0;
    // `bytes` only gathers a result from each call for the check at the end; here it adds
    // operation counts, not bytes. The rate becomes a time per call as 1e6 / rate: 200 builds/s
    // prints as 5000.0 us.
    double builds = per_second(seconds, [&](size_t) { bytes += corvane::build_endpoint_catalog().operations.size(); });
    std::printf("catalog build (250 entries, 302 contracts):  %8.1f us each\n", 1e6 / builds);

    double as_json = per_second(seconds, [&](size_t) { bytes += corvane::endpoint_catalog().size(); });
    std::printf("catalog build as JSON (discovery, /v1):      %8.1f us each\n", 1e6 / as_json);

    double dumps = per_second(seconds, [&](size_t) { bytes += corvane::endpoint_catalog().dump().size(); });
    std::printf("catalog build as JSON + serialise:           %8.1f us each\n", 1e6 / dumps);

    // The request is built inside the timed work, so its construction and string copies are part
    // of the figure.
    double options = per_second(seconds, [&](size_t i) {
        corvane::Request req;
        req.method = "OPTIONS";
        req.path = kPaths[i % kPaths.size()];
        req.target = req.path;
        bytes += corvane::options_from_uri(req).body.size();
    });
    std::printf("options_from_uri in process, one thread:     %8.1f us each, %.0f requests/s\n", 1e6 / options,
                options);
    if (bytes == 0) std::puts("");  // keeps the work observable
}

// ---- the real binary ----

using corvane::bench::Server;
using corvane::bench::connect_to;
using corvane::bench::start_server;
using corvane::bench::stop_server;

// One keep-alive request; false when the answer was not a complete 200.
bool options_round_trip(int fd, const std::string& request, std::string& buffer) {
    return corvane::bench::round_trip(fd, request, buffer).status == 200;
}

void over_http(double seconds, int threads) {
    Server server;
    if (!start_server(server)) {
        std::puts("over HTTP: skipped, the binary did not start");
        stop_server(server);
        return;
    }
    std::atomic<size_t> total{0};
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while threads start. The rest is
        // shared by reference, which holds because all workers are joined before these locals end.
        workers.emplace_back([&, t] {
            int fd = connect_to(server.port);
            if (fd < 0) {
                failed = true;
                return;
            }
            std::string buffer;
            // Each connection starts at a different path, so four of them do not ask for the same
            // one in step.
            size_t i = static_cast<size_t>(t);
            auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < deadline) {
                std::string request = "OPTIONS " + kPaths[i++ % kPaths.size()] +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:1420\r\n\r\n";
                if (!options_round_trip(fd, request, buffer)) {
                    failed = true;
                    break;
                }
                ++total;
            }
            close(fd);
        });
    }
    for (auto& worker : workers) worker.join();
    // Measured from before the threads start until the last one ends, so connecting counts too.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop_server(server);
    if (failed) std::puts("over HTTP: a request failed; the figure below is partial");
    std::printf("OPTIONS over HTTP, %d keep-alive connections: %.0f requests/s\n", threads,
                static_cast<double>(total) / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    // `atof` gives 0 for text that is not a number, so "abc" also falls back to 2.0. Six
    // measurements follow, about 12 s at the default.
    if (seconds <= 0) seconds = 2.0;
    in_process(seconds);
    over_http(seconds, 1);
    over_http(seconds, 4);
    return 0;
}
