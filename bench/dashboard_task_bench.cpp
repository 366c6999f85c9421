// The dashboard and the task list of a large book over HTTP: 1,000,000 posted lines
// (250,000 four-line entries over 2024 on 300 accounts), 100,000 open documents (invoices
// and bills, half each) and 100,000 unmatched bank lines, seeded with raw SQLite.
// Targets: the dashboard (month, quarter and year windows) and the task list each under
// 100 ms. Scale: DASHBOARD_BENCH_ENTRIES (entries, four lines each) and
// DASHBOARD_BENCH_DOCUMENTS (open documents; as many bank lines); the repeated requests start
// once the check of the kept tables that follows the restart has logged its result (waiting
// at most DASHBOARD_BENCH_CHECK_SECONDS, 600).
// Run: build/dashboard_task_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/request_frame/dates.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_seed.h"
#include "support/bench_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace corvane::bench;

// Seeds a book behind a running server, restarts that server and times GET requests against the
// result. The book, its policy, fiscal year, customer, vendor and bank account come from the HTTP
// API, because the seeded rows need their ids; the bulk rows then go straight into the database
// file. The order matters: seed, restart, one cold dashboard request, wait for the table check,
// then the repeated requests. An exception on the way still reaches the cleanup at the end of
// main. The 300 ledger accounts take codes 20000 to 20299, clear of the bank account's 1010.
constexpr int kAccounts = 300;

// An unset, non-numeric, zero or negative value gives the fallback, so a variable cannot ask for
// an empty run.
int env_count(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Expects i of zero or more. 2024 is a leap year, so 366 days fit: 0 gives 2024-01-01, 59 gives
// 2024-02-29, 365 gives 2024-12-31 and 366 starts again at 2024-01-01. Every date therefore falls
// inside the fiscal year that main creates.
std::string day_of_2024(int i) {
    return corvane::format_date(corvane::civil_from_days(corvane::days_from_civil({2024, 1, 1}) + i % 366));
}

// Accounts cycle through the five types, every 25th a cash account; entry i falls on day
// i % 366 of 2024 and moves one amount between two pairs of accounts.
void fill_ledger(const std::string& db_path, const std::string& book_id, int count) {
    corvane::db::Connection conn(db_path);
    // The server has the same file open, so a locked database is retried for up to five seconds
    // instead of failing at once.
    conn.exec("PRAGMA busy_timeout = 5000");
    // One transaction spans all the inserts; without it SQLite would commit each row separately,
    // which is far slower.
    corvane::db::Transaction tx(conn);
    const char* types[] = {"asset", "liability", "equity", "revenue", "expense"};
    std::vector<std::string> accounts;
    auto account = conn.prepare(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at,
                              updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, 'debit', ?6, 'active', 't', 't'))");
    for (int a = 0; a < kAccounts; ++a) {
        const std::string id = corvane::crypto::uuid_v4();
        // Every multiple of 25 is also a multiple of 5, so the 12 cash accounts are all of type
        // asset.
        account.bind_all(id, book_id, std::to_string(20000 + a), "Account " + std::to_string(a), types[a % 5],
                         std::string(a % 25 == 0 ? "cash" : "general"));
        account.run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // run in these loops is followed by a reset.
        account.reset();
        accounts.push_back(id);
    }
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
            source_type, document_number, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'posted', ?4, ?4, ?5, 'manual', ?3, 'Bench entry', 't', 't'))");
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
    for (int i = 0; i < count; ++i) {
        const std::string id = corvane::crypto::uuid_v4();
        // Starting at 1000000 keeps the numbers at seven digits for the first nine million
        // entries, so their text order matches their numeric order.
        const std::string number = "JV-" + std::to_string(1000000 + i);
        entry.bind_all(id, book_id, number, day_of_2024(i), "bench:" + std::to_string(i));
        entry.run();
        entry.reset();
        // Amounts run from 10.25 to 1006.25 and repeat every 997 entries.
        const std::string amount = std::to_string(10 + i % 997) + ".25";
        for (int n = 0; n < 4; ++n) {
            const bool debit = n % 2 == 0;
            // Entry 0 uses accounts 0, 13, 26 and 39, entry 1 uses 7, 20, 33 and 46. The offsets
            // stay below 300, so the four accounts of an entry differ, and since 7 and 300 share
            // no factor, 300 consecutive entries reach every account.
            line.bind_all(corvane::crypto::uuid_v4(), id, n + 1,
                          accounts[static_cast<std::size_t>((i * 7 + n * 13) % kAccounts)],
                          debit ? amount : std::string("0"), debit ? std::string("0") : amount);
            line.run();
            line.reset();
        }
    }
    // Other connections, the server's included, see none of these rows before this commit.
    tx.commit();
}

}  // namespace

int main() {
    const int entries = env_count("DASHBOARD_BENCH_ENTRIES", 250000);
    const int documents = env_count("DASHBOARD_BENCH_DOCUMENTS", 100000);
    const std::string bootstrap = "dashboard-bench-token";
    Server server;
    if (!start_server_or_report(server, bootstrap)) return 1;
    int status = 0;
    int fd = connect_to(server.port);
    try {
        const BenchBook book = create_bench_book(fd, bootstrap);
        const std::string& owner = book.owner;
        const std::string& book_id = book.book_id;
        const std::string base = "/v1/books/" + book_id;
        call_json(fd, "POST", base + "/policies", owner,
                  {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}});
        call_json(fd, "POST", base + "/fiscal-years", owner, {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
        // This id and the two below are bound into the seeded rows. A value that is not a string
        // makes the JSON conversion throw, which ends the run in the catch block.
        const std::string customer = call_json(fd, "POST", base + "/customers", owner, {{"name", "Bench customer"}})["id"];
        const std::string vendor = call_json(fd, "POST", base + "/vendors", owner, {{"name", "Bench vendor"}})["id"];
        const std::string bank = call_json(fd, "POST", base + "/accounts", owner,
                                           {{"code", "1010"}, {"name", "Bench bank"}, {"type", "asset"},
                                            {"normal_balance", "debit"}, {"report_category", "bank"}})["id"];

        const std::string db_path = server.dir + "/data/corvane.db";
        auto start = Clock::now();
        fill_ledger(db_path, book_id, entries);
        std::printf("%d entries (%d lines) seeded in %.1f s\n", entries, 4 * entries, seconds_since(start));
        for (const char* kind : {"invoice", "bill"}) {
            // The comparison goes through std::string because comparing two char pointers would
            // compare addresses, not text.
            const bool invoice = kind == std::string("invoice");
            // Both statements take the same seven parameters in the same order, so one binder
            // serves both. Amount total and amount due share ?6, which leaves each document wholly
            // unpaid. The halving rounds down: a count of 100001 gives 50000 of each kind.
            seed_rows(db_path,
                      invoice ? R"(
                INSERT INTO invoices (id, book_id, customer_id, journal_entry_id, ar_account_id, invoice_number,
                    issue_date, due_date, currency, amount_total, amount_due, status, description, created_at, updated_at)
                VALUES (?1, ?2, ?3, NULL, NULL, ?4, ?5, ?5, 'USD', ?6, ?6, 'issued', 'Seeded', ?7, ?7))"
                              : R"(
                INSERT INTO bills (id, book_id, vendor_id, journal_entry_id, ap_account_id, bill_number,
                    issue_date, due_date, currency, amount_total, amount_due, status, description, created_at, updated_at)
                VALUES (?1, ?2, ?3, NULL, NULL, ?4, ?5, ?5, 'USD', ?6, ?6, 'issued', 'Seeded', ?7, ?7))",
                      documents / 2, [&](corvane::db::Statement& insert, int i) {
                          insert.bind_all(corvane::crypto::uuid_v4(), book_id, invoice ? customer : vendor,
                                          std::string(invoice ? "SI-" : "PB-") + std::to_string(i), day_of_2024(i),
                                          std::to_string(1 + i % 997) + ".10", "2024-01-01T00:00:00.000Z");
                      });
        }
        seed_rows(db_path, R"(
            INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency, description,
                                              source, status, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, 'USD', 'Seeded', 'bench', 'unmatched', ?6, ?6))",
                  documents, [&](corvane::db::Statement& insert, int i) {
                      // Odd rows are negative: row 0 is 1.00, row 1 is -2.00, row 499 is -500.00,
                      // and row 500 starts again at 1.00.
                      insert.bind_all(corvane::crypto::uuid_v4(), book_id, bank, day_of_2024(i),
                                      std::string(i % 2 ? "-" : "") + std::to_string(1 + i % 500) + ".00",
                                      "2024-01-01T00:00:00.000Z");
                  });
        // Asks the kernel to write out the seeded pages now, so that this disk work weighs less on
        // the timed requests.
        sync();
        close(fd);
        if (!restart_server(server, bootstrap)) throw std::runtime_error("the binary did not start again");
        // The old connection ended with the old process, so the port is read again and a new one
        // opened.
        fd = connect_to(server.port);

        const std::string dashboard = "/api/dashboard?book_id=" + book_id;
        // Counts the top-level members of the JSON answer, not the rows nested inside them.
        const auto items = [](const std::string& body) { return nlohmann::json::parse(body).size(); };
        measure_get(fd, owner, "dashboard month, first request after start", dashboard, 1, items);
        // The kept day balances serve reads once the check that follows a start has passed them.
        const std::string checked = wait_for_kept_table_check(
            server, std::chrono::seconds(env_count("DASHBOARD_BENCH_CHECK_SECONDS", 600)));
        // An empty string means that no check result arrived within the wait, so the run fails
        // rather than timing reads the kept balances do not yet serve.
        if (checked.empty()) throw std::runtime_error("the check of the kept tables did not finish");
        std::printf("%s\n", checked.c_str());
        for (const char* window : {"month", "quarter", "year"})
            measure_get(fd, owner, std::string("dashboard ") + window + " (target: under 100 ms)",
                        dashboard + "&window=" + window, 9, items);
        // The task list nests its rows under "items"; the top-level count used for the dashboard
        // would miss them.
        const auto task_items = [](const std::string& body) { return nlohmann::json::parse(body)["items"].size(); };
        measure_get(fd, owner, "task list (target: under 100 ms)", base + "/tasks", 9, task_items);
        measure_get(fd, owner, "task detail (target: under 100 ms)", base + "/tasks/reconciliation-needed", 9, items);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        // The exception goes no further, so the connection and the server below are still cleaned
        // up. Main itself compares no figure with its target.
        status = 1;
    }
    if (fd >= 0) close(fd);
    stop_server(server);
    return status;
}
