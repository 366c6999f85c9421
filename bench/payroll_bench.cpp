// Payroll runs over HTTP against raw SQLite, and the four payroll reports over a large book.
// Write: one POST /v1/books/{book_id}/payroll-runs per run, each with 50 components (30
// earnings, 10 deductions, 10 employer contributions), on keep-alive loopback connections
// against the real binary, each request with its own Idempotency-Key. Raw: the rows one
// such request commits (the entry and its 61 lines, the run, its 50 component rows, the
// audit row, the book touch, the idempotency row), one transaction each, on one connection
// with the service's pragmas. Prints both rates and their ratio (target at least 0.5).
// Reports: runs of three components each seeded with raw SQLite over the year, then each
// payroll report over the whole year (target under 500 ms each).
// Scale: PAYROLL_BENCH_RUNS (2000), PAYROLL_BENCH_CONNECTIONS (8), PAYROLL_BENCH_REPORT_RUNS (100000);
// PAYROLL_BENCH_KEEP_DB names a file to keep a copy of the seeded database in.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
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

namespace payroll_bench {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// Passed to the server at start and again to set_up_book and open_raw_database, so the three calls
// must keep sharing one value.
constexpr const char* kBootstrap = "payroll-bench-token";
// The HTTP body and the raw inserts both loop on these counts, so the two sides stay equal in
// components. The totals written out in raw_rate (3000.00, 500.00, 200.00, 2500.00, 700.00) and
// its closing cash line do not follow them: change a count and those have to be worked out again.
constexpr int kEarnings = 30, kDeductions = 10, kContributions = 10;

// A run of 50 components on the built-in accounts: gross 3000.00, withholding 500.00,
// employer 200.00, net 2500.00.
std::string run_body(int n) {
    // Started as explicit arrays because a default json value is null: with a count set to 0 the
    // field would otherwise be sent as null instead of [].
    json earnings = json::array(), deductions = json::array(), contributions = json::array();
    for (int i = 0; i < kEarnings; ++i)
        earnings.push_back({{"code", "E" + std::to_string(i)}, {"label", "Earning " + std::to_string(i)}, {"amount", "100"}});
    // Deductions carry no label, unlike earnings; the raw side stores a NULL label for its
    // components.
    for (int i = 0; i < kDeductions; ++i)
        deductions.push_back({{"code", "D" + std::to_string(i)}, {"amount", "50"}});
    for (int i = 0; i < kContributions; ++i)
        contributions.push_back({{"code", "C" + std::to_string(i)}, {"amount", "20"}});
    // Only the employee name depends on n, so bodies differ by a few bytes at most and the work
    // per request stays even.
    return json{{"employee_name", "Bench employee " + std::to_string(n)},
                {"pay_period_start", "2024-03-01"},
                {"pay_period_end", "2024-03-31"},
                {"pay_date", "2024-03-31"},
                {"earnings", earnings},
                {"deductions", deductions},
                {"employer_contributions", contributions}}
        .dump();
}

// Posts `requests` runs from `connections` threads and returns requests per second of wall time.
// Threads share one counter rather than fixed shares, so a slow connection takes fewer requests
// and does not leave the others idle at the end.
double http_rate(int port, const corvane::bench::BenchBook& book, int requests, int connections) {
    const std::string target = "/v1/books/" + book.book_id + "/payroll-runs";
    // Built before the clock starts, so the client's JSON work is not charged to the service.
    std::vector<std::string> bodies;
    for (int i = 0; i < requests; ++i) bodies.push_back(run_body(i));
    // `next++` hands out each index once. With 3 requests and 2 threads, the indexes 0, 1 and 2 go
    // to whichever thread asks first; the threads then draw 3 and 4 and leave their loops.
    std::atomic<int> next = 0, failures = 0;
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&] {
            // One client per thread, made inside the timed span, so connection set-up counts
            // towards the rate.
            corvane::bench::KeepAliveClient client(port);
            for (int i = next++; i < requests; i = next++) {
                // The key prefix differs from the "warm-" keys of the warm-up on the same book; a
                // shared key would ask for a replay in place of a new run.
                const auto answer = client.post(target, book.owner, "run-" + std::to_string(i), bodies[i]);
                // The counter is raised only when the status is not 201, and only the thread that
                // finds it at 0 prints, so a broken run shows one answer in full and not
                // thousands.
                if (answer.first != 201 && failures++ == 0)
                    std::fprintf(stderr, "payroll run failed: %d %s\n", answer.first, answer.second.c_str());
            }
        });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (failures) std::fprintf(stderr, "%d payroll runs failed\n", failures.load());
    return requests / seconds;
}

// Commits the rows of `requests` payroll runs, one transaction per run, and returns runs per
// second. `response_size` is the length of a real answer, so the two large text columns get as
// many bytes as the service would store.
double raw_rate(corvane::db::Connection& conn, int requests, size_t response_size) {
    // Has to come first: the rows below name book 'b' and policy 'p', which nothing in this
    // function inserts.
    corvane::bench::insert_raw_book(conn);
    // The short ids are used directly as account ids by add_line and add_component below, so no
    // lookup is needed in the timed loop.
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('wages', 'b', '6100', 'Payroll Expense', 'expense', 'debit', 'expense', 't', 't'),
               ('tax', 'b', '6110', 'Employer Payroll Tax Expense', 'expense', 'debit', 'expense', 't', 't'),
               ('payable', 'b', '2110', 'Payroll Tax Payable', 'liability', 'credit', 'current_liability', 't', 't'),
               ('cash', 'b', '1000', 'Operating Cash', 'asset', 'debit', 'cash', 't', 't');)");
    // ?3 fills both timestamps. The entry is written as a draft without an entry number, so no
    // sequence row is bumped here.
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, policy_id, source_ref,
            source_type, description, request_id, agent_id, created_at, updated_at)
        VALUES (?1, 'b', 'draft', '2024-03-31', '2024-03-31', 'p', 'payroll:Bench', 'payroll',
                'Payroll run for Bench', ?2, 'authorized-client', ?3, ?3))");
    // ?5 and ?6 each fill a source and a functional column, which agree because the currency is
    // the same and the rate is 1.
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional, description)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, 'Bench component'))");
    // The constants match the component loops: 30 x 100.00 gross, 10 x 50.00 withheld, 10 x 20.00
    // employer tax, and 3000.00 - 500.00 net. The liability of 700.00 is the withholding plus the
    // employer tax, both owed on the same account.
    auto run = conn.prepare(R"(
        INSERT INTO payroll_runs (id, book_id, journal_entry_id, employee_name, pay_period_start, pay_period_end,
            pay_date, gross_pay, withholding_tax, employer_tax, net_pay, attachment_ids_json, liability_breakdown_json,
            status, created_at, updated_at)
        VALUES (?1, 'b', ?2, 'Bench employee', '2024-03-01', '2024-03-31', '2024-03-31', '3000.00', '500.00',
                '200.00', '2500.00', '[]', '[{"account_id":"payable","amount":"700.00"}]', 'posted', ?3, ?3))");
    auto component = conn.prepare(R"(
        INSERT INTO payroll_run_components (id, payroll_run_id, book_id, component_kind, code, label, amount,
            expense_account_id, liability_account_id, dimension_links_json, tags_json, metadata_json, display_order,
            created_at)
        VALUES (?1, ?2, 'b', ?3, ?4, NULL, ?5, ?6, ?7, '[]', '[]', '{}', ?8, ?9))");
    // before_json is NULL because the run did not exist before; after_json takes the filler text.
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json, request_id,
                               agent_id, performed_by, performed_at)
        VALUES (?1, 'b', 'payroll_run', ?2, 'create', NULL, ?3, ?4, 'authorized-client', 'authorized-client', ?5))");
    auto touch_book = conn.prepare("UPDATE books SET updated_at = ?1 WHERE id = 'b'");
    auto record = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code, response_blob,
                                      created_at)
        VALUES (?1, 'b', 'POST /v1/books/b/payroll-runs', ?2, ?3, 201, ?4, ?5))");
    const std::string now = "2024-03-31T10:00:00.000Z";
    // Filler of the right length, bound twice per run: as the audit row's after_json and as the
    // stored idempotent response.
    const std::string body(response_size, 'x');
    // The clock starts after the statements are prepared, so their compilation is left out. Ids
    // and the request hash are made inside the loop and are therefore counted.
    const auto started = Clock::now();
    for (int r = 0; r < requests; ++r) {
        const std::string entry_id = corvane::crypto::uuid_v4(), run_id = corvane::crypto::uuid_v4();
        const std::string key = "run-" + std::to_string(r);
        // Immediate mode takes SQLite's write lock at the start of the transaction, not at its
        // first write.
        corvane::db::Transaction tx(conn, corvane::db::Transaction::Mode::Immediate);
        entry.bind_all(entry_id, "idem:" + key, now).run();
        // A stepped statement has to be reset before it can take new bindings; this is why a reset
        // follows each run in this loop.
        entry.reset();
        // Restarts for each entry; add_line increments before binding, so lines are numbered 1 to
        // 61.
        int line_no = 0;
        const auto add_line = [&](const char* account, const char* debit, const char* credit) {
            line.bind_all(corvane::crypto::uuid_v4(), entry_id, ++line_no, account, debit, credit).run();
            line.reset();
        };
        for (int i = 0; i < kEarnings; ++i) add_line("wages", "100.00", "0.00");
        for (int i = 0; i < kDeductions; ++i) add_line("payable", "0.00", "50.00");
        // A contribution is both a cost and a debt, so it takes two lines that cancel out. That is
        // how 50 components become 61 lines: 30 + 10 + 2 x 10, plus the cash line.
        for (int i = 0; i < kContributions; ++i) {
            add_line("tax", "20.00", "0.00");
            add_line("payable", "0.00", "20.00");
        }
        // Balances the entry: debits are 30 x 100.00 + 10 x 20.00 = 3200.00, credits are 10 x
        // 50.00 + 10 x 20.00 + 2500.00 = 3200.00.
        add_line("cash", "0.00", "2500.00");
        // Follows the entry whose id it stores, and precedes the components that store run_id.
        run.bind_all(run_id, entry_id, now).run();
        run.reset();
        // Expense and liability are optional because the kind decides which apply: an earning has
        // an expense account, a deduction a liability account, a contribution both. An empty
        // optional stands for the missing one.
        const auto add_component = [&](const char* kind, const std::string& code, const char* amount,
                                       const std::optional<std::string>& expense,
                                       const std::optional<std::string>& liability, int64_t order) {
            component.bind_all(corvane::crypto::uuid_v4(), run_id, kind, code, amount, expense, liability, order, now)
                .run();
            component.reset();
        };
        for (int i = 0; i < kEarnings; ++i)
            add_component("earning", "E" + std::to_string(i), "100.00", "wages", std::nullopt, i);
        // The offsets 10000 and 20000 keep the kinds in blocks when sorted by display_order:
        // earnings 0 to 29, deductions 10000 to 10009, contributions 20000 to 20009.
        // seed_report_runs uses the same block starts.
        for (int i = 0; i < kDeductions; ++i)
            add_component("employee_deduction", "D" + std::to_string(i), "50.00", std::nullopt, "payable", 10000 + i);
        for (int i = 0; i < kContributions; ++i)
            add_component("employer_contribution", "C" + std::to_string(i), "20.00", "tax", "payable", 20000 + i);
        // The same "idem:" text is the entry's request_id, so the audit row and the entry point to
        // one request.
        audit.bind_all(corvane::crypto::uuid_v4(), run_id, body, "idem:" + key, now).run();
        audit.reset();
        touch_book.bind_all(now).run();
        touch_book.reset();
        record.bind_all(corvane::crypto::uuid_v4(), key, corvane::crypto::sha256_hex(key), body, now).run();
        record.reset();
        // One commit per run, since the service also has to commit once per request; grouping runs
        // here would make the comparison meaningless.
        tx.commit();
    }
    return requests / std::chrono::duration<double>(Clock::now() - started).count();
}

// `count` posted runs over 2024, three components each (gross, withholding, employer tax)
// on the accounts of a run posted over HTTP; they all name its entry, which the reports
// never read.
void seed_report_runs(const std::string& db_path, const std::string& book_id, int count) {
    // Needs at least one payroll run in the database with all three component kinds; main meets
    // this by posting over HTTP first.
    std::string entry_id, wages, tax, payable;
    {
        // The inner block closes this connection before seed_rows is given the same path.
        corvane::db::Connection conn(db_path);
        // Takes one existing run and reads an account from one component of the matching kind.
        // Without an ORDER BY the choice of run is open, which is enough here because the bodies
        // posted over HTTP differ only in the employee name.
        auto select = conn.prepare(R"(
            SELECT r.journal_entry_id,
                   (SELECT expense_account_id FROM payroll_run_components WHERE payroll_run_id = r.id
                    AND component_kind = 'earning' LIMIT 1),
                   (SELECT expense_account_id FROM payroll_run_components WHERE payroll_run_id = r.id
                    AND component_kind = 'employer_contribution' LIMIT 1),
                   (SELECT liability_account_id FROM payroll_run_components WHERE payroll_run_id = r.id
                    AND component_kind = 'employee_deduction' LIMIT 1)
            FROM payroll_runs r LIMIT 1)");
        if (!select.step()) throw std::runtime_error("no posted payroll run to name");
        entry_id = select.column_text(0);
        wages = select.column_text(1);
        tax = select.column_text(2);
        payable = select.column_text(3);
    }
    // Ids are computed from the index, so the component pass can name a run again without a list
    // of ids in memory.
    const auto run_id = [](int i) { return "bench-run-" + std::to_string(i); };
    // Spreads runs over the year. Days stop at 28, so the date exists in each month, February
    // included. Example: i = 40 gives month 1 + 4 and day 1 + 12, "2024-05-13".
    const auto date = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "2024-%02d-%02d", 1 + i % 12, 1 + i % 28);
        return std::string(text);
    };
    // Runs go in before the components that refer to them. ?6 fills the period start, the period
    // end and the pay date, so each period is a single day.
    corvane::bench::seed_rows(
        db_path, R"(
        INSERT INTO payroll_runs (id, book_id, journal_entry_id, employee_id, employee_name, employee_code,
            pay_period_start, pay_period_end, pay_date, gross_pay, withholding_tax, employer_tax, net_pay, status,
            created_at, updated_at)
        VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, ?6, ?6, '1000.00', '150.00', '80.00', '850.00', 'posted',
                '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'))",
        count, [&](corvane::db::Statement& insert, int i) {
            // Name and code use the same remainder, so they stay paired across 500 employees;
            // 100000 runs give 200 runs per employee.
            insert.bind_all(run_id(i), book_id, entry_id, "Employee " + std::to_string(i % 500),
                            "E-" + std::to_string(i % 500), date(i));
        });
    corvane::bench::seed_rows(
        db_path, R"(
        INSERT INTO payroll_run_components (id, payroll_run_id, book_id, component_kind, code, label, amount,
            expense_account_id, liability_account_id, dimension_links_json, tags_json, metadata_json, display_order,
            created_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '[]', '[]', '{"source_model":"legacy_summary"}', ?10,
                '2024-01-01T00:00:00.000Z'))",
        count * 3, [&](corvane::db::Statement& insert, int i) {
            // Three consecutive indexes make one run: i / 3 picks the run and i % 3 the component.
            // Example: i = 7 is component 1 of run 2, a withholding of 150.00.
            const int kind = i % 3;
            const char* kinds[] = {"earning", "employee_deduction", "employer_contribution"};
            const char* codes[] = {"gross_pay", "withholding", "employer_tax"};
            const char* labels[] = {"Gross pay", "Withholding", "Employer tax"};
            const char* amounts[] = {"1000.00", "150.00", "80.00"};
            // Same pairing as in raw_rate: earnings have only an expense account, deductions only
            // a liability account, contributions both.
            const std::optional<std::string> expense =
                kind == 0 ? std::optional(wages) : kind == 2 ? std::optional(tax) : std::nullopt;
            const std::optional<std::string> liability = kind == 0 ? std::nullopt : std::optional(payable);
            insert.bind_all(corvane::crypto::uuid_v4(), run_id(i / 3), book_id, kinds[kind], codes[kind], labels[kind],
                            amounts[kind], expense, liability, static_cast<int64_t>(kind == 0 ? 0 : kind == 1 ? 10000 : 20000));
        });
}

}  // namespace payroll_bench

int main() {
    namespace pb = payroll_bench;
    const int runs = corvane::bench::positive_env_or("PAYROLL_BENCH_RUNS", 2000);
    const int connections = corvane::bench::positive_env_or("PAYROLL_BENCH_CONNECTIONS", 8);
    const int report_runs = corvane::bench::positive_env_or("PAYROLL_BENCH_REPORT_RUNS", 100000);
    // Also added to the number of runs printed at the end, since the warm-up runs stay in the book
    // and show up in the reports.
    constexpr int kWarm = 20;
    // The order inside matters: warm-up gives the response size, the two rates follow one after
    // the other so they do not compete for the disk, and the large seed comes last so it does not
    // weigh on either rate.
    return corvane::bench::run_against_binary("payroll", pb::kBootstrap, [&](corvane::bench::Server& server) {
        corvane::bench::KeepAliveClient client(server.port);
        const corvane::bench::BenchBook book = corvane::bench::set_up_book(client, pb::kBootstrap);
        const std::string base = "/v1/books/" + book.book_id;
        size_t response_size = 0;
        for (int i = 0; i < kWarm; ++i) {  // warms the pool, the statement caches and the default accounts
            const auto answer = client.post(base + "/payroll-runs", book.owner, "warm-" + std::to_string(i),
                                            pb::run_body(i));
            if (answer.first != 201) throw std::runtime_error("warm-up run failed: " + answer.second);
            // The last warm-up answer sets the size; later answers differ by little, as the bodies
            // do.
            response_size = answer.second.size();
        }
        const double http = pb::http_rate(server.port, book, runs, connections);
        const auto raw_db = corvane::bench::open_raw_database(server, pb::kBootstrap);
        const double raw = pb::raw_rate(*raw_db, runs, response_size);
        std::printf("POST /v1/books/{book_id}/payroll-runs, 50 components, %d connections: %.0f runs/s\n", connections,
                    http);
        std::printf("raw SQLite, entry + 61 lines + run + 50 components + audit + idempotency rows: %.0f runs/s\n", raw);
        std::printf("http / raw: %.2f (target at least 0.50; %d runs)\n", http / raw, runs);

        // Must follow the HTTP runs, whose entry and accounts the seeded rows borrow.
        pb::seed_report_runs(server.dir + "/data/corvane.db", book.book_id, report_runs);
        if (const char* keep = std::getenv("PAYROLL_BENCH_KEEP_DB")) {  // a copy to study the reports' queries on
            corvane::db::Connection conn(server.dir + "/data/corvane.db");
            // VACUUM INTO writes a compacted copy and fails if the named file already exists with
            // content in it.
            auto copy = conn.prepare("VACUUM INTO ?1");
            copy.bind_all(std::string(keep));
            copy.run();
        }
        // A fresh connection: the first one sat idle through the seed, past the server's idle deadline.
        int fd = corvane::bench::connect_to(server.port);
        // Counts the entries of "rows" in a report's answer; measure_get receives it as a
        // callback.
        const auto rows = [](const std::string& body) { return nlohmann::json::parse(body)["rows"].size(); };
        // The range covers the seeded dates and the 2024-03-31 pay date of the HTTP runs, so both
        // are in the reports.
        for (const char* report :
             {"payroll-detail", "employee-payroll-ledger", "payroll-liability-summary", "employer-burden-summary"})
            corvane::bench::measure_get(fd, book.owner, std::string(report) + " over the year",
                                        base + "/reports/" + report + "?date_from=2024-01-01&date_to=2024-12-31", 5,
                                        rows);
        close(fd);
        std::printf("(%d seeded runs of 3 components each, plus the %d posted over HTTP; target under 500 ms each)\n",
                    report_runs, runs + kWarm);
        return 0;
    });
}
