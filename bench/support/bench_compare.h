#pragma once

// A route's write rate beside raw SQLite writing the same rows: alternating rounds, the
// best of each side, and their ratio against the target.

#include <algorithm>
#include <cstdio>
#include <functional>

namespace corvane::bench {

struct RateComparison {
    double http = 0;
    double raw = 0;
};

// Runs `rounds` rounds of http(round) then raw(round); keeps the best rate of each.
inline RateComparison best_rates(int rounds, const std::function<double(int)>& http,
                                 const std::function<double(int)>& raw) {
    RateComparison best;
    for (int round = 0; round < rounds; ++round) {
        best.http = std::max(best.http, http(round));
        best.raw = std::max(best.raw, raw(round));
    }
    return best;
}

// Prints both rates ("{what}/s") and the ratio against its target (0.50 unless given).
inline void report_rates(const RateComparison& rates, const char* http_label, const char* raw_label,
                         const char* what, int rounds, int requests, double target = 0.50) {
    std::printf("%s: %.0f %s/s\n", http_label, rates.http, what);
    std::printf("%s: %.0f %s/s\n", raw_label, rates.raw, what);
    std::printf("http / raw: %.2f (target at least %.2f; best of %d rounds of %d %s each)\n", rates.http / rates.raw,
                target, rounds, requests, what);
}

}  // namespace corvane::bench
