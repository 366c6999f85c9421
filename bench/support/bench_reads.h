/*
 * Measures GET latency under concurrent load: one thread per connection sends requests back to
 * back, and their pooled, sorted times feed the percentile printout. The calling thread blocks in
 * the joins, so `done` has to be set from another thread.
 */
#pragma once

// GETs of one target on keep-alive connections while something else runs, and their
// latency figures.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_http.h"

namespace corvane::bench {

struct GetLatencies {
    std::vector<double> ms;  // sorted once all readers have stopped
    int failures = 0;
};

// GETs `target` on `connections` keep-alive connections until `done` is set.
inline GetLatencies get_until(int port, const std::string& target, const std::string& token, int connections,
                              const std::atomic<bool>& done) {
    using Clock = std::chrono::steady_clock;
    // Sized before the threads start and never resized, so each reader fills its own slot without
    // a lock.
    std::vector<GetLatencies> each(static_cast<size_t>(connections));
    std::vector<std::thread> readers;
    for (int c = 0; c < connections; ++c)
        readers.emplace_back([&, c] {
            KeepAliveClient client(port);
            GetLatencies& mine = each[static_cast<size_t>(c)];
            // Checked only between requests: one in flight when `done` is set still finishes and
            // counts.
            while (!done) {
                const auto started = Clock::now();
                const int status = client.get(target, token).first;
                mine.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
                // A failed request's time stays in `ms` too.
                if (status != 200) ++mine.failures;
            }
        });
    for (auto& reader : readers) reader.join();
    GetLatencies all;
    for (auto& one : each) {
        all.ms.insert(all.ms.end(), one.ms.begin(), one.ms.end());
        all.failures += one.failures;
    }
    std::sort(all.ms.begin(), all.ms.end());
    return all;
}

// Needs ascending input. The index is truncated: four values at p 0.50 give index 2, the third
// smallest; the clamp keeps p = 1 on the last.
inline double sorted_percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

inline void print_get_latencies(const char* what, const GetLatencies& l) {
    std::printf("%-34s %7zu GETs, %d failed; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, l.ms.size(), l.failures,
                sorted_percentile(l.ms, 0.50), sorted_percentile(l.ms, 0.99), l.ms.empty() ? 0.0 : l.ms.back());
}

}  // namespace corvane::bench
