#pragma once

// The frame of a benchmark against the real binary: its figures from the command line,
// the binary started with the bench's bootstrap token, the body run, the binary stopped.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "support/bench_server.h"

namespace corvane::bench {

// The whole number at argv[index], or `fallback` when it is not given.
inline int arg_or(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::atoi(argv[index]) : fallback;
}

// The whole number in the environment variable, or `fallback` when it is unset or empty.
inline int env_or(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// The positive whole number in the environment variable `name`, or `fallback`: the scale
// knobs of the benchmarks.
inline int positive_env_or(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Runs `body` against a started binary and stops the binary however it ends; a throw is
// reported as "<name> bench failed". Returns the exit status of the benchmark.
inline int run_against_binary(const char* name, const std::string& bootstrap,
                              const std::function<int(Server&)>& body, const char* binary_env = nullptr) {
    Server server;
    // Another build of the service, to compare against with the same bench.
    if (const char* other = binary_env ? std::getenv(binary_env) : nullptr; other && *other) server.binary = other;
    if (!start_server_or_report(server, bootstrap)) return 1;
    int status = 0;
    try {
        status = body(server);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s bench failed: %s\n", name, e.what());
        status = 1;
    }
    stop_server(server);
    return status;
}

}  // namespace corvane::bench
