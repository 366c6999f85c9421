// The entry list of a book holding 500,000 entries of two lines each (seeded with raw
// SQLite, then their search texts kept as the entry writer keeps them), over HTTP on one
// keep-alive connection: the first page and a deep cursor page, without and with `search`,
// sorted by document number, entry number and posting date, and filtered by a posting-date
// range; beside the filtered and sorted pages, the same keyset page and count read with
// raw SQLite as their reference.
// Run: build/entry_list_bench [entries]   (or ENTRY_LIST_BENCH_ENTRIES; default 500000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/journal/entry_search_text.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace corvane::bench;

constexpr const char* kDimension =
    R"([{"dimension_code":"REG","dimension_id":"d1","dimension_name":"Region","dimension_value_code":"N",)"
    R"("dimension_value_id":"v1","dimension_value_name":"North Region"}])";
constexpr const char* kTaxDetail = R"({"base":"100.00","rate":"0.2","tax":"20.00"})";

// Entry i is created at second i and posted on a day of three years of 28-day months in the
// same order; every seventh one is about travel; every 1000th line carries a dimension link.
void fill_entries(const std::string& db_path, const std::string& book_id, int count) {
    corvane::db::Connection conn(db_path);
    conn.exec("PRAGMA busy_timeout = 5000");
    corvane::db::Transaction tx(conn);
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at,
                              updated_at)
        VALUES ('bench-cash', ')" + book_id + R"(', '9000', 'Bench cash', 'asset', 'debit', 'cash', 'active', 't', 't'),
               ('bench-sales', ')" + book_id + R"(', '9400', 'Bench sales', 'revenue', 'credit', 'revenue', 'active',
                't', 't'))");
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
            source_type, document_number, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'posted', ?4, ?4, ?5, 'manual', ?3, ?6, ?7, ?7))");
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, description, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional, tax_detail_json, dimension_json)
        VALUES (?1, ?2, ?3, ?4, ?5, 'USD', '1', ?6, ?7, ?6, ?7, ?8, ?9))");
    for (int i = 0; i < count; ++i) {
        const std::string id = corvane::crypto::uuid_v4();
        char created[40];
        const long seconds = i;
        std::snprintf(created, sizeof created, "20%02ld-%02ld-%02ldT%02ld:%02ld:%02ld.000Z", 20 + seconds / 31104000,
                      1 + seconds / 2592000 % 12, 1 + seconds / 86400 % 28, seconds / 3600 % 24, seconds / 60 % 60,
                      seconds % 60);
        const std::string number = "JV-" + std::to_string(100000 + i);
        const long day = static_cast<long>(static_cast<long long>(i) * 1008 / count);
        char date[16];
        std::snprintf(date, sizeof date, "%04ld-%02ld-%02ld", 2020 + day / 336, 1 + day / 28 % 12, 1 + day % 28);
        entry.bind_all(id, book_id, number, std::string(date), "manual:" + std::to_string(i),
                       i % 7 == 0 ? "Travel to client " + std::to_string(i) : "Monthly accrual " + std::to_string(i),
                       std::string(created));
        entry.run();
        entry.reset();
        const std::string amount = std::to_string(100 + i % 900) + ".25";
        for (int line_no = 1; line_no <= 2; ++line_no) {
            const bool debit = line_no == 1;
            line.bind_all(corvane::crypto::uuid_v4(), id, line_no, std::string(debit ? "bench-cash" : "bench-sales"),
                          std::string(debit ? "Cash received" : "Revenue"), debit ? amount : std::string("0"),
                          debit ? std::string("0") : amount, std::string(kTaxDetail),
                          i % 1000 == 0 && debit ? std::optional<std::string>(kDimension) : std::nullopt);
            line.run();
            line.reset();
        }
    }
    tx.commit();
}

void keep_search_texts(const std::string& db_path, const std::string& book_id) {
    corvane::db::Connection conn(db_path);
    conn.exec("PRAGMA busy_timeout = 5000");
    corvane::db::Transaction tx(conn);
    corvane::keep_missing_entry_search_texts(conn, book_id);
    tx.commit();
}

// The id of the entry at `position` of the list in creation order, among those whose
// description matches `like` (SQL LIKE).
std::string entry_at(const std::string& db_path, const std::string& book_id, int position, const std::string& like) {
    corvane::db::Connection conn(db_path);
    auto select = conn.prepare(R"(
        SELECT id FROM journal_entries WHERE book_id = ?1 AND description LIKE ?2
        ORDER BY created_at, id LIMIT 1 OFFSET ?3)");
    select.bind_all(book_id, like, position);
    return select.step() ? select.column_text(0) : "";
}

// The load average beside each set of figures: the machine is shared.
std::string load_average() {
    std::string load = read_file("/proc/loadavg");
    return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

// What the book of a seeded folder needs to be listed again: its id and the owner token.
struct SeededBook {
    std::string book_id;
    std::string token;
    std::string first_snapshot;
    std::uint64_t total = 0;
    std::string deep_id;
    std::string travel_snapshot;
    std::uint64_t travel_total = 0;
    std::string deep_travel_id;
};

json seeded_to_json(const SeededBook& seeded) {
    return {{"book_id", seeded.book_id},          {"token", seeded.token},
            {"first_snapshot", seeded.first_snapshot}, {"total", seeded.total},
            {"deep_id", seeded.deep_id},          {"travel_snapshot", seeded.travel_snapshot},
            {"travel_total", seeded.travel_total}, {"deep_travel_id", seeded.deep_travel_id}};
}

SeededBook seeded_from_json(const json& saved) {
    return {saved["book_id"],        saved["token"],    saved["first_snapshot"], saved["total"],
            saved["deep_id"],        saved["travel_snapshot"], saved["travel_total"], saved["deep_travel_id"]};
}

// Creates the book over HTTP and fills it; the cursors' positions come from its first pages.
SeededBook seed_book(int& fd, const Server& server, const std::string& bootstrap, int count) {
    const BenchBook book = create_bench_book(fd, bootstrap);
    SeededBook seeded;
    seeded.book_id = book.book_id;
    seeded.token = book.owner;
    const std::string db_path = server.dir + "/data/corvane.db";
    auto start = Clock::now();
    fill_entries(db_path, book.book_id, count);
    std::printf("%d entries (%d lines) inserted in %.1f s\n", count, 2 * count,
                std::chrono::duration<double>(Clock::now() - start).count());
    // The rows were written around the entry writer, which keeps each entry's search text.
    start = Clock::now();
    keep_search_texts(db_path, book.book_id);
    std::printf("their search texts kept in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
    // The seeding outlasts the server's idle keep-alive time.
    close(fd);
    fd = connect_to(server.port);
    const std::string base = "/v1/books/" + book.book_id + "/entries";
    const json first = call_json(fd, "GET", base, book.owner);
    const json travel = call_json(fd, "GET", base + "?search=travel", book.owner);
    seeded.first_snapshot = first["page"]["snapshot"];
    seeded.total = first["page"]["total_count"];
    seeded.travel_snapshot = travel["page"]["snapshot"];
    seeded.travel_total = travel["page"]["total_count"];
    const int deep = count * 4 / 5;
    seeded.deep_id = entry_at(db_path, book.book_id, deep, "%");
    seeded.deep_travel_id = entry_at(db_path, book.book_id, deep / 7, "Travel%");
    return seeded;
}

// One figure: a label, a target and how many requests its median is taken from.
using Measure = std::function<void(const std::string& label, const std::string& target, int rounds)>;

// Every figure once.
void measure_all(const SeededBook& seeded, const Measure& measure) {
    const std::string base = "/v1/books/" + seeded.book_id + "/entries";
    // Cursors as the chain would carry them: the first page's snapshot and total.
    const std::string deep_cursor =
        corvane::encode_cursor_token({2, seeded.first_snapshot, "", seeded.deep_id, seeded.total});
    const std::string deep_travel_cursor =
        corvane::encode_cursor_token({2, seeded.travel_snapshot, "", seeded.deep_travel_id, seeded.travel_total});
    // Numbers rise with creation time, so the 80% entry stands at 80% of both orders.
    const std::string by_number = base + "?sort_by=document_number";
    measure("first page", base, 200);
    measure("first page, status=posted", base + "?status=posted", 200);
    measure("deep cursor page (80%)", base + "?cursor=" + deep_cursor, 200);
    measure("deep cursor page (80%), desc", base + "?sort_dir=desc&cursor=" + deep_cursor, 200);
    // The list's own sort of a long book takes a second: fewer rounds where a build may use it.
    measure("first page, sort_by=document_number", by_number, 10);
    measure("deep page (80%), sort_by=document_number", by_number + "&cursor=" + deep_cursor, 10);
    measure("deep page (80%), document_number desc", by_number + "&sort_dir=desc&cursor=" + deep_cursor, 10);
    // One month of the three years, as a client asks for it.
    const std::string month = "&filters=" + url_encode(R"([{"field":"posting_date","operator":"between",)"
                                                       R"("value":"2021-03-01","value_to":"2021-03-28"}])");
    measure("first page, sort_by=entry_no desc", base + "?sort_by=entry_no&sort_dir=desc", 50);
    measure("first page, sort_by=posting_date desc", base + "?sort_by=posting_date&sort_dir=desc", 50);
    measure("deep page (80%), posting_date desc", base + "?sort_by=posting_date&sort_dir=desc&cursor=" + deep_cursor,
            50);
    measure("posting-date range (a month)", base + "?" + month.substr(1), 50);
    measure("posting-date range, status=posted, by date desc",
            base + "?status=posted&sort_by=posting_date&sort_dir=desc" + month, 50);
    measure("first page, search=travel", base + "?search=travel", 5);
    measure("deep cursor page, search=travel", base + "?search=travel&cursor=" + deep_travel_cursor, 5);
    measure("first page, search=north%20region (lines)", base + "?search=north%20region", 5);
    measure("first page, search with no match", base + "?search=no-such-text", 5);
}

// The time of one GET in microseconds; 0 when it failed (and says so).
double timed_get(int fd, const std::string& token, const std::string& target, std::string& buffer) {
    const auto start = Clock::now();
    const HttpAnswer answer = round_trip(fd, request_text("GET", target, token), buffer);
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (answer.status == 200) return micros;
    std::printf("GET %s failed: %d %s\n", target.c_str(), answer.status, answer.body.substr(0, 200).c_str());
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Both builds answer the same requests in turn, request by request, so that the load of a
// shared machine weighs on both alike.
void measure_alternately(const SeededBook& seeded, int before_fd, int after_fd) {
    std::printf("%-44s %14s %14s  (medians; load average %s)\n", "", "before", "after", load_average().c_str());
    std::string buffer;
    measure_all(seeded, [&](const std::string& label, const std::string& target, int rounds) {
        std::vector<double> before, after;
        for (int round = 0; round < rounds; ++round) {
            // Which build goes first alternates too.
            for (int side = 0; side < 2; ++side) {
                const bool first_before = round % 2 == 0;
                const bool is_before = (side == 0) == first_before;
                const double micros = timed_get(is_before ? before_fd : after_fd, seeded.token, target, buffer);
                if (micros == 0) return;
                (is_before ? before : after).push_back(micros);
            }
        }
        std::printf("%-44s %11.0f us %11.0f us\n", label.c_str(), median(before), median(after));
    });
    std::printf("(load average %s)\n", load_average().c_str());
}

// The reference of the filtered and sorted pages: the same keyset page of 50 and its count,
// read with raw SQLite on the same file.
void measure_raw_references(const std::string& db_path, const std::string& book_id) {
    corvane::db::Connection conn(db_path);
    struct Reference {
        const char* label;
        const char* page;
        const char* count;
    };
    const Reference references[] = {
        {"raw SQLite: posting_date desc page + count",
         "SELECT id FROM journal_entries WHERE book_id = ?1 ORDER BY posting_date DESC, id DESC LIMIT 51",
         "SELECT COUNT(*) FROM journal_entries WHERE book_id = ?1"},
        {"raw SQLite: month range page + count",
         "SELECT id FROM journal_entries WHERE book_id = ?1 AND posting_date BETWEEN '2021-03-01' AND '2021-03-28' "
         "ORDER BY created_at, id LIMIT 51",
         "SELECT COUNT(*) FROM journal_entries WHERE book_id = ?1 AND posting_date BETWEEN '2021-03-01' AND "
         "'2021-03-28'"},
    };
    for (const Reference& reference : references) {
        std::vector<double> micros;
        for (int round = 0; round < 50; ++round) {
            const auto start = Clock::now();
            for (const char* sql : {reference.page, reference.count}) {
                auto select = conn.prepare(sql);
                select.bind(1, book_id);
                while (select.step()) {
                }
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        std::printf("%-56s median %8.0f us\n", reference.label, median(micros));
    }
}

void stop_keeping_folder(Server& server) {
    if (server.pid > 0) {
        kill(server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
        server.pid = -1;
    }
}

}  // namespace

// Environment:
//   ENTRY_LIST_BENCH_DIR       a folder to keep the seeded book in, and to list it from on
//                              later runs without seeding it again
//   ENTRY_LIST_BENCH_BASELINE  another corvane_core build ("before"), served beside this one
//                              ("after") on the same book: three rounds of figures whose
//                              requests go to both in turn
int main(int argc, char** argv) {
    const char* entries = std::getenv("ENTRY_LIST_BENCH_ENTRIES");
    const int count = argc > 1 ? std::atoi(argv[1]) : entries ? std::atoi(entries) : 500000;
    const std::string bootstrap = "entry-list-bench-token";
    const char* kept_dir = std::getenv("ENTRY_LIST_BENCH_DIR");
    const char* baseline = std::getenv("ENTRY_LIST_BENCH_BASELINE");
    Server server, before_server;
    int before_fd = -1;
    std::string saved_path;
    if (kept_dir) {
        std::filesystem::create_directories(kept_dir);
        server.dir = kept_dir;
        saved_path = std::string(kept_dir) + "/entry_list_bench_book.json";
    }
    if (!start_server_or_report(server, bootstrap)) return 1;
    int status = 0;
    int fd = connect_to(server.port);
    try {
        SeededBook seeded;
        const std::string saved = saved_path.empty() ? "" : read_file(saved_path);
        if (!saved.empty()) {
            seeded = seeded_from_json(json::parse(saved));
        } else {
            seeded = seed_book(fd, server, bootstrap, count);
            if (!saved_path.empty()) std::ofstream(saved_path) << seeded_to_json(seeded).dump();
        }
        std::printf("%llu entries; targets: first page and deep cursor page under 5 ms without search, "
                    "under 1 s with search\n",
                    static_cast<unsigned long long>(seeded.total));
        if (!baseline) {
            std::printf("(load average %s)\n", load_average().c_str());
            measure_all(seeded, [&](const std::string& label, const std::string& target, int rounds) {
                measure_list_page(fd, seeded.token, label, target, rounds);
            });
            measure_raw_references(server.dir + "/data/corvane.db", seeded.book_id);
            std::printf("(load average %s)\n", load_average().c_str());
        } else {
            // The other build serves the same folder beside this one.
            before_server.dir = server.dir;
            before_server.binary = baseline;
            if (!start_server(before_server, bootstrap)) throw std::runtime_error("the baseline binary did not start");
            before_fd = connect_to(before_server.port);
            for (int round = 1; round <= 3; ++round) measure_alternately(seeded, before_fd, fd);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    if (fd >= 0) close(fd);
    if (before_fd >= 0) close(before_fd);
    stop_keeping_folder(before_server);
    if (kept_dir)
        stop_keeping_folder(server);
    else
        stop_server(server);
    return status;
}
