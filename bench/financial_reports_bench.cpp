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
#include <optional>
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
#include "support/bench_report_book.h"
#include "support/bench_log_peak.h"
#include "support/bench_server.h"
#include "support/command_output.h"

namespace {

using namespace corvane::bench;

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

}  // namespace

int main(int argc, char** argv) {
    const int count = report_book_entries(argc, argv);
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
        std::optional<LogPeak> seeding_log(std::in_place, server.dir + "/data/corvane.db");
        const SeededBook seeded = seed_book(fd, server, bootstrap, count, journal);
        std::printf("write-ahead log at its longest while seeding    %8.1f MiB\n", seeding_log->mebibytes());
        seeding_log.reset();
        const std::string& owner = seeded.owner;
        const std::string& book_id = seeded.book_id;
        const std::string base = "/v1/books/" + book_id;
        auto start = Clock::now();

        close(fd);
        note_peak();
        // The first start after the raw seeding builds and checks every kept table from the
        // million lines before it listens, which takes minutes on a busy machine.
        if (!restart_server(server, bootstrap, std::chrono::seconds(1800)))
            throw std::runtime_error("the binary did not start again");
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
