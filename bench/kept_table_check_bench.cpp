// The check of the kept tables that follows every start, on a book holding 1,000,000 posted
// lines (250,000 two-line entries over 2024, each with its kept search text) and 1,000,000
// expenses with their kept search texts, seeded with raw SQLite. The file is damaged while
// the service is stopped (half the day balances gone, a count off by one, texts changed),
// then the service starts and a client GETs the book, its accounts and one expense without
// pause until the check has logged its result. The expense list's first page is timed once
// during the check (its total counted from the rows) and once after (from the kept count).
// Targets: the check under 10 s; GET p99 during it under 5 ms.
// Scale: CORVANE_BENCH_LINES and CORVANE_BENCH_DOCUMENTS (defaults 1000000 each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "state/document_search_texts.h"
#include "state/entry_search_texts.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_seed.h"
#include "support/bench_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane::bench;

int scale(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::string day_of_2024(int i) {
    char date[16];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i % 12, 1 + (i / 12) % 28);
    return date;
}

void seed(const std::string& db, const BenchBook& book, int entries, int documents) {
    const std::string& cash = book.accounts[0];
    const std::string& sales = book.accounts[3];
    seed_rows(db, R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
            source_type, document_number, description, created_at, updated_at)
        VALUES ('e' || ?1, ?2, ?1, 'posted', ?3, ?3, 'bench:' || ?1, 'manual', 'JV-' || ?1, 'Bench entry ' || ?1,
                '2023-01-01T00:00:00.000Z', '2023-01-01T00:00:00.000Z'))",
              entries, [&](corvane::db::Statement& s, int i) { s.bind_all(i, book.book_id, day_of_2024(i)); });
    seed_rows(db, R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional)
        VALUES ('l' || ?1, 'e' || (?1 / 2), 1 + ?1 % 2, ?2, 'USD', '1', ?3, ?4, ?3, ?4))",
              2 * entries, [&](corvane::db::Statement& s, int i) {
                  const std::string amount = std::to_string(10 + (i / 2) % 997) + ".25";
                  const bool debit = i % 2 == 0;
                  s.bind_all(i, debit ? cash : sales, debit ? amount : std::string("0"),
                             debit ? std::string("0") : amount);
              });
    seed_rows(db, R"(
        INSERT INTO journal_entry_search_texts (entry_id, book_id, search_text, text_digest) VALUES (?1, ?2, ?3, ?4))",
              entries, [&](corvane::db::Statement& s, int i) {
                  const std::string id = "e" + std::to_string(i), text = "bench entry " + std::to_string(i) + " jv";
                  s.bind_all(id, book.book_id, text, corvane::entry_search_text_digest(id, book.book_id, text));
              });
    seed_rows(db, R"(
        INSERT INTO vendors (id, book_id, code, name, status, created_at, updated_at)
        VALUES ('v', ?1, 'V', 'Vendor', 'active', '2023-01-01T00:00:00.000Z', '2023-01-01T00:00:00.000Z'))",
              1, [&](corvane::db::Statement& s, int) { s.bind(1, book.book_id); });
    seed_documents(db, R"(
        INSERT INTO expenses (id, book_id, vendor_id, expense_number, expense_date, currency, amount_total, status,
            created_at, updated_at)
        VALUES ('x' || ?1, ?2, 'v', 'EXP-' || ?1, ?3, 'USD', '12.50', 'posted', ?4, ?4))",
                   documents, 14, [&](corvane::db::Statement& s, const SeededDocument& d) {
                       s.bind_all(d.n, book.book_id, d.date, d.created_at);
                   });
    seed_rows(db, R"(
        INSERT INTO document_search_texts (book_id, document_table, document_id, party_id, entry_id, search_text,
            text_digest) VALUES (?1, 'expenses', ?2, 'v', NULL, ?3, ?4))",
              documents, [&](corvane::db::Statement& s, int i) {
                  const std::string id = "x" + std::to_string(i), text = "exp-" + std::to_string(i) + " vendor";
                  s.bind_all(book.book_id, id, text,
                             corvane::document_search_text_digest(id, book.book_id, "expenses", "v", std::nullopt,
                                                                  text));
              });
}

}  // namespace

int main() {
    const int lines = scale("CORVANE_BENCH_LINES", 1000000);
    const int documents = scale("CORVANE_BENCH_DOCUMENTS", 1000000);
    const std::string bootstrap = "kept-table-check-bench-token";
    Server server;
    if (!start_server_or_report(server, bootstrap)) return 1;
    int status = 0;
    try {
        BenchBook book;
        {
            KeepAliveClient client(server.port);
            book = set_up_book(client, bootstrap);
        }
        const std::string db = server.dir + "/data/corvane.db";
        kill(server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
        server.pid = -1;
        seed(db, book, lines / 2, documents);
        {
            corvane::db::Connection conn(db);
            conn.exec(R"(
                DELETE FROM account_day_balances WHERE posting_date >= '2024-07-01';
                UPDATE kept_row_counts SET row_count = row_count + 1 WHERE table_name = 'expenses';
                UPDATE journal_entry_search_texts SET search_text = 'changed' WHERE entry_id GLOB 'e*000';
                UPDATE document_search_texts SET search_text = 'changed' WHERE document_id GLOB 'x*000';
                PRAGMA wal_checkpoint(TRUNCATE);)");
        }
        sync();

        for (const char* round : {"after damage", "nothing to rebuild"}) {
            if (!start_server(server, bootstrap)) throw std::runtime_error("the binary did not start again");
            const int fd = connect_to(server.port);
            const std::string base = "/v1/books/" + book.book_id;
            const std::string targets[] = {base, base + "/accounts", base + "/expenses/x1"};
            std::string buffer;
            const std::string list = base + "/expenses?limit=20";
            auto timed_ms = [&](const std::string& target) {
                const auto start = Clock::now();
                const HttpAnswer answer = round_trip(fd, request_text("GET", target, book.owner), buffer);
                if (answer.status != 200) throw std::runtime_error(target + ": " + answer.body.substr(0, 200));
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            };
            std::vector<double> micros;
            std::string log;
            double list_during = -1;
            const std::regex checked("kept tables .*checked in ([0-9.]+) s");
            std::smatch found;
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while (Clock::now() < deadline) {
                for (const std::string& target : targets) {
                    const auto start = Clock::now();
                    const HttpAnswer answer = round_trip(fd, request_text("GET", target, book.owner), buffer);
                    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    if (answer.status != 200)
                        throw std::runtime_error(target + ": " + std::to_string(answer.status) + " " +
                                                 answer.body.substr(0, 200));
                }
                log = read_file(server.dir + "/server.log");
                if (std::regex_search(log, found, checked)) break;
                if (list_during < 0) list_during = timed_ms(list);
            }
            const double list_after = timed_ms(list);
            close(fd);
            std::sort(micros.begin(), micros.end());
            std::printf("%s (%d lines, %d documents):\n", round, lines, documents);
            std::printf("  check                %8s s  (target: under 10 s)\n",
                        found.empty() ? "none" : found[1].str().c_str());
            std::printf("  GETs during it       %8zu     median %6.0f us  p99 %6.0f us  (target: p99 under 5 ms)\n",
                        micros.size(), micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
            std::printf("  expense list page    %8.1f ms during the check, %.1f ms after\n", list_during, list_after);
            const std::size_t line = log.find("kept tables ");
            if (line != std::string::npos) std::printf("  %s\n", log.substr(line, log.find('\n', line) - line).c_str());
            kill(server.pid, SIGTERM);
            waitpid(server.pid, nullptr, 0);
            server.pid = -1;
        }
    } catch (const std::exception& e) {
        std::printf("benchmark failed: %s\n", e.what());
        status = 1;
    }
    stop_server(server);
    return status;
}
