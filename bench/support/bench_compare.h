#pragma once

// A route's write rate beside raw SQLite writing the same rows: alternating rounds, the
// best of each side, and their ratio against the target.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// Each round's rates of both sides, taken in turn, so that a change in the machine's load
// falls on both.
struct AlternatedRates {
    std::vector<double> http;
    std::vector<double> raw;
};

inline AlternatedRates alternate_rates(int rounds, const std::function<double(int)>& http,
                                       const std::function<double(int)>& raw) {
    AlternatedRates rates;
    for (int round = 0; round < rounds; ++round) {
        rates.http.push_back(http(round));
        rates.raw.push_back(raw(round));
    }
    return rates;
}

inline double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The machine's load averages (1, 5 and 15 minutes), as uptime prints them.
inline std::string machine_load() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f, %.2f, %.2f", one, five, fifteen);
    return text;
}

// Both sides' median rates and the median and range of the rounds' ratios.
inline void report_alternated_rates(const AlternatedRates& rates, const std::string& label, const char* what,
                                    double target) {
    std::vector<double> ratios;
    for (size_t i = 0; i < rates.http.size() && i < rates.raw.size(); ++i)
        ratios.push_back(rates.raw[i] > 0 ? rates.http[i] / rates.raw[i] : 0);
    if (ratios.empty()) return;
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%s: service %.0f %s/s, raw %.0f %s/s (medians); service / raw %.2f (range %.2f-%.2f over %zu "
                "alternated rounds; target at least %.2f); load %s\n",
                label.c_str(), median_of(rates.http), what, median_of(rates.raw), what, median_of(ratios), *low, *high,
                ratios.size(), target, machine_load().c_str());
}

}  // namespace corvane::bench
