// The first minute after a start on a book of 200,000 posted lines with two dimensions, as a
// user who opens the app at once meets it: 50,000 four-line entries over 2024 on 15 accounts,
// three of them cash accounts; every line of one entry in three carries a Project value, of
// one entry in two a Region value, so of one in six both. The book is seeded with raw SQLite
// behind a book made through the routes, the kept tables' triggers dropped meanwhile, so its
// first start fills every kept table; a copy of the book as that start left it (digests
// recorded) is kept, and every run starts from it.
//
// Side by side, in one run: a start after a kill -9 that came a few invoices after the
// digests were recorded; a start after a kill -9 with no digests recorded (the whole book
// written since the last record); and the first start of this build on the book as an
// earlier build left it (every kept table defined otherwise, so made afresh and filled). For
// each: the seconds to listening, to each kept table trusted (the check's own figures) and
// to every one trusted, each first report (trial balance, cash flow of the year, cash flow
// grouped by Project, one Project value's ledger page, the dashboard) against its settled
// time (median of 5 once every kept table is trusted), and the process's memory peak.
// Targets: the check after a kill within 3 s; the filling after an upgrade within a few
// seconds; memory under 150 MB throughout; each first report within five times its settled
// time; listening quick.
// Run: build/first_minute_bench [entries] (or CORVANE_BENCH_ENTRIES; 50,000 by default). The
// book is kept in CORVANE_BENCH_BOOK_DIR, by default the folder first-minute-book beside the
// binary. CORVANE_BENCH_BINARY runs another build.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/request_frame/dates.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "support/bench_http.h"
#include "support/bench_memory.h"
#include "support/bench_report_book.h"
#include "support/bench_server.h"
#include "support/bench_upgrade.h"

namespace {

using namespace corvane::bench;
using nlohmann::json;

struct Read {
    const char* what;
    std::string target;
};

struct Book {
    std::string owner;
    std::string book_id;
    std::string project_id;
    std::string project_value_id;  // the first of its values
};

std::string load_average() {
    const std::string text = read_file("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

double epoch_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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

bool wait_for_log(const Server& server, const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(server.dir + "/server.log").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The links of a line as the service stores them: the carrier object with its links.
std::string links_text(const std::vector<json>& links) {
    return json{{"dimensions", links}}.dump();
}

// 15 accounts, three of them cash; each entry moves one amount from two lines to two others,
// one of its lines on a cash account in two entries of three.
void fill_book(const std::string& db_path, Book& book, int count) {
    corvane::db::Connection conn(db_path);
    conn.exec("PRAGMA busy_timeout = 5000");
    corvane::db::Transaction tx(conn);
    struct Account {
        std::string id;
        const char* type;
        const char* category;
    };
    const char* types[] = {"liability", "equity", "revenue", "expense", "asset"};
    std::vector<Account> accounts;
    auto account = conn.prepare(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at,
                              updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, 'debit', ?6, 'active', 't', 't'))");
    for (int a = 0; a < 15; ++a) {
        const bool cash = a < 3;
        accounts.push_back({corvane::crypto::uuid_v4(), cash ? "asset" : types[a % 5], cash ? (a == 0 ? "cash" : "bank") : "general"});
        account.bind_all(accounts.back().id, book.book_id, std::to_string(1000 + a), "Account " + std::to_string(a),
                         std::string(accounts.back().type), std::string(accounts.back().category));
        account.run();
        account.reset();
    }
    auto dimension = [&](const char* code, const char* name, int values, std::vector<json>& links) {
        const std::string id = corvane::crypto::uuid_v4();
        conn.prepare("INSERT INTO dimensions (id, book_id, code, name, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, 't', 't')")
            .bind_all(id, book.book_id, std::string(code), std::string(name))
            .run();
        for (int v = 0; v < values; ++v) {
            const std::string value_id = corvane::crypto::uuid_v4();
            const std::string value_code = std::string(code) + std::to_string(v);
            conn.prepare("INSERT INTO dimension_values (id, book_id, dimension_id, code, name, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, 't', 't')")
                .bind_all(value_id, book.book_id, id, value_code, std::string(name) + " " + std::to_string(v))
                .run();
            links.push_back({{"dimension_id", id}, {"dimension_value_id", value_id}, {"dimension_value_code", value_code}});
        }
        return id;
    };
    std::vector<json> projects, regions;
    book.project_id = dimension("PROJ", "Project", 10, projects);
    book.project_value_id = projects.front()["dimension_value_id"];
    dimension("REG", "Region", 4, regions);
    drop_kept_table_triggers(conn);  // so the next start fills every kept table
    RawJournalStatements raw(conn);
    auto& entry = raw.entry;
    auto& line = raw.line;
    for (int i = 0; i < count; ++i) {
        const std::string id = corvane::crypto::uuid_v4();
        const std::string date =
            corvane::format_date(corvane::civil_from_days(corvane::days_from_civil({2024, 1, 1}) + i % 366));
        const std::string number = "JV-" + std::to_string(1000000 + i);
        entry.bind_all(id, book.book_id, number, date, "bench:" + std::to_string(i));
        entry.run();
        entry.reset();
        std::vector<json> links;
        if (i % 3 == 0) links.push_back(projects[static_cast<std::size_t>(i / 3 % 10)]);
        if (i % 2 == 0) links.push_back(regions[static_cast<std::size_t>(i / 2 % 4)]);
        const std::optional<std::string> text = links.empty() ? std::nullopt : std::optional(links_text(links));
        const std::string amount = std::to_string(10 + i % 997) + "." + std::to_string(10 + i % 90);
        for (int n = 0; n < 4; ++n) {
            const std::size_t target = n == 0 && i % 3 != 0 ? static_cast<std::size_t>(i % 3)
                                                            : 3 + static_cast<std::size_t>((i * 7 + n * 5) % 12);
            const bool debit = n % 2 == 0;
            line.bind_all(corvane::crypto::uuid_v4(), id, n + 1, accounts[target].id, debit ? amount : std::string("0"),
                          debit ? std::string("0") : amount, text);
            line.run();
            line.reset();
        }
    }
    tx.commit();
}

Book seed_book(const Server& server, const std::string& bootstrap, int count) {
    const std::string saved = server.dir + "/bench-book.json";
    if (std::filesystem::exists(saved)) {
        const json book = json::parse(std::ifstream(saved));
        std::printf("reusing the book in %s\n", server.dir.c_str());
        return {book["owner"], book["book_id"], book["project_id"], book["project_value_id"]};
    }
    const int fd = connect_to(server.port);
    Book book;
    std::tie(book.owner, book.book_id) = make_bench_book(fd, bootstrap);
    close(fd);
    const auto start = Clock::now();
    fill_book(database_of(server), book, count);
    std::printf("%d entries (%d lines) inserted in %.1f s\n", count, 4 * count, seconds_since(start));
    std::ofstream(saved) << json{{"owner", book.owner},
                                 {"book_id", book.book_id},
                                 {"project_id", book.project_id},
                                 {"project_value_id", book.project_value_id}}
                                .dump();
    sync();
    return book;
}

// A few entries on a few days, as a session leaves them before a kill.
void post_some_entries(const Server& server, const Book& book) {
    KeepAliveClient client(server.port);
    json items = json::array();
    {
        corvane::db::Connection conn("file:" + database_of(server) + "?mode=ro");
        auto select = conn.prepare("SELECT id FROM accounts WHERE book_id = ?1 ORDER BY code LIMIT 2");
        select.bind(1, book.book_id);
        while (select.step()) items.push_back({{"id", select.column_text(0)}});
    }
    const std::string run = std::to_string(std::time(nullptr) % 1000000);
    for (int day = 1; day <= 5; ++day) {
        const std::string date = "2024-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
        auto side = [&](const json& account, const char* which) {
            return json{{"account_id", account["id"]}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {which, "12.00"}};
        };
        const json body = {{"transaction_date", date},
                           {"posting_date", date},
                           {"source_ref", "before-kill:" + std::to_string(day)},
                           {"source_type", "manual"},
                           {"description", "before the kill"},
                           {"lines", {side(items[0], "debit_source"), side(items[1], "credit_source")}}};
        const auto [status, answer] = client.post("/v1/books/" + book.book_id + "/entries", book.owner,
                                                  "before-kill-" + run + "-" + std::to_string(day), body.dump());
        if (status != 201) throw std::runtime_error("entry before the kill: " + std::to_string(status) + " " + answer);
    }
}

// No digests: the whole book was written since the service last recorded them.
void without_digests(const Server& server) {
    corvane::db::Connection conn(database_of(server));
    conn.exec("DELETE FROM kept_day_digests");
}

struct Start {
    std::string how;
    std::string load;
    double listening = 0;
    double trusted = 0;
    std::string check_line;
    std::vector<double> first, settled;
    double peak_mib = 0;
};

// Ends the running process with `stop_signal`, runs `before_start` while it is stopped,
// starts it again and times what a user meets.
Start first_minute(Server& server, const std::string& bootstrap, const std::string& owner, const char* how,
                   int stop_signal, const std::vector<Read>& reads, void (*before_start)(const Server&) = nullptr) {
    kill(server.pid, stop_signal);
    waitpid(server.pid, nullptr, 0);
    server.pid = -1;
    if (before_start != nullptr) before_start(server);
    Start start;
    start.how = how;
    start.load = load_average();
    const double started = epoch_seconds();
    if (!start_server(server, bootstrap, std::chrono::seconds(600))) throw std::runtime_error("the binary did not start again");
    start.listening = epoch_seconds() - started;
    const int fd = connect_to(server.port);
    for (const Read& read : reads) start.first.push_back(timed_get(fd, owner, read.target));
    start.check_line = wait_for_kept_table_check(server, std::chrono::seconds(900));
    if (start.check_line.empty()) throw std::runtime_error("the kept tables were not trusted within 900 s");
    start.trusted = logged_at(server, "kept tables ") - started;
    for (const Read& read : reads) start.settled.push_back(median_get(fd, owner, read.target, 5));
    close(fd);
    start.peak_mib = mib(read_memory(server.pid).hwm_kib);
    return start;
}

void print(const std::vector<Start>& starts, const std::vector<Read>& reads) {
    std::printf("\n%-44s", "");
    for (const Start& start : starts) std::printf(" | %-26s", start.how.c_str());
    std::printf("\n%-44s", "machine load (1, 5, 15 min) at the start");
    for (const Start& start : starts) std::printf(" | %-26s", start.load.c_str());
    std::printf("\n%-44s", "listening after (s)");
    for (const Start& start : starts) std::printf(" | %26.2f", start.listening);
    std::printf("\n%-44s", "every kept table trusted after (s)");
    for (const Start& start : starts) std::printf(" | %26.2f", start.trusted);
    for (std::size_t r = 0; r < reads.size(); ++r) {
        std::printf("\n%-44s", (std::string(reads[r].what) + ", first / settled (ms)").c_str());
        for (const Start& start : starts) std::printf(" | %12.1f / %11.1f", start.first[r] * 1e3, start.settled[r] * 1e3);
    }
    std::printf("\n%-44s", "memory peak (VmHWM, MiB)");
    for (const Start& start : starts) std::printf(" | %26.1f", start.peak_mib);
    std::printf("\n\nthe check's own line (seconds from its start to each table trusted):\n");
    for (const Start& start : starts) std::printf("  %s:\n    %s\n", start.how.c_str(), start.check_line.c_str());
}

std::string built_copy_of(const Server& server) { return server.dir + "/built-book.db"; }

void restore_built_book(const Server& server) {
    const std::string built = built_copy_of(server);
    if (!std::filesystem::exists(built)) return;
    const std::string database = database_of(server);
    std::filesystem::remove(database + "-wal");
    std::filesystem::remove(database + "-shm");
    std::filesystem::copy_file(built, database, std::filesystem::copy_options::overwrite_existing);
    std::printf("book restored from %s\n", built.c_str());
}

void keep_built_book(const Server& server) {
    const std::string built = built_copy_of(server);
    if (std::filesystem::exists(built)) return;
    const std::string part = built + ".part";
    std::filesystem::remove(part);
    corvane::db::Connection live("file:" + database_of(server) + "?mode=ro");
    corvane::db::copy_database_into(live, part);
    std::filesystem::rename(part, built);
}

}  // namespace

int main(int argc, char** argv) {
    const char* entries = std::getenv("CORVANE_BENCH_ENTRIES");
    const int count = argc > 1 ? std::atoi(argv[1]) : entries ? std::atoi(entries) : 50000;
    const std::string bootstrap = "first-minute-bench-token";
    Server server;
    const char* dir = std::getenv("CORVANE_BENCH_BOOK_DIR");
    server.dir = dir ? std::string(dir) : (std::filesystem::absolute(argv[0]).parent_path() / "first-minute-book").string();
    std::filesystem::create_directories(server.dir);
    if (const char* binary = std::getenv("CORVANE_BENCH_BINARY")) server.binary = binary;
    restore_built_book(server);
    if (!start_server(server, bootstrap, std::chrono::seconds(1800))) {
        std::puts("the binary did not start");
        server.dir.clear();
        stop_server(server);
        return 1;
    }
    int status = 0;
    try {
        const Book book = seed_book(server, bootstrap, count);
        const std::string base = "/v1/books/" + book.book_id;
        const std::string cash_flow = base + "/reports/cash-flow?date_from=2024-01-01&date_to=2024-12-31";
        const std::vector<Read> reads = {
            {"trial balance", base + "/reports/trial-balance?as_of=2024-12-31"},
            {"cash flow of the year", cash_flow},
            {"cash flow grouped by Project", cash_flow + "&group_by_dimension_id=" + book.project_id},
            {"ledger page of one Project value",
             base + "/reports/general-ledger?date_from=2024-01-01&date_to=2024-12-31&dimension_value_id=" +
                 book.project_value_id},
            {"dashboard", "/api/dashboard?book_id=" + book.book_id},
        };
        std::printf("book of %d entries (%d lines) in %s\n", count, 4 * count, server.dir.c_str());
        // The start that fills what the seeding left, then records the digests.
        if (!restart_server(server, bootstrap, std::chrono::seconds(1800)) ||
            wait_for_kept_table_check(server, std::chrono::seconds(1800)).empty())
            throw std::runtime_error("the book's first start did not pass its check");
        if (!wait_for_log(server, "kept tables' digests recorded", std::chrono::seconds(300)))
            throw std::runtime_error("the kept tables' digests were not recorded after the check");
        keep_built_book(server);
        std::vector<Start> starts;
        post_some_entries(server, book);
        starts.push_back(first_minute(server, bootstrap, book.owner, "kill -9, digests recorded", SIGKILL, reads));
        starts.push_back(first_minute(server, bootstrap, book.owner, "kill -9, no digests", SIGKILL, reads,
                                      without_digests));
        // A clean stop first, which the upgrade's book carries over from the earlier build.
        if (!restart_server(server, bootstrap, std::chrono::seconds(600)) ||
            wait_for_kept_table_check(server, std::chrono::seconds(900)).empty())
            throw std::runtime_error("the start before the upgrade did not pass its check");
        starts.push_back(first_minute(server, bootstrap, book.owner, "upgrade (every table filled)", SIGTERM, reads,
                                      as_an_earlier_build_left_it));
        print(starts, reads);
        std::printf("\nload at the end %s\n", load_average().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    server.dir.clear();  // the book is kept for the next run
    stop_server(server);
    return status;
}
