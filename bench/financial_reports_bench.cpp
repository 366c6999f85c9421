// The reads of a book holding 1,000,000 posted lines (250,000 four-line entries over 2024
// on 300 accounts, seeded with raw SQLite; the first line of every entry with two-place
// amounts on one bank account, which so holds a sixth of the lines, and the cash flow
// reconciles to the cent), over HTTP, each
// printed beside its reference: trial balance and balance sheet as of the last date on the
// first request after a start and repeated; the income statement with its comparison period;
// the cash-flow statement of the year with the memory it adds, against the trial balance,
// and grouped by a project dimension of ten values; the general ledger's first page against
// a page deep in the book, and the first and next page of one project's ledger; the busiest account's
// detail against its balance summed from the day balances in SQLite; `ledger bal` over the
// same postings; the close of December; the resident memory 30 s after the reads.
// Targets: trial balance under 0.5 s on the first request and at least 10 times faster than
// ledger; cash flow under 200 ms adding under 100 MB; a ledger page, the first included,
// under 10 ms; account detail under 20 ms; the close under 1 s; the service under 300 MB at
// its peak and under 150 MB resident 30 s after the reads.
// Run: build/financial_reports_bench [entries]; the entries may also come from
// CORVANE_BENCH_ENTRIES. With CORVANE_BENCH_BOOK_DIR set, the book is built in that folder
// once and reused by later runs.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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
// accounts, with six fractional digits on every third entry; the first line of the others
// is on the first account, a bank account that no other line touches. Also writes the same postings
// as a ledger journal.
struct ProjectDimension {
    std::string dimension_id;
    std::string value_id;  // the first of its values
};

ProjectDimension fill_book(const std::string& db_path, const std::string& book_id, int count,
                           const std::string& journal_path) {
    ProjectDimension project;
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
    // The busiest account is a bank account, whose detail carries its balance.
    auto statement_account = conn.prepare("UPDATE accounts SET statement_account_kind = 'bank_asset' WHERE id = ?1");
    for (int a = 0; a < kAccounts; ++a) {
        const std::string id = corvane::crypto::uuid_v4(), type = types[a % 5];
        const bool cash = a == 0;  // the only cash account: its amounts have two places, so the cash flow reconciles
        account.bind_all(id, book_id, std::to_string(10000 + a), "Account " + std::to_string(a), type,
                         std::string(cash ? "cash" : "general"));
        account.run();
        account.reset();
        accounts.push_back({id, type, cash});
        if (a == 0) statement_account.bind(1, id).run();
    }
    // One project dimension of ten values; every line of entry i carries value i % 10.
    project.dimension_id = corvane::crypto::uuid_v4();
    conn.prepare("INSERT INTO dimensions (id, book_id, code, name, created_at, updated_at) "
                 "VALUES (?1, ?2, 'PROJ', 'Project', 't', 't')")
        .bind_all(project.dimension_id, book_id)
        .run();
    std::vector<std::string> links;
    for (int v = 0; v < 10; ++v) {
        const std::string value_id = corvane::crypto::uuid_v4();
        if (v == 0) project.value_id = value_id;
        conn.prepare("INSERT INTO dimension_values (id, book_id, dimension_id, code, name, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, 't', 't')")
            .bind_all(value_id, book_id, project.dimension_id, "P" + std::to_string(v), "Project " + std::to_string(v))
            .run();
        links.push_back(json{{"dimensions",
                              {{{"dimension_id", project.dimension_id},
                                {"dimension_value_id", value_id},
                                {"dimension_value_code", "P" + std::to_string(v)}}}}}
                            .dump());
    }
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
            source_type, document_number, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'posted', ?4, ?4, ?5, 'manual', ?3, 'Bench entry', 't', 't'))");
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional, dimension_json)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7))");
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
            const SeedAccount& target =
                accounts[n == 0 && i % 3 != 0 ? 0 : 1 + static_cast<std::size_t>((i * 7 + n * 13) % (kAccounts - 1))];
            const bool debit = n % 2 == 0;
            line.bind_all(corvane::crypto::uuid_v4(), id, n + 1, target.id, debit ? amount : std::string("0"),
                          debit ? std::string("0") : amount, links[static_cast<std::size_t>(i % 10)]);
            line.run();
            line.reset();
            journal << "    " << target.type << ":" << target.id << "  " << (debit ? "" : "-") << amount << " USD\n";
        }
        journal << "\n";
    }
    tx.commit();
    return project;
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

long status_kib(int pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

long peak_memory_kib(int pid) { return status_kib(pid, "VmHWM:"); }
long resident_kib(int pid) { return status_kib(pid, "VmRSS:"); }

// Sets the process's peak back to what it holds now, so the next peak is one request's.
void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct SeededBook {
    std::string owner;
    std::string book_id;
    std::string busiest_account;
    ProjectDimension project;
};

// Builds the book through the API and raw SQLite, or finds the one an earlier run left in
// the server's folder.
SeededBook seed_book(int fd, const Server& server, const std::string& bootstrap, int count, const std::string& journal) {
    const std::string saved = server.dir + "/bench-book.json";
    if (std::filesystem::exists(saved)) {
        const json book = json::parse(std::ifstream(saved));
        std::printf("reusing the book in %s\n", server.dir.c_str());
        return {book["owner"], book["book_id"], book["busiest_account"], {book["dimension_id"], book["value_id"]}};
    }
    SeededBook book;
    book.owner = call_json(fd, "POST", "/api/settings/tokens", bootstrap,
                           {{"label", "bench"}, {"principal_id", "bench-owner"}, {"preset", "owner"}})["secret"];
    const json company = call_json(fd, "POST", "/v1/companies", book.owner, {{"name", "Bench Co"}});
    book.book_id = call_json(fd, "POST", "/v1/books", book.owner,
                             {{"company_id", company["id"]}, {"name", "Bench"}, {"approval_level", "light"}})["id"];
    const std::string base = "/v1/books/" + book.book_id;
    call_json(fd, "POST", base + "/policies", book.owner,
              {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"},
               {"scale", 6}});
    call_json(fd, "POST", base + "/fiscal-years", book.owner, {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
    const auto start = Clock::now();
    book.project = fill_book(server.dir + "/data/corvane.db", book.book_id, count, journal);
    std::printf("%d entries (%d lines, %d accounts) inserted in %.1f s\n", count, 4 * count, kAccounts,
                seconds_since(start));
    {
        corvane::db::Connection conn(server.dir + "/data/corvane.db");
        book.busiest_account =
            *conn.query_text("SELECT id FROM accounts WHERE statement_account_kind = 'bank_asset' LIMIT 1");
    }
    std::ofstream(saved) << json{{"owner", book.owner},
                                 {"book_id", book.book_id},
                                 {"busiest_account", book.busiest_account},
                                 {"dimension_id", book.project.dimension_id},
                                 {"value_id", book.project.value_id}}
                                .dump();
    // The seeding's gigabyte of dirty pages would otherwise be written back during the
    // first commit that syncs the file: the close, which would pay for the seeding.
    sync();
    return book;
}

}  // namespace

int main(int argc, char** argv) {
    const char* entries = std::getenv("CORVANE_BENCH_ENTRIES");
    const int count = argc > 1 ? std::atoi(argv[1]) : entries ? std::atoi(entries) : 250000;
    const std::string bootstrap = "financial-reports-bench-token";
    Server server;
    if (const char* dir = std::getenv("CORVANE_BENCH_BOOK_DIR")) {
        std::filesystem::create_directories(dir);
        server.dir = dir;
    }
    if (!start_server_or_report(server, bootstrap)) return 1;
    int status = 0;
    int fd = connect_to(server.port);
    // The service restarts twice; its peak is the highest of its processes.
    long peak_kib = 0;
    const auto note_peak = [&] { peak_kib = std::max(peak_kib, peak_memory_kib(server.pid)); };
    try {
        const std::string journal = server.dir + "/bench.ledger";
        const SeededBook seeded = seed_book(fd, server, bootstrap, count, journal);
        const std::string& owner = seeded.owner;
        const std::string& book_id = seeded.book_id;
        const std::string base = "/v1/books/" + book_id;
        auto start = Clock::now();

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
        std::printf("general ledger, first page with its count (median) %4.1f ms  (target: under 10 ms)\n",
                    median_get(fd, owner, ledger_range, 20) * 1e3);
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

        // The kept tables serve reads once the check after the start has passed them.
        const double check_seconds = wait_for_kept_table_check(server);
        std::printf("check of the kept tables after the start       %8.1f s   (waited for before the reads below)\n",
                    check_seconds);
        const double tb_checked = median_get(fd, owner, reports + "trial-balance?as_of=2024-12-31", 5);
        std::printf("trial balance after the check (median of 5)    %8.1f ms\n", tb_checked * 1e3);

        // Cash flow of the year: the first request's time and the memory it adds at its peak.
        const std::string cash_flow = reports + "cash-flow?date_from=2024-01-01&date_to=2024-12-31";
        const long before_kib = resident_kib(server.pid);
        reset_peak(server.pid);
        const double cash_flow_first = timed_get(fd, owner, cash_flow);
        const long cash_flow_peak_kib = peak_memory_kib(server.pid) - before_kib;
        note_peak();
        std::printf("cash flow of the year, first request           %8.1f ms  (target: under 200 ms)\n",
                    cash_flow_first * 1e3);
        std::printf("cash flow of the year, repeated (median of 5)  %8.1f ms  (reference: trial balance %.1f ms)\n",
                    median_get(fd, owner, cash_flow, 5) * 1e3, tb_checked * 1e3);
        std::printf("cash flow of the year, memory added at peak    %8.1f MB  (target: under 100 MB)\n",
                    cash_flow_peak_kib / 1024.0);

        // Grouped by the project (ten groups), and the ledger of one project.
        const std::string grouped = cash_flow + "&group_by_dimension_id=" + seeded.project.dimension_id;
        const long grouped_before_kib = resident_kib(server.pid);
        reset_peak(server.pid);
        const double grouped_time = timed_get(fd, owner, grouped);
        std::printf("cash flow of the year by project (10 groups)   %8.1f ms  (target: under 200 ms; memory added at "
                    "peak %.1f MB, target under 100 MB)\n",
                    grouped_time * 1e3, (peak_memory_kib(server.pid) - grouped_before_kib) / 1024.0);
        const std::string project_ledger = ledger_range + "&dimension_value_id=" + seeded.project.value_id;
        const HttpAnswer project_page = round_trip(fd, request_text("GET", project_ledger, owner), buffer);
        std::printf("general ledger of one project, first page      %8.1f ms  (target: under 20 ms)\n",
                    median_get(fd, owner, project_ledger, 5) * 1e3);
        const std::string next_cursor = json::parse(project_page.body)["page"]["next_cursor"];
        std::printf("general ledger of one project, next page       %8.1f ms\n",
                    median_get(fd, owner, project_ledger + "&cursor=" + next_cursor, 5) * 1e3);

        // The busiest account's detail, and its balance from the day balances in SQLite.
        const std::string account = base + "/accounts/" + seeded.busiest_account;
        const double detail = median_get(fd, owner, account, 5);
        double summed = 0;
        {
            corvane::db::Connection conn(server.dir + "/data/corvane.db");
            auto sum = conn.prepare(
                "SELECT SUM(net_micros), SUM(line_count) FROM account_day_balances WHERE book_id = ?1 AND account_id = ?2");
            const auto sum_start = Clock::now();
            sum.bind_all(book_id, seeded.busiest_account);
            sum.step();
            summed = seconds_since(sum_start);
            std::printf("busiest account detail, median of 5            %8.1f ms  (target: under 20 ms; %lld lines; "
                        "its day balances summed in SQLite: %.1f ms)\n",
                        detail * 1e3, static_cast<long long>(sum.column_int64(1)), summed * 1e3);
        }

        start = Clock::now();
        const std::string ledger_out = run("ledger -f '" + journal + "' bal --flat --no-total | wc -l");
        const double ledger_seconds = seconds_since(start);
        std::printf("ledger bal over the same postings              %8.1f ms  (%s accounts)\n", ledger_seconds * 1e3,
                    ledger_out.substr(0, ledger_out.find('\n')).c_str());
        std::printf("ledger bal / first trial balance               %8.1f x   (target: at least 10 x)\n",
                    ledger_seconds / tb_first);

        const json periods = call_json(fd, "GET", base + "/periods?limit=100", owner);
        for (const auto& period : periods["items"]) {
            if (period["start_date"] != "2024-12-01") continue;
            if (period["status"] != "open") {
                std::printf("close of December                              (closed by an earlier run)\n");
                break;
            }
            start = Clock::now();
            call_json(fd, "POST", base + "/periods/" + period["id"].get<std::string>() + ":close", owner,
                      {{"checklist", {{"bank", "done"}}}});
            std::printf("close of December                              %8.1f ms  (target: under 1000 ms)\n",
                        seconds_since(start) * 1e3);
        }
        note_peak();
        std::printf("service peak memory (VmHWM)                    %8.1f MB  (target: under 300 MB)\n",
                    peak_kib / 1024.0);

        // A burst of the heavy reads, then the memory still held 30 s later.
        for (const std::string& target :
             {cash_flow, reports + "trial-balance?as_of=2024-12-31", reports + "balance-sheet?as_of=2024-12-31",
              ledger_range + "&limit=500", account, base + "/accounts?limit=500", base + "/entries?limit=500"})
            for (int i = 0; i < 3; ++i) timed_get(fd, owner, target);
        std::printf("resident memory right after a burst of reads   %8.1f MB\n", resident_kib(server.pid) / 1024.0);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::printf("resident memory 30 s after the burst           %8.1f MB  (target: under 150 MB)\n",
                    resident_kib(server.pid) / 1024.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    if (fd >= 0) close(fd);
    if (std::getenv("CORVANE_BENCH_BOOK_DIR")) server.dir.clear();  // kept for the next run
    stop_server(server);
    return status;
}
