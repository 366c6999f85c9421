// GET /health under wrk: 8 connections on loopback against the real binary.
// Prints requests per second, p99 latency and any errors. Run: build/health_bench [seconds]
#include "support/bench_server.h"
#include "support/command_output.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using corvane::bench::find;
using corvane::bench::run;

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    corvane::bench::Server server;
    if (!corvane::bench::start_server(server)) return 1;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/health";
    std::string out = run("wrk -t2 -c8 -d" + std::to_string(seconds) + "s --latency " + url + " 2>&1");
    corvane::bench::stop_server(server);
    if (out.find("Requests/sec") == std::string::npos) {
        std::fprintf(stderr, "wrk did not run:\n%s\n", out.c_str());
        return 1;
    }
    std::string errors = find(out, "(Non-2xx or 3xx responses: \\d+|Socket errors: [^\\n]+)");
    std::printf("GET /health, 8 connections, %ds\n", seconds);
    std::printf("requests/s: %s\n", find(out, "Requests/sec:\\s+([0-9.]+)").c_str());
    std::printf("p99 latency: %s\n", find(out, "99%\\s+([0-9.]+\\w+)").c_str());
    std::printf("errors: %s\n", errors == "?" ? "none" : errors.c_str());
    return 0;
}
