// Recurring templates caught up by one runDue against one request per occurrence, over
// HTTP against the real binary. A book gets CORVANE_BENCH_TEMPLATES monthly entry templates
// (default 1,000; each a two-line posted entry, cash against equity) starting 2024-01-01,
// each run 12 times through POST .../recurring-templates/{id}:run (one request per
// occurrence, one keep-alive connection); then as many templates again, all caught up to
// 2024-12-31 (12 occurrences each) by one POST .../recurring-templates:runDue. Prints both
// times, the occurrences per second of each and their ratio, with the machine's load.
// Run: build/recurring_run_due_bench
#include "support/bench_book.h"
#include "support/bench_document_list.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_server.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace recurring_run_due_bench {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBootstrap = "recurring-run-due-bench-token";
constexpr int kOccurrences = 12;

std::vector<std::string> create_templates(corvane::bench::KeepAliveClient& client, const corvane::bench::BenchBook& book,
                                          const std::string& prefix, int count) {
    const auto line = [](const std::string& account, const char* side) {
        return json{{"account_id", account}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, "100.00"}};
    };
    const json lines = json::array({line(book.accounts[0], "debit_source"), line(book.accounts[2], "credit_source")});
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        const json payload = {{"name", prefix + " " + std::to_string(i)},
                              {"template_kind", "entry"},
                              {"cadence", "monthly"},
                              {"start_date", "2024-01-01"},
                              {"template", {{"lines", lines}}}};
        ids.push_back(corvane::bench::created_id(
            client.post("/v1/books/" + book.book_id + "/recurring-templates", book.owner, corvane::crypto::uuid_v4(),
                        payload.dump()),
            "recurring template"));
    }
    return ids;
}

double seconds_since(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace recurring_run_due_bench

int main() {
    using namespace recurring_run_due_bench;
    const int templates = corvane::bench::env_or("CORVANE_BENCH_TEMPLATES", 1000);
    return corvane::bench::run_against_binary("recurring_run_due", kBootstrap, [&](corvane::bench::Server& server) {
        corvane::bench::KeepAliveClient client(server.port);
        const corvane::bench::BenchBook book = corvane::bench::set_up_book(client, kBootstrap);
        const std::string base = "/v1/books/" + book.book_id + "/recurring-templates";
        const int occurrences = templates * kOccurrences;
        std::printf("(load average %s)\n", corvane::bench::load_averages().c_str());

        // One request per occurrence: each template run twelve times, January to December.
        const std::vector<std::string> one_by_one = create_templates(client, book, "Single", templates);
        auto started = Clock::now();
        for (const std::string& id : one_by_one)
            for (int run = 0; run < kOccurrences; ++run) {
                const auto answer = client.post(base + "/" + id + ":run", book.owner, corvane::crypto::uuid_v4(), "");
                if (answer.first != 200) throw std::runtime_error(":run failed: " + answer.second);
            }
        const double single_seconds = seconds_since(started);

        // The same occurrences of as many other templates by one runDue; the first ones are
        // not due again before 2025.
        create_templates(client, book, "Batch", templates);
        started = Clock::now();
        const auto answer = client.post(base + ":runDue", book.owner, corvane::crypto::uuid_v4(),
                                        R"({"as_of":"2024-12-31"})");
        const double batch_seconds = seconds_since(started);
        if (answer.first != 200) throw std::runtime_error("runDue failed: " + answer.second.substr(0, 300));
        const size_t generated = json::parse(answer.second)["generated"].size();
        if (generated != static_cast<size_t>(occurrences))
            throw std::runtime_error("runDue generated " + std::to_string(generated) + " occurrences, expected " +
                                     std::to_string(occurrences));

        std::printf("%d templates x %d occurrences, one :run request each: %8.2f s (%7.0f occurrences/s)\n",
                    templates, kOccurrences, single_seconds, occurrences / single_seconds);
        std::printf("%d templates x %d occurrences, one runDue request:    %8.2f s (%7.0f occurrences/s)\n",
                    templates, kOccurrences, batch_seconds, occurrences / batch_seconds);
        std::printf("runDue / one request each: %.2fx faster (target: under 30 s and faster)\n",
                    single_seconds / batch_seconds);
        std::printf("(load average %s)\n", corvane::bench::load_averages().c_str());
        return batch_seconds < 30.0 && batch_seconds < single_seconds ? 0 : 1;
    });
}
