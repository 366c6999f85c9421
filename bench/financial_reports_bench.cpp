// The reports of a book holding 1,000,000 posted lines (250,000 four-line entries over 2024
// on 300 accounts, seeded with raw SQLite), over HTTP: trial balance and balance sheet as of
// the last date on the first request after a start and repeated, the income statement with
// its comparison period, a general-ledger page deep in the book, `ledger bal` over the same
// postings, and the close of December. Prints the service's peak memory at the end, the
// highest of its processes across the restarts.
// Targets: trial balance under 0.5 s on the first request and at least 10 times faster than
// ledger; a ledger page under 10 ms; the close under 1 s; the service under 300 MB.
// Run: build/financial_reports_bench [entries]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/request_frame/dates.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_server.h"
#include "support/command_output.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace corvane::bench;

constexpr int kAccounts = 300;

struct SeedAccount {
    std::string id;
    std::string type;
    bool cash;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Entry i falls on day i % 366 of 2024; its four lines move one amount between two pairs of
// accounts, with six fractional digits on every third entry. Also writes the same postings
// as a ledger journal.
void fill_book(const std::string& db_path, const std::string& book_id, int count, const std::string& journal_path) {
    corvane::db::Connection conn(db_path);
    conn.exec("PRAGMA busy_timeout = 5000");
    std::ofstream journal(journal_path);
    corvane::db::Transaction tx(conn);
    const char* types[] = {"asset", "liability", "equity", "revenue", "expense"};
    std::vector<SeedAccount> accounts;
    auto account = conn.prepare(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at,
                              updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, 'debit', ?6, 'active', 't', 't'))");
    for (int a = 0; a < kAccounts; ++a) {
        const std::string id = corvane::crypto::uuid_v4(), type = types[a % 5];
        const bool cash = a % 25 == 0;
        account.bind_all(id, book_id, std::to_string(10000 + a), "Account " + std::to_string(a), type,
                         std::string(cash ? "cash" : "general"));
        account.run();
        account.reset();
        accounts.push_back({id, type, cash});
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
        const std::string date = corvane::format_date(corvane::civil_from_days(corvane::days_from_civil({2024, 1, 1}) + i % 366));
        const std::string number = "JV-" + std::to_string(1000000 + i);
        entry.bind_all(id, book_id, number, date, "bench:" + std::to_string(i));
        entry.run();
        entry.reset();
        const std::string amount =
            std::to_string(10 + i % 997) + (i % 3 == 0 ? "." + std::to_string(100000 + i % 899999) : ".25");
        journal << date << " * " << id << "\n";
        for (int n = 0; n < 4; ++n) {
            const SeedAccount& target = accounts[static_cast<std::size_t>((i * 7 + n * 13) % kAccounts)];
            const bool debit = n % 2 == 0;
            line.bind_all(corvane::crypto::uuid_v4(), id, n + 1, target.id, debit ? amount : std::string("0"),
                          debit ? std::string("0") : amount);
            line.run();
            line.reset();
            journal << "    " << target.type << ":" << target.id << "  " << (debit ? "" : "-") << amount << " USD\n";
        }
        journal << "\n";
    }
    tx.commit();
}

// One GET timed on its own; a failure throws.
double timed_get(int fd, const std::string& token, const std::string& target) {
    std::string buffer;
    const auto start = Clock::now();
    const HttpAnswer answer = round_trip(fd, request_text("GET", target, token), buffer);
    const double elapsed = seconds_since(start);
    if (answer.status != 200) throw std::runtime_error(target + ": " + std::to_string(answer.status) + " " +
                                                       answer.body.substr(0, 200));
    return elapsed;
}

double median_get(int fd, const std::string& token, const std::string& target, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(timed_get(fd, token, target));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

long peak_memory_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 250000;
    const std::string bootstrap = "financial-reports-bench-token";
    Server server;
    if (!start_server_or_report(server, bootstrap)) return 1;
    int status = 0;
    int fd = connect_to(server.port);
    // The service restarts twice; its peak is the highest of its processes.
    long peak_kib = 0;
    const auto note_peak = [&] { peak_kib = std::max(peak_kib, peak_memory_kib(server.pid)); };
    try {
        const std::string owner = call_json(fd, "POST", "/api/settings/tokens", bootstrap,
                                            {{"label", "bench"}, {"principal_id", "bench-owner"}, {"preset", "owner"}})["secret"];
        const json company = call_json(fd, "POST", "/v1/companies", owner, {{"name", "Bench Co"}});
        const std::string book_id = call_json(fd, "POST", "/v1/books", owner,
                                              {{"company_id", company["id"]}, {"name", "Bench"}, {"approval_level", "light"}})["id"];
        const std::string base = "/v1/books/" + book_id;
        call_json(fd, "POST", base + "/policies", owner,
                  {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"},
                   {"scale", 6}});
        call_json(fd, "POST", base + "/fiscal-years", owner, {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});

        const std::string journal = server.dir + "/bench.ledger";
        auto start = Clock::now();
        fill_book(server.dir + "/data/corvane.db", book_id, count, journal);
        std::printf("%d entries (%d lines, %d accounts) inserted in %.1f s\n", count, 4 * count, kAccounts,
                    seconds_since(start));
        // The seeding's gigabyte of dirty pages would otherwise be written back during the
        // first commit that syncs the file: the close, which would pay for the seeding.
        sync();

        close(fd);
        note_peak();
        if (!restart_server(server, bootstrap)) throw std::runtime_error("the binary did not start again");
        fd = connect_to(server.port);
        const std::string reports = base + "/reports/";
        const double tb_first = timed_get(fd, owner, reports + "trial-balance?as_of=2024-12-31");
        const double tb_again = median_get(fd, owner, reports + "trial-balance?as_of=2024-12-31", 5);
        std::printf("trial balance, first request after start      %8.1f ms  (target: under 500 ms)\n", tb_first * 1e3);
        std::printf("trial balance, repeated (median of 5)          %8.1f ms\n", tb_again * 1e3);

        close(fd);
        note_peak();
        if (!restart_server(server, bootstrap)) throw std::runtime_error("the binary did not start again");
        fd = connect_to(server.port);
        std::printf("balance sheet, first request after start      %8.1f ms\n",
                    timed_get(fd, owner, reports + "balance-sheet?as_of=2024-12-31") * 1e3);
        std::printf("balance sheet, repeated (median of 5)          %8.1f ms\n",
                    median_get(fd, owner, reports + "balance-sheet?as_of=2024-12-31", 5) * 1e3);
        std::printf("income statement Q2 with comparison (median)   %8.1f ms\n",
                    median_get(fd, owner, reports + "income-statement?date_from=2024-04-01&date_to=2024-06-30", 5) *
                        1e3);

        const std::string ledger_range = reports + "general-ledger?date_from=2024-01-01&date_to=2024-12-31";
        std::string buffer;
        const HttpAnswer first_page = round_trip(fd, request_text("GET", ledger_range, owner), buffer);
        const json page = json::parse(first_page.body)["page"];
        std::printf("general ledger, first page with its count      %8.1f ms\n", timed_get(fd, owner, ledger_range) * 1e3);
        std::string deep_entry;
        {
            corvane::db::Connection conn(server.dir + "/data/corvane.db");
            auto select = conn.prepare(
                "SELECT id FROM journal_entries WHERE book_id = ?1 AND posting_date = '2024-11-15' ORDER BY id LIMIT 1 "
                "OFFSET 300");
            select.bind(1, book_id);
            if (select.step()) deep_entry = select.column_text(0);
        }
        const std::string cursor = corvane::encode_cursor_token(
            {2, page["snapshot"].get<std::string>(), "2024-11-15", deep_entry + ":2", page["total_count"].get<std::uint64_t>()});
        std::printf("general ledger, page at 2024-11-15 (median)    %8.1f ms  (target: under 10 ms)\n",
                    median_get(fd, owner, ledger_range + "&cursor=" + cursor, 20) * 1e3);

        start = Clock::now();
        const std::string ledger_out = run("ledger -f '" + journal + "' bal --flat --no-total | wc -l");
        const double ledger_seconds = seconds_since(start);
        std::printf("ledger bal over the same postings              %8.1f ms  (%s accounts)\n", ledger_seconds * 1e3,
                    ledger_out.substr(0, ledger_out.find('\n')).c_str());
        std::printf("ledger bal / first trial balance               %8.1f x   (target: at least 10 x)\n",
                    ledger_seconds / tb_first);

        const json periods = call_json(fd, "GET", base + "/periods?limit=100", owner);
        std::string december;
        for (const auto& period : periods["items"])
            if (period["start_date"] == "2024-12-01") december = period["id"];
        start = Clock::now();
        call_json(fd, "POST", base + "/periods/" + december + ":close", owner, {{"checklist", {{"bank", "done"}}}});
        std::printf("close of December                              %8.1f ms  (target: under 1000 ms)\n",
                    seconds_since(start) * 1e3);
        note_peak();
        std::printf("service peak memory (VmHWM)                    %8.1f MB  (target: under 300 MB)\n",
                    peak_kib / 1024.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    if (fd >= 0) close(fd);
    stop_server(server);
    return status;
}
