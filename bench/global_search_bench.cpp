// The search box over a large book, over HTTP against the real binary: the book's records
// are seeded raw as customers (each one index row through the triggers), then searches of
// several kinds are timed, then one full index rebuild, then the broad search again.
// Targets: a search under 50 ms over 1,000,000 indexed records, the rebuild under 60 s.
// Run: build/global_search_bench; CORVANE_BENCH_SEARCH_RECORDS sets the number of records
// (default 1000000), CORVANE_BENCH_SEARCH_ROUNDS the searches per kind (default 50).
// CORVANE_BENCH_SEARCH_BASELINE names another build's binary: the searches are then timed by
// both binaries in turn on the same file, three times, and their answers compared.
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

constexpr const char* kBootstrap = "global-search-bench-token";

const char* kWords[] = {"Harbour", "Meadow", "Granite", "Willow", "Copper", "Summit", "Lantern", "Orchard"};

std::string customer_name(int i) {
    return std::string(kWords[i % 8]) + " " + kWords[(i / 8) % 8] + " Trading " + std::to_string(i);
}

}  // namespace

int main() {
    const int records = positive_env_or("CORVANE_BENCH_SEARCH_RECORDS", 1000000);
    const int rounds = positive_env_or("CORVANE_BENCH_SEARCH_ROUNDS", 50);
    return run_against_binary("global search", kBootstrap, [&](Server& server) {
        int fd = connect_to(server.port);
        const BenchBook book = create_bench_book(fd, kBootstrap);
        seed_rows(server.dir + "/data/corvane.db",
                  "INSERT INTO customers (id, book_id, code, name, email, status, created_at, updated_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, 'active', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
                  records, [&](db::Statement& insert, int i) {
                      const std::string n = std::to_string(i);
                      insert.bind_all(crypto::uuid_v4(), book.book_id, "C-" + n, customer_name(i),
                                      "c" + n + "@example.com");
                  });

        // The seed outlasts the server's idle timeout: a fresh connection for what is timed.
        close(fd);
        fd = connect_to(server.port);
        const std::string scope = "&book_id=" + book.book_id;
        const auto count_items = [](const std::string& body) { return json::parse(body)["items"].size(); };
        const int middle = records / 2;
        std::printf("search over %d indexed records, %d rounds each:\n", records, rounds);
        measure_get(fd, book.owner, "exact code", "/api/search?q=C-" + std::to_string(middle) + scope, rounds,
                    count_items);
        measure_get(fd, book.owner, "name with its number",
                    "/api/search?q=Trading%20" + std::to_string(middle) + scope, rounds, count_items);
        measure_get(fd, book.owner, "one rare prefix", "/api/search?q=" + std::to_string(middle) + scope, rounds,
                    count_items);
        measure_get(fd, book.owner, "two common words (1/64 of rows)", "/api/search?q=harbour%20meadow" + scope,
                    rounds, count_items);
        measure_get(fd, book.owner, "workspace only", "/api/search?q=Bench", rounds, count_items);

        if (const char* baseline = std::getenv("CORVANE_BENCH_SEARCH_BASELINE"); baseline && *baseline) {
            const std::string own = server.binary;
            const std::vector<std::string> targets = {
                "/api/search?q=C-" + std::to_string(middle) + scope, "/api/search?q=Trading%20" + std::to_string(middle) + scope,
                "/api/search?q=harbour%20meadow" + scope, "/api/search?q=meadow%20harbour&limit=20" + scope,
                "/api/search?q=harbour" + scope, "/api/search?q=Bench"};
            std::vector<std::string> answers[2];
            for (int turn = 0; turn < 6; ++turn) {
                const bool base = turn % 2 == 0;
                close(fd);
                server.binary = base ? baseline : own;
                if (!restart_server(server, kBootstrap)) throw std::runtime_error("restart failed");
                wait_for_kept_table_check(server, 120);  // its reads would share the timed minutes
                fd = connect_to(server.port);
                std::string buffer;
                if (turn < 2)
                    for (const std::string& target : targets)
                        answers[turn].push_back(round_trip(fd, request_text("GET", target, book.owner), buffer).body);
                std::system("uptime");
                measure_get(fd, book.owner, std::string(base ? "baseline" : "this build") + ": two common words",
                            "/api/search?q=harbour%20meadow" + scope, rounds, count_items);
            }
            std::printf("answers of both binaries %s\n", answers[0] == answers[1] ? "identical" : "DIFFER");
            if (answers[0] != answers[1]) return 1;
        }

        const auto start = std::chrono::steady_clock::now();
        std::string buffer;
        const HttpAnswer rebuilt = round_trip(
            fd, request_text("POST", "/api/admin/search-index:rebuild", book.owner, "{}", crypto::uuid_v4()), buffer);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rebuilt.status != 200) throw std::runtime_error("rebuild answered " + rebuilt.body);
        std::printf("full index rebuild of %llu rows: %.1f s (target < 60 s)\n",
                    static_cast<unsigned long long>(json::parse(rebuilt.body)["search_index"]["document_count"]),
                    seconds);
        // The seed fed the full-text table row by row; the rebuild leaves it in one piece.
        measure_get(fd, book.owner, "two common words, after the rebuild", "/api/search?q=harbour%20meadow" + scope,
                    rounds, count_items);
        return 0;
    });
}
