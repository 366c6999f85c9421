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
inline double post_rate(int port, const std::string& target, const std::string& token, const std::string& key_prefix,
                        const std::vector<std::string>& bodies, int connections) {
    const int requests = static_cast<int>(bodies.size());
    std::atomic<int> next = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&] {
            KeepAliveClient client(port);
            for (int i = next++; i < requests; i = next++)
                if (client.post(target, token, key_prefix + std::to_string(i), bodies[static_cast<size_t>(i)]).first !=
                    201)
                    ++failures;
        });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (failures) std::fprintf(stderr, "%d requests failed\n", failures.load());
    return requests / seconds;
}

}  // namespace corvane::bench
