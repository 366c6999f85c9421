#pragma once

// One resource read under wrk: 2 threads, 8 keep-alive connections, the owner token.

#include <cstdio>
#include <string>

#include "support/command_output.h"

namespace corvane::bench {

// Prints "{label} under wrk, 8 connections, {s}s: {rate} requests/s, p99 latency {p99}"
// and the read errors; false when wrk did not run.
inline bool report_get_under_wrk(const std::string& url, const std::string& token, int seconds,
                                 const std::string& label) {
    const std::string out = run("wrk -t2 -c8 -d" + std::to_string(seconds) + "s --latency -H 'Authorization: Bearer " +
                                token + "' " + url + " 2>&1");
    if (out.find("Requests/sec") == std::string::npos) {
        std::fprintf(stderr, "wrk did not run:\n%s\n", out.c_str());
        return false;
    }
    const std::string errors = find(out, "(Non-2xx or 3xx responses: \\d+|Socket errors: [^\\n]+)");
    std::printf("%s under wrk, 8 connections, %ds: %s requests/s, p99 latency %s (target < 5ms)\n", label.c_str(),
                seconds, find(out, "Requests/sec:\\s+([0-9.]+)").c_str(), find(out, "99%\\s+([0-9.]+\\w+)").c_str());
    std::printf("read errors: %s\n", errors == "?" ? "none" : errors.c_str());
    return true;
}

}  // namespace corvane::bench
