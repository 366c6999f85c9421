// The first minute after a start on a book of 1,000,000 posted lines (the report benchmarks'
// book: 250,000 four-line entries over 2024 tagged with one of ten projects, a fiftieth of
// the entries and the last line of every third one without a project), as
// a user who opens the app at once meets it. Three times: a start after a kill (the check of
// the kept tables runs; before the kill the digests are recorded and five small invoices
// posted), a start after a clean stop (SIGTERM), and the first start of this build on the
// book as an earlier build left it (every kept table defined otherwise, so built afresh). Each prints the seconds from
// the start until every kept table is trusted, then the first request's time and the
// settled time (median of 5, after the check) of the trial balance, the cash flow of the
// year, the cash flow grouped by project, grouped by project within one project, one
// project's ledger page and the dashboard. Last, one 10,000-line invoice of varied lines.
// Targets: every kept table trusted within 10 s of the start (after a kill, its check within
// 3 s at 200,000 lines); each first read within five times its settled time; the earlier
// build's book listening within a few seconds; the grouped cash flow under 200 ms.
// Run: build/first_minute_bench [entries] (or CORVANE_BENCH_ENTRIES). The book is built once
// in CORVANE_BENCH_BOOK_DIR, by default the folder first-minute-book beside the binary, and
// reused by later runs (building it takes minutes). Each run adds about 10,000 lines, so a
// copy of the book as first built is kept beside it (built-book.db), and every later run
// starts from that copy: each measures the same book. CORVANE_BENCH_BINARY runs another
// build.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "support/bench_http.h"
#include "support/bench_large_invoice.h"
#include "support/bench_report_book.h"
#include "support/bench_server.h"

namespace {

using namespace corvane::bench;

struct Read {
    const char* what;
    std::string target;
};

std::string load_average() {
    const std::string text = read_file("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// The UTC time of the first log line holding `text`, in seconds since the epoch; negative
// when there is none yet.
double logged_at(const Server& server, const std::string& text) {
    const std::string log = read_file(server.dir + "/server.log");
    const std::size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    std::tm tm{};
    double fraction = 0;
    if (std::sscanf(log.c_str() + line, "%4d-%2d-%2dT%2d:%2d:%2d%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &fraction) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + fraction;
}

double epoch_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits until the running service has recorded the kept tables' digests after its check.
bool wait_for_digests(const Server& server, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(server.dir + "/server.log").find("kept tables' digests recorded") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Some work before the kill, as a user's session leaves it: invoices of a few lines on a few
// days, each on new accounts and tax codes.
void post_some_invoices(const Server& server, const SeededBook& seeded) {
    KeepAliveClient client(server.port);
    const BenchBook book{seeded.owner, seeded.book_id, {}};
    const std::string run = "before-kill-" + std::to_string(std::time(nullptr) % 1000000);
    const InvoiceSetting setting = set_up_invoices(client, book, run);
    for (int day = 1; day <= 5; ++day)
        created_id(client.post(book_base(book) + "/invoices", book.owner, run + "-" + std::to_string(day),
                               invoice_of(setting, Shape::varied, 5, day * 5).dump()),
                   "invoice before the kill");
}

std::string database_of(const Server& server) { return server.dir + "/data/corvane.db"; }

// The book as a build whose kept tables were defined otherwise leaves it at a clean stop:
// one trigger of every kept table's set is missing, so the start builds every kept table
// afresh, and the stop was recorded by another build, so the check reads every day.
void as_an_earlier_build_left_it(const Server& server) {
    corvane::db::Connection conn(database_of(server));
    conn.exec("UPDATE clean_stop SET build_id = 'an earlier build'");
    for (const corvane::DerivedTables* set : corvane::kept_table_sets())
        for (const std::string& name : set->required)
            if (name.starts_with("trg_")) {
                conn.exec("DROP TRIGGER IF EXISTS " + name);
                break;
            }
}

// Ends the running process as `stop` does, starts it again and times what a user meets;
// `before_start` runs while the process is stopped.
void first_minute(Server& server, const std::string& bootstrap, const std::string& owner, const char* how,
                  int stop_signal, const std::vector<Read>& reads, void (*before_start)(const Server&) = nullptr) {
    kill(server.pid, stop_signal);
    waitpid(server.pid, nullptr, 0);
    server.pid = -1;
    if (before_start != nullptr) before_start(server);
    std::printf("\n-- start after %s (load %s)\n", how, load_average().c_str());
    const double started = epoch_seconds();
    if (!start_server(server, bootstrap, std::chrono::seconds(600))) throw std::runtime_error("the binary did not start again");
    std::printf("listening after                                %8.2f s\n", epoch_seconds() - started);
    const int fd = connect_to(server.port);
    std::vector<double> first;
    for (const Read& read : reads) first.push_back(timed_get(fd, owner, read.target));
    const std::string checked = wait_for_kept_table_check(server, std::chrono::seconds(900));
    if (checked.empty()) throw std::runtime_error("the kept tables were not trusted within 900 s");
    std::printf("every kept table trusted after                 %8.2f s  (target: under 10 s)\n  %s\n",
                logged_at(server, "kept tables ") - started, checked.substr(0, 160).c_str());
    for (std::size_t i = 0; i < reads.size(); ++i)
        std::printf("%-40s first %8.1f ms, settled %8.1f ms\n", reads[i].what, first[i] * 1e3,
                    median_get(fd, owner, reads[i].target, 5) * 1e3);
    close(fd);
}

// A 10,000-line invoice of varied lines posted to the large book once its check has passed,
// as a client sees it, with the server's peak memory.
void large_invoice(const Server& server, const SeededBook& seeded) {
    KeepAliveClient client(server.port);
    const BenchBook book{seeded.owner, seeded.book_id, {}};
    const std::string run = std::to_string(std::time(nullptr) % 1000000);
    // Ten accounts, three tax codes, two dimensions of fifteen values and a customer: on a
    // large book each new account must not walk the book's lines.
    const auto set_up_start = std::chrono::steady_clock::now();
    const InvoiceSetting setting = set_up_invoices(client, book, run);
    const double set_up_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - set_up_start).count();
    created_id(client.post(book_base(book) + "/invoices", book.owner, "warm-up-" + run,
                           invoice_of(setting, Shape::varied, 3).dump()),
               "warm-up invoice");
    const LargeInvoicePost post =
        post_large_invoice(client, server.pid, book, invoice_of(setting, Shape::varied, 10000), "large-" + run);
    std::printf("\n10,000-line invoice of varied lines (load %s)\n", load_average().c_str());
    std::printf("its accounts, tax codes, dimensions and customer set up in %.2f s\n", set_up_seconds);
    std::printf("POST time %8.0f ms (target under 1000 ms), server processor time %.0f ms\n", post.millis,
                post.server_processor_millis);
    std::printf("server peak memory (VmHWM) %.1f MiB before, %.1f MiB after (target under 150 MB)\n",
                mib(post.before.hwm_kib), mib(post.after.hwm_kib));
}

std::string built_copy_of(const Server& server) { return server.dir + "/built-book.db"; }

// The book as first built, in place of what the last run left, before the service starts.
void restore_built_book(const Server& server) {
    const std::string built = built_copy_of(server);
    if (!std::filesystem::exists(built)) return;
    const std::string database = database_of(server);
    std::filesystem::remove(database + "-wal");
    std::filesystem::remove(database + "-shm");
    std::filesystem::copy_file(built, database, std::filesystem::copy_options::overwrite_existing);
    std::printf("book restored from %s\n", built.c_str());
}

// Keeps a copy of the book as it is now, once: SQLite's online backup, beside the running
// service.
void keep_built_book(const Server& server) {
    const std::string built = built_copy_of(server);
    if (std::filesystem::exists(built)) return;
    const std::string part = built + ".part";
    std::filesystem::remove(part);
    corvane::db::Connection live("file:" + database_of(server) + "?mode=ro");
    corvane::db::copy_database_into(live, part);
    std::filesystem::rename(part, built);
    std::printf("book as built kept in %s\n", built.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int count = report_book_entries(argc, argv);
    const std::string bootstrap = "first-minute-bench-token";
    Server server;
    const char* dir = std::getenv("CORVANE_BENCH_BOOK_DIR");
    server.dir = dir ? std::string(dir)
                     : (std::filesystem::absolute(argv[0]).parent_path() / "first-minute-book").string();
    std::filesystem::create_directories(server.dir);
    if (const char* binary = std::getenv("CORVANE_BENCH_BINARY")) server.binary = binary;
    restore_built_book(server);
    // A start on a book an earlier run left half built finishes its kept tables first.
    if (!start_server(server, bootstrap, std::chrono::seconds(1800))) {
        std::puts("the binary did not start");
        server.dir.clear();  // the book is kept
        stop_server(server);
        return 1;
    }
    int status = 0;
    try {
        const int fd = connect_to(server.port);
        const SeededBook book = seed_book(fd, server, bootstrap, count, server.dir + "/bench.ledger", true);
        close(fd);
        const std::string base = "/v1/books/" + book.book_id;
        const std::string cash_flow = base + "/reports/cash-flow?date_from=2024-01-01&date_to=2024-12-31";
        const std::string by_project = cash_flow + "&group_by_dimension_id=" + book.project.dimension_id;
        const std::vector<Read> reads = {
            {"trial balance", base + "/reports/trial-balance?as_of=2024-12-31"},
            {"cash flow of the year", cash_flow},
            {"cash flow by project (10 groups)", by_project},
            {"cash flow by project within one project",
             by_project + "&dimension_id=" + book.project.dimension_id + "&dimension_value_id=" + book.project.value_id},
            {"ledger page of one project",
             base + "/reports/general-ledger?date_from=2024-01-01&date_to=2024-12-31&dimension_value_id=" +
                 book.project.value_id},
            {"dashboard", "/api/dashboard?book_id=" + book.book_id},
        };
        std::printf("book of %d entries in %s\n", count, server.dir.c_str());
        // A start that builds what the seeding left to it, so that the starts timed below
        // find every kept table in place.
        if (!restart_server(server, bootstrap, std::chrono::seconds(1800)) ||
            wait_for_kept_table_check(server, std::chrono::seconds(1800)).empty())
            throw std::runtime_error("the book's first start did not pass its check");
        if (!wait_for_digests(server, std::chrono::seconds(300)))
            throw std::runtime_error("the kept tables' digests were not recorded after the check");
        keep_built_book(server);
        post_some_invoices(server, book);
        first_minute(server, bootstrap, book.owner, "a kill (no clean stop)", SIGKILL, reads);
        first_minute(server, bootstrap, book.owner, "a clean stop (SIGTERM)", SIGTERM, reads);
        first_minute(server, bootstrap, book.owner, "a clean stop of an earlier build (every kept table rebuilt)",
                     SIGTERM, reads, as_an_earlier_build_left_it);
        large_invoice(server, book);
        std::printf("\nload at the end %s\n", load_average().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    server.dir.clear();  // the book is kept for the next run
    stop_server(server);
    return status;
}
