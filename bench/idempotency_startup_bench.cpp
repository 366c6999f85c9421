// Start-up beside a large idempotency cache. Builds two current databases in a temporary
// folder: an empty one, and one holding many stored answers (about 1 KiB of JSON each,
// all younger than the 30-day retention, plus a few thousand older ones for the first
// start to prune) whose file predates the creation-time index. Times the database part
// of a start (pool opened, initialize_database) on each: the first start of the full file
// (which builds the index once and prunes the old rows), then repeated starts of both.
// Target: the full file starts within 0.2 s of the empty one.
// Run: build/idempotency_startup_bench [stored answers, 500000]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "state/app_state.h"
#include "state/timestamps.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int kExpired = 5'000;
constexpr int kRestarts = 5;

// An answer of the size a posted entry's stored response has.
std::string stored_answer(int n) {
    std::string lines;
    for (int l = 0; l < 4; ++l) {
        if (l) lines += ",";
        lines += R"({"account_id":"acc-)" + std::to_string(l) + R"(","credit_functional":"0.00","debit_functional":")" +
                 std::to_string(100 + n % 900) + R"(.25","exchange_rate":"1","line_no":)" + std::to_string(l + 1) +
                 R"(,"source_currency":"USD"})";
    }
    return R"({"book_id":"b","description":"Stored answer )" + std::to_string(n) + R"(","id":")" + crypto::uuid_v4() +
           R"(","lines":[)" + lines + R"(],"posting_date":"2024-01-15","status":"draft"})";
}

void fill_idempotency_cache(const std::string& path, int answers) {
    db::Connection conn(path);
    conn.exec(kConnectionInitSql);
    const std::string recent = rfc3339_days_ago(2), expired = rfc3339_days_ago(45);
    auto insert = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code, response_blob,
                                      created_at)
        VALUES (?1, 'b', 'POST /v1/books/b/entries', ?2, ?3, 201, ?4, ?5))");
    db::Transaction tx(conn);
    for (int i = 0; i < answers + kExpired; ++i) {
        insert.bind_all(crypto::uuid_v4(), "key-" + std::to_string(i), crypto::sha256_hex(std::to_string(i)),
                        stored_answer(i), i < answers ? recent : expired)
            .run();
        insert.reset();
    }
    tx.commit();
    // As a file written before the index existed.
    conn.exec("DROP INDEX IF EXISTS idx_idempotency_keys_created_at");
}

double start_ms(const std::string& path) {
    const auto started = Clock::now();
    auto state = AppState::create_at_path(path);
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();  // before the pool closes
}

struct Figures {
    double best = 0, median = 0;
};

Figures repeated_starts(const std::string& path) {
    std::vector<double> ms;
    for (int i = 0; i < kRestarts; ++i) ms.push_back(start_ms(path));
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    const int answers = argc > 1 ? std::atoi(argv[1]) : 500'000;
    fs::path dir = fs::temp_directory_path() / ("corvane-idempotency-startup-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("CORVANE_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    ::setenv("CORVANE_BOOTSTRAP_TOKEN", "idempotency-startup-bench-token", 1);
    ::unsetenv("CORVANE_BACKUP_DIR");
    const std::string empty = (dir / "empty.db").string(), full = (dir / "full.db").string();

    int status = 0;
    try {
        AppState::create_at_path(empty);
        AppState::create_at_path(full);
        const auto filling = Clock::now();
        fill_idempotency_cache(full, answers);
        std::printf("stored answers: %d recent + %d expired, %.0f MiB, written in %.1f s\n", answers, kExpired,
                    static_cast<double>(fs::file_size(full)) / (1024.0 * 1024.0),
                    std::chrono::duration<double>(Clock::now() - filling).count());

        std::printf("first start of the full file (index built once, %d rows pruned): %.1f ms\n", kExpired,
                    start_ms(full));
        const Figures e = repeated_starts(empty), f = repeated_starts(full);
        std::printf("start on the empty file:  best %.1f ms, median %.1f ms over %d starts\n", e.best, e.median,
                    kRestarts);
        std::printf("start on the full file:   best %.1f ms, median %.1f ms over %d starts\n", f.best, f.median,
                    kRestarts);
        const double gap = f.median - e.median;
        std::printf("difference of the medians: %.1f ms (target under 200 ms: %s)\n", gap,
                    gap < 200.0 ? "met" : "MISSED");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "idempotency startup bench failed: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
