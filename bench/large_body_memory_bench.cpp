// Resident memory of the server around large request bodies. The real binary on loopback:
// idle after start-up, then 16 connections each POST a body just under the 2 MiB limit (one
// array of about a million numbers) to /v1/companies at the same time, for a few rounds,
// then a quiet wait. Prints VmRSS and VmHWM of the server process at each stage, the
// highest VmRSS seen while the bodies were in flight, and the targets: peak under 300 MB,
// back under 150 MB afterwards, idle under 50 MB.
// Run: build/large_body_memory_bench [seconds to wait afterwards, 60] [rounds, 3]
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_memory.h"
#include "support/bench_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvane;

constexpr const char* kBootstrap = "memory-bench-token";
constexpr int kParallel = 16;
constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

using bench::Memory;
using bench::mib;
using bench::read_memory;

void print(const char* stage, const Memory& memory) {
    std::printf("%-34s VmRSS %7.1f MiB   VmHWM %7.1f MiB\n", stage, mib(memory.rss_kib), mib(memory.hwm_kib));
}

// {"name":"...","tags":[0,0,...]} filling the body limit but for a little room.
std::string large_body(int i) {
    std::string body = R"({"name":"Large body )" + std::to_string(i) + R"(","tags":[0)";
    while (body.size() + 4 < kBodyLimit - 64) body += ",0";
    return body + "]}";
}

std::string enrol_owner(int port) {
    bench::KeepAliveClient client(port);
    auto [status, body] = client.post(
        "/api/settings/tokens", kBootstrap, "owner",
        nlohmann::json{{"label", "memory bench"}, {"principal_id", "bench"}, {"preset", "owner"}}.dump());
    if (status != 201) throw std::runtime_error("token: " + body);
    return nlohmann::json::parse(body)["secret"].get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
    const int settle_seconds = bench::arg_or(argc, argv, 1, 60);
    const int rounds = bench::arg_or(argc, argv, 2, 3);
    return bench::run_against_binary("large body memory", kBootstrap, [&](bench::Server& server) {
        int exit_code = 0;
        const std::string token = enrol_owner(server.port);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Memory idle = read_memory(server.pid);
        print("idle", idle);

        std::vector<std::string> bodies;
        for (int i = 0; i < kParallel; ++i) bodies.push_back(large_body(i));
        std::printf("%d parallel bodies of %.2f MiB, %d rounds\n", kParallel,
                    static_cast<double>(bodies[0].size()) / (1024.0 * 1024.0), rounds);

        long peak_rss = 0;
        int answered = 0, unexpected = 0;
        for (int round = 0; round < rounds; ++round) {
            std::atomic<bool> running{true};
            std::thread sampler([&] {
                while (running) {
                    peak_rss = std::max(peak_rss, read_memory(server.pid).rss_kib);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            std::vector<std::thread> clients;
            std::atomic<int> ok{0}, odd{0};
            for (int i = 0; i < kParallel; ++i) {
                clients.emplace_back([&, i] {
                    try {
                        bench::KeepAliveClient client(server.port);
                        auto [status, body] = client.post("/v1/companies", token,
                                                          "mem-" + std::to_string(round) + "-" + std::to_string(i),
                                                          bodies[static_cast<std::size_t>(i)]);
                        (status == 201 ? ok : odd)++;
                    } catch (const std::exception&) {
                        odd++;
                    }
                });
            }
            for (auto& client : clients) client.join();
            running = false;
            sampler.join();
            answered += ok;
            unexpected += odd;
            char stage[64];
            std::snprintf(stage, sizeof stage, "right after round %d", round + 1);
            print(stage, read_memory(server.pid));
        }
        const Memory during = read_memory(server.pid);
        std::printf("%-34s VmRSS %7.1f MiB   (%d answered 201, %d otherwise)\n", "highest while in flight",
                    mib(peak_rss), answered, unexpected);

        std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
        const Memory after = read_memory(server.pid);
        char stage[64];
        std::snprintf(stage, sizeof stage, "%d s after", settle_seconds);
        print(stage, after);

        const double peak = mib(std::max(during.hwm_kib, after.hwm_kib));
        std::printf("targets: peak %.1f MiB < 300 MB %s; after %.1f MiB < 150 MB %s; idle %.1f MiB < 50 MB %s\n",
                    peak, peak * 1.048576 < 300 ? "met" : "MISSED", mib(after.rss_kib),
                    mib(after.rss_kib) * 1.048576 < 150 ? "met" : "MISSED", mib(idle.rss_kib),
                    mib(idle.rss_kib) * 1.048576 < 50 ? "met" : "MISSED");
        if (unexpected) exit_code = 1;
        return exit_code;
    });
}
