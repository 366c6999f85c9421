// Stock movements over HTTP against raw SQLite, and the movement list over a million rows.
// Write: POST /v1/books/{book_id}/items/{code}:receive on 8 keep-alive loopback
// connections against the real binary, each request with its own Idempotency-Key. Raw:
// the rows one such request commits (the entry and its two lines, the stock record
// update, the movement row, the audit row, the book touch, the idempotency row), one
// transaction each, on one connection with the service's pragmas. One round of each;
// prints both rates and their ratio (target at least 0.5).
// List: 1,000,000 movements seeded with raw SQLite, then GET inventory-adjustments: the
// first page (with its count) and a continuation page of 100.
// Run: build/inventory_bench [receipts, 2000] [connections, 8] [seeded movements, 1000000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_server.h"

namespace inventory_bench {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr const char* kBootstrap = "inventory-bench-token";

// Cycles quantity through 1 to 5 and unit cost through 2.25, 3.25 and 4.25, so consecutive
// receipts differ. For n = 7 the quantity is 1 + 7 % 5 = 3 and the cost "3.25". The cost travels
// as a string, which keeps it an exact decimal.
std::string receipt_body(int n) {
    return json{{"quantity", 1 + n % 5}, {"unit_cost", std::to_string(2 + n % 3) + ".25"},
                {"adjustment_date", "2024-01-15"}}
        .dump();
}

// Runs one thread per connection, all drawing request numbers from a shared counter, so a fast
// connection simply takes more of them. Starting the threads and building the clients and bodies
// falls inside the timed span.
double http_rate(int port, const corvane::bench::BenchBook& book, int requests, int connections) {
    const std::string target = "/v1/books/" + book.book_id + "/items/BOLT:receive";
    // Shared by every thread, hence atomic; a plain int would hand the same number, and so the
    // same Idempotency-Key, to two threads.
    std::atomic<int> next = 0, failures = 0;
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&] {
            corvane::bench::KeepAliveClient client(port);
            // Each number is handed out once. Every thread stops on its first number at or past
            // the limit, so with 2000 requests and 8 threads the counter ends at 2008, not 2000.
            for (int i = next++; i < requests; i = next++)
                if (client.post(target, book.owner, "r-" + std::to_string(i), receipt_body(i)).first != 200) ++failures;
        });
    // The threads hold references to this function's locals, so they must be joined before it
    // returns, and before the clock is read for the rate.
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Failures are only reported here; the rate below still divides the full request count, so
    // read it together with this line.
    if (failures) std::fprintf(stderr, "%d receipts failed\n", failures.load());
    return requests / seconds;
}

// The ids 'inv', 'clr' and 's' and the book id 'b' are written literally into the statements of
// raw_rate, so this must run first on the same database, and an id changed here has to change
// there too.
void set_up_raw_book(corvane::db::Connection& conn) {
    corvane::bench::insert_raw_book(conn);
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('inv', 'b', '1200', 'Inventory', 'asset', 'debit', 'inventory', 't', 't'),
               ('clr', 'b', '2205', 'Inventory Clearing', 'liability', 'credit', 'current_liability', 't', 't');
        INSERT INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost,
                                     on_hand_value, cost_method, status, created_at, updated_at)
        VALUES ('s', 'b', 'BOLT', 'Bolt', 'unit', '0.0000', '0.0000', '0.00', 'weighted_average', 'active', 't', 't');)");
}

// Ids, hashes and response bodies are made and every statement is prepared before the clock
// starts, so the timed loop holds little beyond binding, running and committing.
double raw_rate(corvane::db::Connection& conn, int requests) {
    struct Row {
        std::string entry, lines[2], movement, audit, idempotency, key, hash, amount, body;
    };
    const std::string now = "2024-01-15T10:00:00.000Z";
    std::vector<Row> rows;
    for (int i = 0; i < requests; ++i) {
        // The values are matched to the fields of Row by position. Nearly all are plain strings,
        // so swapping two would still compile and put them in the wrong columns. The amount for i
        // = 4 is 2 + 4 % 3 = 3, giving "3.25".
        Row row{corvane::crypto::uuid_v4(), {corvane::crypto::uuid_v4(), corvane::crypto::uuid_v4()},
                corvane::crypto::uuid_v4(), corvane::crypto::uuid_v4(), corvane::crypto::uuid_v4(),
                "r-" + std::to_string(i), corvane::crypto::sha256_hex(std::to_string(i)),
                std::to_string(2 + i % 3) + ".25", ""};
        // A response of the size the route answers with: the item and the movement.
        row.body = std::string(1400, 'x');
        rows.push_back(std::move(row));
    }
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, policy_id, source_ref,
            source_type, description, request_id, agent_id, created_at, updated_at)
        VALUES (?1, 'b', 'draft', '2024-01-15', '2024-01-15', 'p', 'inventory:BOLT', 'inventory_adjustment',
                'Inventory receipt for BOLT', ?2, 'authorized-client', ?3, ?3))");
    // Parameters ?5 and ?6 each fill a source and a functional column, which agrees with the
    // exchange rate of '1'.
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
    auto stock = conn.prepare(R"(
        UPDATE inventory_items SET quantity_on_hand = ?1, unit_cost = '2.2500', on_hand_value = ?2, updated_at = ?3
        WHERE book_id = 'b' AND id = 's')");
    auto movement = conn.prepare(R"(
        INSERT INTO inventory_adjustments (id, book_id, inventory_item_id, journal_entry_id, reversal_entry_id,
            adjustment_date, posting_date, movement_type, quantity_delta, unit_cost, amount_total, reason, created_at,
            updated_at, status)
        VALUES (?1, 'b', 's', ?2, NULL, '2024-01-15', '2024-01-15', 'receive', '1.0000', '2.2500', ?3, NULL, ?4, ?4,
                'posted'))");
    // The same text is bound as the before and the after state, so the 330 characters of
    // stock_json are stored twice in each audit row.
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json, request_id,
                               agent_id, performed_by, performed_at)
        VALUES (?1, 'b', 'inventory_item', 's', 'receive', ?2, ?2, ?3, 'authorized-client', 'authorized-client', ?4))");
    auto touch_book = conn.prepare("UPDATE books SET updated_at = ?1 WHERE id = 'b'");
    auto record = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code, response_blob,
                                      created_at)
        VALUES (?1, 'b', 'POST /v1/books/b/items/BOLT:receive', ?2, ?3, 200, ?4, ?5))");
    const std::string stock_json(330, 'x');
    const auto started = Clock::now();
    int n = 0;
    for (const Row& row : rows) {
        // One transaction per receipt makes each pay for its own commit, as a request does.
        // Immediate mode takes SQLite's write lock at the start instead of at the first write.
        corvane::db::Transaction tx(conn, corvane::db::Transaction::Mode::Immediate);
        entry.bind_all(row.entry, "idem:" + row.key, now).run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // run in this loop is followed by a reset.
        entry.reset();
        // The first pass debits inventory and the second credits clearing by the same amount, so
        // the entry balances: for "3.25" the lines are 3.25 / 0.00 and 0.00 / 3.25. Line numbers
        // start at 1.
        for (int l = 0; l < 2; ++l) {
            line.bind_all(row.lines[l], row.entry, l + 1, l == 0 ? "inv" : "clr", l == 0 ? row.amount : "0.00",
                          l == 0 ? "0.00" : row.amount)
                .run();
            line.reset();
        }
        ++n;
        // Writes absolute figures worked out from n, not an increment in SQL, and they change on
        // every pass. The third receipt stores "3.0000" on hand and a value of "6.25".
        stock.bind_all(std::to_string(n) + ".0000", std::to_string(n * 2) + ".25", now).run();
        stock.reset();
        movement.bind_all(row.movement, row.entry, row.amount, now).run();
        movement.reset();
        audit.bind_all(row.audit, stock_json, "idem:" + row.key, now).run();
        audit.reset();
        touch_book.bind_all(now).run();
        touch_book.reset();
        record.bind_all(row.idempotency, row.key, row.hash, row.body, now).run();
        record.reset();
        tx.commit();
    }
    return requests / std::chrono::duration<double>(Clock::now() - started).count();
}

// `count` movements of the book's stock record, one a second, in one transaction.
void seed_movements(const std::string& db_path, const std::string& book_id, const std::string& stock_id, int count) {
    // Opens the served database file on a connection of its own while the server is running, so
    // the two can meet on a lock; the busy timeout makes this side wait up to five seconds before
    // giving up.
    corvane::db::Connection conn(db_path);
    conn.exec("PRAGMA busy_timeout = 5000");
    // A single transaction spares the seeding a commit per row, which would dominate the time at a
    // million rows.
    corvane::db::Transaction tx(conn);
    auto insert = conn.prepare(R"(
        INSERT INTO inventory_adjustments (id, book_id, inventory_item_id, adjustment_date, posting_date, movement_type,
            quantity_delta, unit_cost, amount_total, reason, created_at, updated_at, status)
        VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, '2.5000', ?7, ?8, ?9, ?9, 'posted'))");
    for (int i = 0; i < count; ++i) {
        char created[40];
        const long s = i;
        // Spells the row number out as a time, using years of 360 days, months of 30 and days no
        // higher than 28, so the date is valid in any month. Row 100000 becomes
        // 2010-01-02T03:46:40.000Z, and the default million rows end on 2010-01-12.
        std::snprintf(created, sizeof created, "20%02ld-%02ld-%02ldT%02ld:%02ld:%02ld.000Z", 10 + s / 31104000,
                      1 + s / 2592000 % 12, 1 + s / 86400 % 28, s / 3600 % 24, s / 60 % 60, s % 60);
        // Rows 0, 3, 6 and so on are issues, the rest receipts. The amounts follow the fixed unit
        // cost of 2.5000: 4 received is 10.00 and 2 issued is -5.00.
        const bool in = i % 3 != 0;
        // The first ten characters of the time are the date, used for both date columns. Every
        // eleventh row carries a reason and the others have none, so the list holds both kinds.
        insert.bind_all(corvane::crypto::uuid_v4(), book_id, stock_id, std::string(created).substr(0, 10),
                        std::string(in ? "receive" : "issue"), std::string(in ? "4.0000" : "-2.0000"),
                        std::string(in ? "10.00" : "-5.00"),
                        i % 11 == 0 ? std::optional<std::string>("Cycle count " + std::to_string(i)) : std::nullopt,
                        std::string(created));
        insert.run();
        insert.reset();
    }
    tx.commit();
}

}  // namespace inventory_bench

int main(int argc, char** argv) {
    namespace ib = inventory_bench;
    const int requests = corvane::bench::arg_or(argc, argv, 1, 2000);
    const int connections = corvane::bench::arg_or(argc, argv, 2, 8);
    const int seeded = corvane::bench::arg_or(argc, argv, 3, 1000000);
    return corvane::bench::run_against_binary("inventory", ib::kBootstrap, [&](corvane::bench::Server& server) {
        corvane::bench::KeepAliveClient client(server.port);
        const corvane::bench::BenchBook book = corvane::bench::set_up_book(client, ib::kBootstrap);
        // The seeded rows refer to the stock record by this id, while the routes name it by its
        // code BOLT.
        const std::string stock_id =
            corvane::bench::create_stock_item(client, book, "BOLT", "Bolt")["inventory_item_id"];
        // The "warm-" keys keep these receipts apart from the "r-" keys of the timed run; a shared
        // key would be a repeat, not a new receipt.
        for (int i = 0; i < 20; ++i)  // warms the pool and the statement caches
            client.post("/v1/books/" + book.book_id + "/items/BOLT:receive", book.owner, "warm-" + std::to_string(i),
                        ib::receipt_body(i));

        // The HTTP side finishes before the raw side begins, so the two never compete for the disk
        // or the processor.
        const double http = ib::http_rate(server.port, book, requests, connections);
        const auto raw_db = corvane::bench::open_raw_database(server, ib::kBootstrap);
        ib::set_up_raw_book(*raw_db);
        const double raw = ib::raw_rate(*raw_db, requests);
        std::printf(":receive through POST /v1/books/{book_id}/items/{item}:receive, %d connections: %.0f movements/s\n",
                    connections, http);
        std::printf("raw SQLite, entry + 2 lines + stock + movement + audit + idempotency rows: %.0f movements/s\n", raw);
        std::printf("http / raw: %.2f (target at least 0.50; one round of %d movements)\n", http / raw, requests);

        const auto seed_started = ib::Clock::now();
        // Seeding waits until both rates are taken, so the extra million rows cannot weigh on
        // either.
        ib::seed_movements(server.dir + "/data/corvane.db", book.book_id, stock_id, seeded);
        std::printf("%d movements seeded in %.1f s\n", seeded,
                    std::chrono::duration<double>(ib::Clock::now() - seed_started).count());
        const std::string base = "/v1/books/" + book.book_id + "/inventory-adjustments";
        int fd = corvane::bench::connect_to(server.port);
        const nlohmann::json first = corvane::bench::call_json(fd, "GET", base + "?limit=100", book.owner);
        std::printf("first page: %zu rows, total_count %s\n", first["items"].size(),
                    first["page"]["total_count"].dump().c_str());
        // Converting a JSON null to a string throws, so the list must run past the first 100 rows
        // for the benchmark to go on.
        const std::string cursor = first["page"]["next_cursor"].get<std::string>();
        corvane::bench::measure_list_page(fd, book.owner, "first page of 100 (counts the list)", base + "?limit=100",
                                          5);
        corvane::bench::measure_list_page(fd, book.owner, "continuation page of 100",
                                          base + "?limit=100&cursor=" + cursor, 50);
        // Reuses the cursor of the unfiltered list. All seeded rows belong to BOLT, so the filter
        // drops none of them and what is measured is the cost of filtering itself.
        corvane::bench::measure_list_page(fd, book.owner, "continuation page of 100, one item",
                                          base + "?limit=100&item_id=BOLT&cursor=" + cursor, 50);
        close(fd);
        return 0;
    });
}
