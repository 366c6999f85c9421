// GET /health under wrk: 8 connections on loopback against the real binary.
// Prints requests per second, p99 latency and any errors. Run: build/health_bench [seconds]
#include "support/bench_server.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

std::string find(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "?";
}

}  // namespace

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
