// Reads of one entry while a long write holds the database. The real binary keeps a book
// whose January holds a large number of posted four-line entries (seeded with raw SQLite
// for speed); closing January then reads every line for its trial balance inside one
// write transaction. Meanwhile keep-alive connections GET one entry in a loop. Prints the
// latency of those GETs alone and during the close: count, p50, p99, max. Target: p99
// under 5 ms during the close.
// Run: build/read_during_write_bench [entries, 250000] [connections, 8]
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_reads.h"
#include "support/bench_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "state/app_state.h"

namespace {

using namespace corvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Client = bench::KeepAliveClient;

constexpr const char* kBootstrap = "read-during-write-bench-token";

struct Book : bench::BenchBook {
    std::string january;
    std::string entry;  // the entry every reader GETs
};

// Posted, balanced four-line entries in January, straight into the service's database file.
void seed_january(const bench::Server& server, Book& book, int entries) {
    db::Connection conn(server.dir + "/data/corvane.db");
    conn.exec(kConnectionInitSql);
    const std::vector<std::string>& accounts = book.accounts;  // two debited, two credited
    auto period = conn.prepare("SELECT id FROM periods WHERE book_id = ?1 AND start_date = '2024-01-01'");
    period.bind(1, book.book_id);
    if (accounts.size() != 4 || !period.step()) throw std::runtime_error("book set-up is incomplete");
    book.january = period.column_text(0);
    const std::string policy = conn.query_text("SELECT id FROM book_policies LIMIT 1").value_or("");
    // The level under which a close approves itself.
    conn.prepare("UPDATE books SET approval_level = 'light' WHERE id = ?1").bind(1, book.book_id).run();

    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, policy_id,
            source_ref, source_type, description, posted_at, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'posted', ?4, ?4, ?5, ?3, 'manual', 'Seeded sale', ?6, ?6, ?6))");
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
    constexpr int kPerCommit = 25'000;
    for (int first = 0; first < entries; first += kPerCommit) {
        db::Transaction tx(conn);
        for (int i = first; i < std::min(entries, first + kPerCommit); ++i) {
            const std::string id = "seed-" + std::to_string(i);
            const std::string day = "2024-01-" + std::string(i % 31 < 9 ? "0" : "") + std::to_string(i % 31 + 1);
            const std::string amount = std::to_string(100 + i % 900) + ".25";
            entry.bind_all(id, book.book_id, "S-" + std::to_string(i), day, policy, "2024-01-31T12:00:00.000Z").run();
            entry.reset();
            for (int l = 0; l < 4; ++l) {
                const bool debit = l < 2;
                line.bind_all(id + "-" + std::to_string(l), id, l + 1, accounts[static_cast<size_t>(l)],
                              debit ? amount : "0.00", debit ? "0.00" : amount)
                    .run();
                line.reset();
            }
        }
        tx.commit();
    }
    book.entry = "seed-" + std::to_string(entries / 2);
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = bench::arg_or(argc, argv, 1, 250'000);
    const int connections = bench::arg_or(argc, argv, 2, 8);
    return bench::run_against_binary("read-during-write", kBootstrap, [&](bench::Server& server) {
        Book book;
        {
            Client client(server.port);
            static_cast<bench::BenchBook&>(book) = bench::set_up_book(client, kBootstrap);
        }
        const auto seeding = Clock::now();
        seed_january(server, book, entries);
        std::printf("seeded %d posted entries, %d lines, in %.1f s\n", entries, entries * 4,
                    std::chrono::duration<double>(Clock::now() - seeding).count());

        const std::string entry_path = "/v1/books/" + book.book_id + "/entries/" + book.entry;
        std::atomic<bool> done = false;
        std::thread timer([&] {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            done = true;
        });
        bench::print_get_latencies("GET one entry, no write:",
                                   bench::get_until(server.port, entry_path, book.owner, connections, done));
        timer.join();

        done = false;
        std::pair<int, std::string> closed;
        double close_seconds = 0;
        std::thread closer([&] {
            Client client(server.port);
            const auto started = Clock::now();
            closed = client.post("/v1/books/" + book.book_id + "/periods/" + book.january + ":close", book.owner, "close",
                                 R"({"reason":"month end","checklist":{"bank":"reconciled"}})");
            close_seconds = std::chrono::duration<double>(Clock::now() - started).count();
            done = true;
        });
        const bench::GetLatencies during = bench::get_until(server.port, entry_path, book.owner, connections, done);
        closer.join();
        std::printf("close of January: status %d in %.2f s\n", closed.first, close_seconds);
        if (closed.first != 200) std::printf("  %s\n", closed.second.c_str());
        bench::print_get_latencies("GET one entry, during the close:", during);
        std::printf("target: p99 under 5 ms during the close: %s\n",
                    bench::sorted_percentile(during.ms, 0.99) < 5.0 ? "met" : "MISSED");
        return 0;
    });
}
