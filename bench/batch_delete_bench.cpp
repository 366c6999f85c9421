// Batch delete of unreferenced customers in one request, over HTTP against the real binary:
// each round seeds the customers raw (the search index follows through its triggers) and
// deletes them all with one POST resources:batchDelete, timed from send to answer. The
// target is under 2 s for 1,000 customers.
// Run: build/batch_delete_bench; CORVANE_BENCH_BATCH_DELETE_IDS sets the batch size
// (default 1000), CORVANE_BENCH_BATCH_DELETE_ROUNDS the rounds (default 5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_seed.h"

namespace {

using namespace corvane;
using namespace corvane::bench;
using nlohmann::json;

constexpr const char* kBootstrap = "batch-delete-bench-token";

std::vector<std::string> seed_customers(const Server& server, const std::string& book_id, int round, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(crypto::uuid_v4());
    seed_rows(server.dir + "/data/corvane.db",
              "INSERT INTO customers (id, book_id, code, name, status, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, 'active', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
              count, [&](db::Statement& insert, int i) {
                  const std::string n = std::to_string(round) + "-" + std::to_string(i);
                  insert.bind_all(ids[static_cast<size_t>(i)], book_id, "BD-" + n, "Batch Customer " + n);
              });
    return ids;
}

}  // namespace

int main() {
    const int count = positive_env_or("CORVANE_BENCH_BATCH_DELETE_IDS", 1000);
    const int rounds = positive_env_or("CORVANE_BENCH_BATCH_DELETE_ROUNDS", 5);
    return run_against_binary("batch delete", kBootstrap, [&](Server& server) {
        const int fd = connect_to(server.port);
        const BenchBook book = create_bench_book(fd, kBootstrap);
        const std::string target = "/v1/books/" + book.book_id + "/resources:batchDelete";
        std::vector<double> seconds;
        std::string buffer;
        for (int round = 0; round < rounds; ++round) {
            const std::vector<std::string> ids = seed_customers(server, book.book_id, round, count);
            const std::string body = json{{"resource", "customers"}, {"ids", ids}}.dump();
            const auto start = std::chrono::steady_clock::now();
            const HttpAnswer answer =
                round_trip(fd, request_text("POST", target, book.owner, body, crypto::uuid_v4()), buffer);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (answer.status != 200) throw std::runtime_error("batch delete answered " + answer.body);
        }
        std::sort(seconds.begin(), seconds.end());
        std::printf("batch delete of %d unreferenced customers, %d rounds: median %.3f s, worst %.3f s (target < 2 s)\n",
                    count, rounds, seconds[seconds.size() / 2], seconds.back());
        return 0;
    });
}
