// The tax summary and a tax posting preview over a book of tax-coded lines
// (half sales lines at 10 %, half purchase lines at 20 % claimable, each with its stored tax
// detail as documents write it, seeded with raw SQLite over 2024), over HTTP: a summary while
// the check after a start works the kept tax usage days out (read from the lines), the
// check's time, then the first request and the median of five from the kept days.
// Target: each under 300 ms at 1,000,000 lines. Seeding that many takes over ten minutes, so
// the default is 200,000; TAX_BENCH_LINES=1000000 gives the target's size.
// Run: build/tax_summary_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace corvane::bench;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Account ids, filled by position in main. All six are plain strings, so a changed field order
// would still compile but post amounts to the wrong accounts.
struct SeedAccounts {
    std::string revenue, expense, receivables, payables, tax_payable, tax_receivable;
};

// Builds the stored tax detail of one line whose tax has a single component, so the component's
// amounts equal the totals. The tax is base times rate rounded to 2 places, the same sum fill_book
// does for the posted tax line; the two must stay alike or the detail and the ledger would
// disagree. On a base of 11.25 at 0.20 both give 2.25.
std::string detail_text(const std::string& tax_code_id, const std::string& account_id, const std::string& account_type,
                        const corvane::Decimal& base, const corvane::Decimal& rate) {
    corvane::DocumentTaxBreakdown breakdown;
    breakdown.tax_code_id = tax_code_id;
    breakdown.tax_account_id = account_id;
    breakdown.treatment = "standard";
    breakdown.subtotal_amount = base;
    breakdown.tax_amount = (base * rate).round_dp(2);
    // The whole tax is both settled and claimable, so the settlement, claimable and tax amounts
    // are one figure.
    breakdown.settlement_tax_amount = breakdown.tax_amount;
    breakdown.claimable_tax_amount = breakdown.tax_amount;
    breakdown.gross_amount = base + breakdown.tax_amount;
    corvane::ResolvedTaxRuleComponent component;
    // The type of the tax account tells the direction: an asset account means tax on a purchase,
    // any other type means tax on a sale.
    component.code = account_type == "asset" ? "INPUT" : "OUTPUT";
    component.name = component.code;
    component.rate = rate;
    component.account_id = account_id;
    component.account_type = account_type;
    component.compound_on = "net";
    component.settlement_effect = "add";
    component.base_amount = base;
    component.tax_amount = breakdown.tax_amount;
    component.claimable_amount = breakdown.tax_amount;
    breakdown.components.push_back(component);
    std::string text;
    corvane::append_document_tax_detail_text(text, breakdown);
    return text;
}

// Entry i falls on day i % 366 of 2024 and has one tax-coded line: a sale on even i, a
// purchase on odd i, with its tax line and the counterparty line.
void fill_book(const std::string& db_path, const std::string& book_id, int lines, const SeedAccounts& accounts,
               const std::string& sales_code, const std::string& purchase_code) {
    corvane::db::Connection conn(db_path);
    // The server process has this same file open, so a lock it holds is waited for, up to 5
    // seconds, instead of failing the seeding at once.
    conn.exec("PRAGMA busy_timeout = 5000");
    // One transaction around all rows spares a commit per statement, and the server sees the
    // seeded book only as a whole.
    corvane::db::Transaction tx(conn);
    // Parameters are reused: ?3 is both entry number and document number, ?4 both dates.
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
            source_type, document_number, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'posted', ?4, ?4, ?5, ?6, ?3, 'Bench document', 't', 't'))");
    // Each amount is bound once for the source and the functional column, which agree because the
    // currency is USD at an exchange rate of 1.
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional, tax_code_id, tax_detail_json)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7, ?8))");
    // These rates must match the ones main gives the two tax codes, since the detail written here
    // is not worked out by the service.
    const corvane::Decimal sales_rate = *corvane::Decimal::parse("0.10");
    const corvane::Decimal purchase_rate = *corvane::Decimal::parse("0.20");
    // Passed as code and detail for the lines that carry no tax code, which leaves one tax-coded
    // line in each entry.
    const std::optional<std::string> none;
    for (int i = 0; i < lines; ++i) {
        const bool sale = i % 2 == 0;
        const std::string id = corvane::crypto::uuid_v4();
        // 2024 has 366 days, so the offset runs from 1 January (0) to 31 December (365) and then
        // starts over. Because 366 is even, a day's offset has the parity of i: a day holds either
        // only sales or only purchases.
        const std::string date =
            corvane::format_date(corvane::civil_from_days(corvane::days_from_civil({2024, 1, 1}) + i % 366));
        entry.bind_all(id, book_id, "DOC-" + std::to_string(1000000 + i), date, "bench:" + std::to_string(i),
                       std::string(sale ? "invoice" : "bill"));
        entry.run();
        // A prepared statement must be reset after it ran before new values can be bound for the
        // next entry.
        entry.reset();
        // Bases run from 10.25 to 1006.25 and repeat after 997 entries, so neighbouring documents
        // differ in amount.
        const corvane::Decimal base = *corvane::Decimal::parse(std::to_string(10 + i % 997) + ".25");
        const corvane::Decimal tax = (base * (sale ? sales_rate : purchase_rate)).round_dp(2);
        // Gross is the base plus the already rounded tax, so the three lines balance to the cent.
        // For i = 1: expense 11.25 and tax 2.25 on the debit side, payables 13.50 on the credit
        // side.
        const std::string base_text = base.to_fixed(2), tax_text = tax.to_fixed(2),
                          gross_text = (base + tax).to_fixed(2);
        // Writes one line of the current entry, with the amount on the chosen side and "0" on the
        // other.
        auto add = [&](int no, const std::string& account, bool debit, const std::string& amount,
                       const std::optional<std::string>& code, const std::optional<std::string>& detail) {
            line.bind_all(corvane::crypto::uuid_v4(), id, no, account, debit ? amount : std::string("0"),
                          debit ? std::string("0") : amount, code, detail);
            line.run();
            line.reset();
        };
        if (sale) {
            add(1, accounts.receivables, true, gross_text, none, none);
            add(2, accounts.revenue, false, base_text, sales_code,
                detail_text(sales_code, accounts.tax_payable, "liability", base, sales_rate));
            add(3, accounts.tax_payable, false, tax_text, none, none);
        } else {
            add(1, accounts.expense, true, base_text, purchase_code,
                detail_text(purchase_code, accounts.tax_receivable, "asset", base, purchase_rate));
            add(2, accounts.tax_receivable, true, tax_text, none, none);
            add(3, accounts.payables, false, gross_text, none, none);
        }
    }
    tx.commit();
}

// Sends one request on the open connection and returns its time in seconds, building the request
// text included. The clock stops before the status is looked at; an answer other than 200 throws,
// so a failed request never counts as a fast one.
double timed(int fd, const std::string& method, const std::string& target, const std::string& token,
             const std::string& body) {
    std::string buffer;
    const auto start = Clock::now();
    const HttpAnswer answer = round_trip(fd, request_text(method, target, token, body), buffer);
    const double elapsed = seconds_since(start);
    if (answer.status != 200)
        throw std::runtime_error(target + ": " + std::to_string(answer.status) + " " + answer.body.substr(0, 200));
    return elapsed;
}

// The body of a GET, for comparing what two reads answered.
std::string get_body(int fd, const std::string& target, const std::string& token) {
    std::string buffer;
    const HttpAnswer answer = round_trip(fd, request_text("GET", target, token, ""), buffer);
    if (answer.status != 200) throw std::runtime_error(target + ": " + std::to_string(answer.status));
    return answer.body;
}

// Five requests one after another on the same connection; after sorting, index 5 / 2 = 2 is the
// middle time.
double median(int fd, const std::string& method, const std::string& target, const std::string& token,
              const std::string& body) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) times.push_back(timed(fd, method, target, token, body));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

// Sets the book up through the API, seeds its documents straight into the database file, then
// restarts the server so that its start-up check meets the seeded rows. The order of the reads
// matters: one before the check is logged, then the timed ones after it, and the writes last
// because they change the book.
int main() {
    const char* lines_env = std::getenv("TAX_BENCH_LINES");
    const int lines = lines_env ? std::atoi(lines_env) : 200000;
    const std::string bootstrap = "tax-summary-bench-token";
    Server server;
    if (!start_server_or_report(server, bootstrap)) return 1;
    int status = 0;
    int fd = connect_to(server.port);
    try {
        const auto [owner, book_id] = make_bench_book(fd, bootstrap);
        const std::string base = "/v1/books/" + book_id;
        // Creates an account through the API, with its code as its name too, and returns the id
        // the service gave it.
        auto account = [&](const char* code, const char* type, const char* side, const char* category) {
            return call_json(fd, "POST", base + "/accounts", owner,
                             {{"code", code}, {"name", code}, {"type", type}, {"normal_balance", side},
                              {"report_category", category}})["id"].get<std::string>();
        };
        SeedAccounts accounts{account("4000", "revenue", "credit", "revenue"),
                              account("5000", "expense", "debit", "expense"),
                              account("1100", "asset", "debit", "current_asset"),
                              account("2000", "liability", "credit", "current_liability"),
                              account("2200", "liability", "credit", "current_liability"),
                              account("1400", "asset", "debit", "tax_receivable")};
        // No seeded line touches this account; it only serves as the offset account of the posting
        // preview.
        const std::string offset = account("2300", "liability", "credit", "current_liability");
        const std::string sales = call_json(fd, "POST", base + "/tax-codes", owner,
                                            {{"code", "S10"}, {"name", "S10"}, {"rate", "0.10"}, {"direction", "sales"},
                                             {"tax_payable_account_id", accounts.tax_payable}})["id"];
        const std::string purchase = call_json(fd, "POST", base + "/tax-codes", owner,
                                               {{"code", "P20"}, {"name", "P20"}, {"rate", "0.20"},
                                                {"direction", "purchase"},
                                                {"tax_receivable_account_id", accounts.tax_receivable}})["id"];

        auto start = Clock::now();
        fill_book(server.dir + "/data/corvane.db", book_id, lines, accounts, sales, purchase);
        std::printf("%d tax-coded lines (%d lines) inserted in %.1f s\n", lines, 3 * lines, seconds_since(start));
        // Has the kernel write out what the seeding left in its cache, so that this disk work
        // weighs less on the timed requests.
        sync();

        close(fd);
        if (!restart_server(server, bootstrap)) throw std::runtime_error("the binary did not start again");
        // The restarted process picks a new free port, so the old connection is of no use and
        // server.port must be read again.
        fd = connect_to(server.port);
        // Taken once the server listens and the connection is open, so the times counted from here
        // leave out process start-up.
        const auto restarted = Clock::now();
        // Must come right after the restart, before the check is through. The body is kept to
        // compare with the later answer.
        const std::string early = get_body(fd, base + "/tax-summary?as_of=2024-12-31", owner);
        std::printf("tax summary during the check after start %8.1f ms  (read from the lines)\n",
                    seconds_since(restarted) * 1e3);
        // A plain number picks the overload that returns seconds waited; the other one takes
        // std::chrono::seconds, to which an int does not convert by itself. A result of 1800 or
        // more means the line never came.
        const double check = wait_for_kept_table_check(server, 1800);
        std::printf("check of the kept tables after start     %8.1f s   (%s)\n", seconds_since(restarted),
                    check < 1800 ? "logged" : "not logged in time");
        const std::string summary = base + "/tax-summary?as_of=2024-12-31";
        const std::string preview = base + "/tax-postings:preview";
        const std::string preview_body = json{{"as_of", "2024-12-31"}, {"offset_account_id", offset}}.dump();
        std::printf("tax summary, first request after check   %8.1f ms  (target: under 300 ms)\n",
                    timed(fd, "GET", summary, owner, "") * 1e3);
        // Compares the whole response text, so any difference between the two ways of reading ends
        // the run as failed.
        if (get_body(fd, summary, owner) != early) throw std::runtime_error("kept and line figures differ");
        std::printf("tax summary, repeated (median of 5)      %8.1f ms  (target: under 300 ms)\n",
                    median(fd, "GET", summary, owner, "") * 1e3);
        std::printf("run preview, first request               %8.1f ms  (target: under 300 ms)\n",
                    timed(fd, "POST", preview, owner, preview_body) * 1e3);
        std::printf("run preview, repeated (median of 5)      %8.1f ms  (target: under 300 ms)\n",
                    median(fd, "POST", preview, owner, preview_body) * 1e3);

        // What a write pays when it finds a day marked stale (as a posting marks its own day):
        // it works the day out (lines / 366 tax-coded lines) before it commits.
        corvane::db::Connection raw(server.dir + "/data/corvane.db");
        // The server writes to this file as well, so the insert of a stale day may have to wait
        // for its lock.
        raw.exec("PRAGMA busy_timeout = 5000");
        int customers = 0;
        // Times the creation of one customer. The running number goes into both the name and the
        // last argument of the request, so no two writes are the same.
        auto write = [&] {
            const std::string body = json{{"name", "Bench customer " + std::to_string(++customers)}}.dump();
            std::string buffer;
            const auto start = Clock::now();
            const HttpAnswer answer = round_trip(
                fd, request_text("POST", base + "/customers", owner, body, "tax-bench-" + std::to_string(customers)),
                buffer);
            if (answer.status != 201) throw std::runtime_error("customer: " + answer.body.substr(0, 200));
            return seconds_since(start);
        };
        std::vector<double> plain, marked;
        // Plain and marked writes alternate, so a drift in the machine's load touches both medians
        // alike.
        for (int i = 0; i < 5; ++i) {
            plain.push_back(write());
            // Runs outside the timed part and commits by itself, so the day is already marked when
            // the next write starts. Every round marks it anew.
            raw.prepare("INSERT INTO tax_usage_stale_days (book_id, posting_date) VALUES (?1, '2024-06-01')")
                .bind_all(book_id)
                .run();
            marked.push_back(write());
        }
        std::sort(plain.begin(), plain.end());
        std::sort(marked.begin(), marked.end());
        std::printf("a write, median of 5                     %8.1f ms\n", plain[2] * 1e3);
        std::printf("a write that keeps a stale day, median   %8.1f ms  (%d tax-coded lines that day)\n",
                    marked[2] * 1e3, lines / 366);
    } catch (const std::exception& e) {
        // A failure is only recorded here, so the server is still stopped and its folder removed
        // below. The raw connection belongs to the try block and is closed before that.
        std::fprintf(stderr, "tax summary bench failed: %s\n", e.what());
        status = 1;
    }
    close(fd);
    stop_server(server);
    return status;
}
