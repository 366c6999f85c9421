#pragma once

// Many POSTs of prepared bodies spread over keep-alive connections.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_http.h"

namespace corvane::bench {

// POSTs bodies[i] with the Idempotency-Key key_prefix + i, each once, over `connections`
// connections; returns requests per second and reports the answers that were not 201.
// With `latencies`, each request's time in microseconds is added to it.
inline double post_rate(int port, const std::string& target, const std::string& token, const std::string& key_prefix,
                        const std::vector<std::string>& bodies, int connections,
                        std::vector<double>* latencies = nullptr) {
    const int requests = static_cast<int>(bodies.size());
    std::atomic<int> next = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    std::vector<std::vector<double>> times(static_cast<size_t>(connections));
    const auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&, c] {
            KeepAliveClient client(port);
            for (int i = next++; i < requests; i = next++) {
                const auto sent = std::chrono::steady_clock::now();
                if (client.post(target, token, key_prefix + std::to_string(i), bodies[static_cast<size_t>(i)]).first !=
                    201)
                    ++failures;
                times[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
            }
        });
    for (auto& thread : threads) thread.join();
    if (latencies)
        for (const auto& connection : times) latencies->insert(latencies->end(), connection.begin(), connection.end());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (failures) std::fprintf(stderr, "%d requests failed\n", failures.load());
    return requests / seconds;
}

}  // namespace corvane::bench
