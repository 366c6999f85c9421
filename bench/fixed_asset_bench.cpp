// Depreciation over HTTP against raw SQLite, and the asset event list over a million rows.
// Write: one POST /v1/books/{book_id}/fixed-assets/{asset_id}:depreciate per asset, on 8
// keep-alive loopback connections against the real binary, each request with its own
// Idempotency-Key. Raw: the rows one such request commits (the entry and its two lines,
// the asset update, the event row, the audit row, the book touch, the idempotency row),
// one transaction each, on one connection with the service's pragmas. Prints both rates
// and their ratio (target at least 0.5).
// List: events seeded with raw SQLite, then GET fixed-asset-runs: the first page (with its
// count), a continuation page of 100 and a page of one asset's events.
// Scale: FIXED_ASSET_BENCH_ASSETS (10000), FIXED_ASSET_BENCH_CONNECTIONS (8),
// FIXED_ASSET_BENCH_EVENTS (1000000).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_seed.h"
#include "support/bench_server.h"

namespace fixed_asset_bench {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// The same token goes to run_against_binary, set_up_book and open_raw_database in main, so all
// three must keep reading it from here.
constexpr const char* kBootstrap = "fixed-asset-bench-token";

// Unset and empty variables both give the fallback. Text without a leading number gives 0 from
// atoi, not the fallback, and no range is checked here.
int env_or(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// Seeding, the HTTP paths, the raw rows and the events all build ids through this function, so an
// index means the same asset in each of them.
std::string asset_id(int n) { return "bench-asset-" + std::to_string(n); }

// `count` active assets of cost 1200.00 over 60 months, written straight into the file.
void seed_assets(const std::string& db_path, const std::string& book_id, int count) {
    // The callback only binds ?1 to ?4. Dates and amounts are fixed in the SQL, so each asset
    // starts with nothing depreciated.
    corvane::bench::seed_rows(
        db_path, R"(
        INSERT INTO fixed_assets (id, book_id, code, name, acquisition_date, in_service_date, cost, residual_value,
            useful_life_months, depreciation_method, accumulated_depreciation, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, '2024-01-01', '2024-01-01', '1200.00', '0.00', 60, 'straight_line', '0.00', 'active',
                '2023-12-31T10:00:00.000Z', '2023-12-31T10:00:00.000Z'))",
        count, [&](corvane::db::Statement& insert, int i) {
            insert.bind_all(asset_id(i), book_id, "BENCH-" + std::to_string(i), "Bench asset " + std::to_string(i));
        });
}

// Depreciates the assets numbered first to first + requests - 1, once each, and returns requests
// per second. The clock covers starting the threads and opening their connections as well as the
// requests.
double http_rate(int port, const corvane::bench::BenchBook& book, int first, int requests, int connections) {
    const std::string base = "/v1/books/" + book.book_id + "/fixed-assets/";
    // One month of a 1200.00 asset over 60 months is 1200 / 60 = 20.00 on the straight line, the
    // amount raw_rate writes for the same work.
    const std::string body = R"({"months":1,"as_of":"2024-01-31"})";
    // Shared by the threads: next hands out request numbers and failures counts answers other than
    // 200.
    std::atomic<int> next = 0, failures = 0;
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&] {
            corvane::bench::KeepAliveClient client(port);
            // The atomic post-increment gives each number to one thread, so no asset or key is
            // used twice and a faster connection simply takes more work. With 3 requests and 8
            // connections, five threads draw 3 or more and leave without sending.
            for (int i = next++; i < requests; i = next++) {
                const auto answer =
                    client.post(base + asset_id(first + i) + ":depreciate", book.owner, "d-" + std::to_string(i), body);
                // failures++ returns the old value, so just one thread sees 0 and prints its
                // answer. Later failures are only counted, which keeps stderr from flooding during
                // the timed run.
                if (answer.first != 200 && failures++ == 0)
                    std::fprintf(stderr, "depreciation failed: %d %s\n", answer.first, answer.second.c_str());
            }
        });
    // The threads hold references to this function's locals, so they must end before it returns.
    // Joining before the clock is read also puts the last answer inside the measured time.
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (failures) std::fprintf(stderr, "%d depreciations failed\n", failures.load());
    // Failed requests stay in the count, so the rate stands for completed depreciations only when
    // no failure was reported.
    return requests / seconds;
}

// Prepares what raw_rate refers to by fixed id: book 'b', the accounts 'exp' and 'acc', and the
// assets. It must run first, because raw_rate's UPDATE would otherwise match no asset and change
// nothing.
void set_up_raw_book(corvane::db::Connection& conn, int assets) {
    corvane::bench::insert_raw_book(conn);
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('exp', 'b', '6200', 'Depreciation Expense', 'expense', 'debit', 'expense', 't', 't'),
               ('acc', 'b', '1590', 'Accumulated Depreciation', 'asset', 'credit', 'contra_asset', 't', 't');)");
    // One transaction covers all the inserts, so setting up costs one commit instead of one per
    // asset.
    corvane::db::Transaction tx(conn, corvane::db::Transaction::Mode::Immediate);
    auto insert = conn.prepare(R"(
        INSERT INTO fixed_assets (id, book_id, code, name, acquisition_date, in_service_date, cost, residual_value,
            useful_life_months, depreciation_method, accumulated_depreciation, status, created_at, updated_at)
        VALUES (?1, 'b', ?2, 'Bench asset', '2024-01-01', '2024-01-01', '1200.00', '0.00', 60, 'straight_line', '0.00',
                'active', 't', 't'))");
    for (int i = 0; i < assets; ++i) {
        insert.bind_all(asset_id(i), "BENCH-" + std::to_string(i)).run();
        insert.reset();
    }
    tx.commit();
}

// Writes the rows of one depreciation per transaction. Ids, hashes and bodies are built and
// statements prepared before the clock starts, so the time covers binding, running and committing,
// plus a little string building.
double raw_rate(corvane::db::Connection& conn, int requests) {
    struct Row {
        std::string entry, lines[2], run, audit, idempotency, key, hash, body;
    };
    const std::string now = "2024-01-31T10:00:00.000Z";
    std::vector<Row> rows;
    for (int i = 0; i < requests; ++i) {
        // Aggregate initialisation follows the field order: the entry, its two lines, then the
        // run, audit and idempotency ids, the key, the hash and an empty body filled in below.
        Row row{corvane::crypto::uuid_v4(), {corvane::crypto::uuid_v4(), corvane::crypto::uuid_v4()},
                corvane::crypto::uuid_v4(), corvane::crypto::uuid_v4(), corvane::crypto::uuid_v4(),
                "d-" + std::to_string(i), corvane::crypto::sha256_hex(std::to_string(i)), ""};
        // A response of the size the route answers with: the asset and its event.
        row.body = std::string(1500, 'x');
        rows.push_back(std::move(row));
    }
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, policy_id, source_ref,
            source_type, description, request_id, agent_id, created_at, updated_at)
        VALUES (?1, 'b', 'draft', '2024-01-31', '2024-01-31', 'p', 'fixed-asset:BENCH', 'fixed_asset_depreciation',
                'Depreciation for BENCH', ?2, 'authorized-client', ?3, ?3))");
    // ?5 and ?6 each fill a source and a functional column. The two amounts are equal because the
    // currency rate is '1'.
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
    // Sets the total outright instead of adding to it, which is right only because each asset is
    // updated once, starting from 0.00.
    auto asset = conn.prepare(R"(
        UPDATE fixed_assets SET accumulated_depreciation = '20.00', status = 'active', updated_at = ?2
        WHERE book_id = 'b' AND id = ?1)");
    auto run = conn.prepare(R"(
        INSERT INTO fixed_asset_depreciation_runs (id, book_id, asset_id, journal_entry_id, reversal_entry_id, as_of,
            posting_date, months, depreciation_amount, run_type, proceeds_amount, carrying_amount, gain_loss_amount,
            note, status, created_at, updated_at)
        VALUES (?1, 'b', ?2, ?3, NULL, '2024-01-31', '2024-01-31', 1, '20.00', 'depreciation', '0.00', '0.00', '0.00',
                NULL, 'posted', ?4, ?4))");
    // ?3 is stored as both the before and the after state, so the 600 characters bound below
    // become 1200 in the row.
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json, request_id,
                               agent_id, performed_by, performed_at)
        VALUES (?1, 'b', 'fixed_asset', ?2, 'depreciate', ?3, ?3, ?4, 'authorized-client', 'authorized-client', ?5))");
    auto touch_book = conn.prepare("UPDATE books SET updated_at = ?1 WHERE id = 'b'");
    auto record = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code, response_blob,
                                      created_at)
        VALUES (?1, 'b', ?2, ?3, ?4, 200, ?5, ?6))");
    const std::string asset_json(600, 'x');
    const auto started = Clock::now();
    int n = 0;
    for (const Row& row : rows) {
        const std::string id = asset_id(n++);
        // Opened inside the loop so that each asset pays for its own commit, as separate requests
        // would.
        corvane::db::Transaction tx(conn, corvane::db::Transaction::Mode::Immediate);
        // The entry goes in first because both lines and the event row carry its id.
        entry.bind_all(row.entry, "idem:" + row.key, now).run();
        entry.reset();
        for (int l = 0; l < 2; ++l) {
            line.bind_all(row.lines[l], row.entry, l + 1, l == 0 ? "exp" : "acc", l == 0 ? "20.00" : "0.00",
                          l == 0 ? "0.00" : "20.00")
                .run();
            line.reset();
        }
        asset.bind_all(id, now).run();
        asset.reset();
        run.bind_all(row.run, id, row.entry, now).run();
        run.reset();
        audit.bind_all(row.audit, id, asset_json, "idem:" + row.key, now).run();
        audit.reset();
        touch_book.bind_all(now).run();
        touch_book.reset();
        record.bind_all(row.idempotency, "POST /v1/books/b/fixed-assets/" + id + ":depreciate", row.key, row.hash,
                        row.body, now)
            .run();
        record.reset();
        tx.commit();
    }
    return requests / std::chrono::duration<double>(Clock::now() - started).count();
}

// `count` events spread over the first assets, one a second in creation order, dated over
// twelve years, every seventh a sale and every eleventh reversed. They all name the entry
// of a depreciation posted over HTTP: the list never reads the entry.
void seed_events(const std::string& db_path, const std::string& book_id, int assets, int count) {
    // Filled in an inner block so that the reading statement and its connection are closed before
    // seed_rows starts writing to the same file.
    std::string entry_id;
    {
        corvane::db::Connection conn(db_path);
        // There is no ORDER BY because any event's entry will do.
        auto select = conn.prepare("SELECT journal_entry_id FROM fixed_asset_depreciation_runs LIMIT 1");
        // At least one depreciation over HTTP must have succeeded before this runs, or there is no
        // entry id to give the seeded events.
        if (!select.step()) throw std::runtime_error("no posted depreciation to name");
        entry_id = select.column_text(0);
    }
    // ?14, the shared entry id, stands fourth in the list but is bound last: the number decides
    // which argument it takes, not its place.
    corvane::bench::seed_rows(
        db_path, R"(
        INSERT INTO fixed_asset_depreciation_runs (id, book_id, asset_id, journal_entry_id, as_of, posting_date, months,
            depreciation_amount, run_type, proceeds_amount, carrying_amount, gain_loss_amount, note, status,
            created_at, updated_at)
        VALUES (?1, ?2, ?3, ?14, ?4, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13))",
        count, [&](corvane::db::Statement& insert, int i) {
            char created[40], date[16];
            const long s = i;
            // Reads i as seconds: 90061 is a day, an hour, a minute and a second, giving
            // 2023-01-02T01:01:01.000Z. The text rises with i for the first 28 days, 2,419,200
            // events, which covers the default million.
            std::snprintf(created, sizeof created, "2023-%02ld-%02ldT%02ld:%02ld:%02ld.000Z", 1 + s / 2592000 % 12,
                          1 + s / 86400 % 28, s / 3600 % 24, s / 60 % 60, s % 60);
            // Year and month share the remainder by 12, so 13 gives 2013-02-14. Days stop at 28,
            // which keeps the date valid in February. These dates cycle, so their order differs
            // from creation order.
            std::snprintf(date, sizeof date, "20%02ld-%02ld-%02ld", 12 + s % 12, 1 + s % 12, 1 + s % 28);
            const bool sale = i % 7 == 0;
            // The modulo needs at least one asset; by default each gets 1000000 / 10000 = 100
            // events. A sale has 0 months and a gain of 500.00 - 480.00 = 20.00. Event 77 divides
            // by both 7 and 11, so it is a reversed sale.
            insert.bind_all(corvane::crypto::uuid_v4(), book_id, asset_id(i % assets), std::string(date),
                            static_cast<int64_t>(sale ? 0 : 1 + i % 24), std::string(sale ? "0.00" : "20.00"),
                            std::string(sale ? "sale" : "depreciation"), std::string(sale ? "500.00" : "0.00"),
                            std::string(sale ? "480.00" : "0.00"), std::string(sale ? "20.00" : "0.00"),
                            sale ? std::optional<std::string>("Dispose asset via sale") : std::nullopt,
                            std::string(i % 11 == 0 ? "reversed" : "posted"), std::string(created), entry_id);
        });
}

}  // namespace fixed_asset_bench

int main() {
    namespace fb = fixed_asset_bench;
    const int assets = fb::env_or("FIXED_ASSET_BENCH_ASSETS", 10000);
    const int connections = fb::env_or("FIXED_ASSET_BENCH_CONNECTIONS", 8);
    const int events = fb::env_or("FIXED_ASSET_BENCH_EVENTS", 1000000);
    constexpr int kWarm = 20;
    return corvane::bench::run_against_binary("fixed asset", fb::kBootstrap, [&](corvane::bench::Server& server) {
        corvane::bench::KeepAliveClient client(server.port);
        const corvane::bench::BenchBook book = corvane::bench::set_up_book(client, fb::kBootstrap);
        const std::string db_path = server.dir + "/data/corvane.db";
        // The warm-up assets follow the timed ones: by default 0 to 9999 are timed and 10000 to
        // 10019 are warmed, so no timed request meets an asset already depreciated.
        fb::seed_assets(db_path, book.book_id, assets + kWarm);
        for (int i = 0; i < kWarm; ++i)  // warms the pool, the statement caches and the default accounts
            client.post("/v1/books/" + book.book_id + "/fixed-assets/" + fb::asset_id(assets + i) + ":depreciate",
                        book.owner, "warm-" + std::to_string(i), R"({"as_of":"2024-01-31"})");

        // Both rates are taken before the events are seeded, so neither writes into a table
        // already holding a million rows.
        const double http = fb::http_rate(server.port, book, 0, assets, connections);
        const auto raw_db = corvane::bench::open_raw_database(server, fb::kBootstrap);
        fb::set_up_raw_book(*raw_db, assets);
        const double raw = fb::raw_rate(*raw_db, assets);
        std::printf(":depreciate through POST /v1/books/{book_id}/fixed-assets/{asset_id}:depreciate, %d connections: "
                    "%.0f runs/s\n",
                    connections, http);
        std::printf("raw SQLite, entry + 2 lines + asset + event + audit + idempotency rows: %.0f runs/s\n", raw);
        std::printf("http / raw: %.2f (target at least 0.50; one round of %d assets)\n", http / raw, assets);

        // Has to follow the depreciations, since it borrows the entry id of one of them.
        fb::seed_events(db_path, book.book_id, assets, events);
        const std::string base = "/v1/books/" + book.book_id + "/fixed-asset-runs";
        int fd = corvane::bench::connect_to(server.port);
        // A fresh connection: the first one sat idle through the seed, past the server's idle deadline.
        corvane::bench::KeepAliveClient reader(server.port);
        // This untimed request supplies the total and the cursor that the continuation measurement
        // needs.
        const auto first = reader.get(base + "?limit=100", book.owner);
        if (first.first != 200) throw std::runtime_error("first page failed: " + first.second);
        const nlohmann::json page = nlohmann::json::parse(first.second);
        std::printf("first page: %zu rows, total_count %s\n", page["items"].size(),
                    page["page"]["total_count"].dump().c_str());
        // Needs more events than one page holds. Without a next page there is no cursor string,
        // and get throws if the value is null.
        const std::string cursor = page["page"]["next_cursor"].get<std::string>();
        corvane::bench::measure_list_page(fd, book.owner, "first page of 100 (counts the list)", base + "?limit=100",
                                          5);
        corvane::bench::measure_list_page(fd, book.owner, "continuation page of 100",
                                          base + "?limit=100&cursor=" + cursor, 50);
        // Asset 1 is among those the events are spread over; the warm-up assets get none from the
        // seed.
        corvane::bench::measure_list_page(fd, book.owner, "first page of one asset's events",
                                          base + "?limit=100&asset_id=" + fb::asset_id(1), 50);
        close(fd);
        return 0;
    });
}
