// The check of the kept tables that follows every start, on a book holding 1,000,000 posted
// lines (250,000 two-line entries over 2024, each with its kept search text) and 1,000,000
// expenses with their kept search texts, seeded with raw SQLite. The file is damaged while
// the service is stopped (half the day balances gone, a count off by one, texts changed),
// then the service starts and a client GETs the book, its accounts and one expense without
// pause until the check has logged its result. The expense list's first page is timed once
// during the check (its total counted from the rows) and once after (from the kept count).
// Targets: the check under 10 s; GET p99 during it under 5 ms.
// Scale: CORVANE_BENCH_LINES and CORVANE_BENCH_DOCUMENTS (defaults 1000000 each).
//
// `kept_table_check_bench after-kill [entries, 50000] [pairs, 3]`: the first start after a
// kill, on a book of four-line entries with one dimension written through entries:batchCreate
// and :batchPost (200,000 lines by default). In each pair, this build and each build named in
// KEPT_TABLE_CHECK_BENCH_BINARY (several separated by ':') start on the book, are killed with
// SIGKILL as soon as they listen and start again: it prints the log the kill left, the time to
// listening, the check's line (each table's time) and the process's processor time when it
// was logged, and the first four reports sent at once right after listening with their
// settled time. The digests of the kept days are cleared before each build's starts, so that
// every check reads every day whichever build recorded them. Target: the first reports within
// five times their settled time, under 200 ms.
// KEPT_TABLE_CHECK_BENCH_BOOK=<folder> keeps the book there for the next run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "state/document_search_texts.h"
#include "state/entry_search_texts.h"
#include "support/bench_book.h"
#include "support/bench_compare.h"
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

// The book of the after-kill start: `entries` four-line entries over 2024 on the book's
// four accounts, each line with one of ten values of the dimension "Project", in batches of
// 100 from eight clients.
struct KillBook {
    BenchBook book;
    std::string project;
};

KillBook build_kill_book(Server& server, const std::string& bootstrap, int entries) {
    using nlohmann::json;
    KillBook made;
    KeepAliveClient client(server.port);
    made.book = set_up_book(client, bootstrap, {.approval_level = "light"});
    const BenchBook& book = made.book;
    const std::string base = "/v1/books/" + book.book_id;
    made.project = created_id(client.post(base + "/dimensions", book.owner, "project", R"({"name":"Project"})"), "dimension");
    std::vector<std::string> values;
    for (int v = 0; v < 10; ++v)
        values.push_back(created_id(client.post(base + "/dimensions/" + made.project + "/values", book.owner,
                                                "value-" + std::to_string(v),
                                                json{{"name", "Project " + std::to_string(v)}}.dump()),
                                    "dimension value"));
    constexpr int kPerBatch = 100;
    const int batches = (entries + kPerBatch - 1) / kPerBatch;
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&] {
            KeepAliveClient own(server.port);
            for (int batch = next++; batch < batches && failures == 0; batch = next++) {
                json items = json::array();
                for (int e = batch * kPerBatch; e < std::min(entries, (batch + 1) * kPerBatch); ++e) {
                    const std::string day = day_of_2024(e);
                    const json dimension = json::array(
                        {{{"dimension_id", made.project}, {"dimension_value_id", values[static_cast<std::size_t>(e % 10)]}}});
                    const std::string a = std::to_string(10 + e % 991) + ".25", b = std::to_string(3 + e % 97) + ".50";
                    json lines = json::array();
                    const std::pair<std::size_t, std::string> sides[] = {{0, a}, {1, b}, {3, a}, {2, b}};
                    for (int n = 0; n < 4; ++n)
                        lines.push_back({{"account_id", book.accounts[sides[n].first]},
                                         {"source_currency", "USD"},
                                         {"exchange_rate", "1"},
                                         {n < 2 ? "debit_source" : "credit_source", sides[n].second},
                                         {"dimensions", dimension}});
                    items.push_back({{"transaction_date", day},
                                     {"posting_date", day},
                                     {"source_ref", "bench:" + std::to_string(e)},
                                     {"source_type", "manual"},
                                     {"description", "Bench entry " + std::to_string(e)},
                                     {"lines", lines}});
                }
                auto created = own.post(base + "/entries:batchCreate", book.owner, "create-" + std::to_string(batch),
                                        json{{"items", items}}.dump());
                json ids = json::array();
                if (created.first == 201) {
                    const json answer = json::parse(created.second);
                    for (const json& item : answer["items"]) ids.push_back(item["id"]);
                }
                auto posted = created.first == 201 ? own.post(base + "/entries:batchPost", book.owner,
                                                              "post-" + std::to_string(batch),
                                                              json{{"entry_ids", ids}}.dump())
                                                   : created;
                if (posted.first / 100 != 2 && failures++ == 0)
                    std::fprintf(stderr, "batch %d: %d %s\n", batch, posted.first, posted.second.substr(0, 200).c_str());
            }
        });
    for (std::thread& thread : clients) thread.join();
    if (failures > 0) throw std::runtime_error("the book was not built");
    std::printf("book: %d four-line entries in %.1f s\n", entries,
                std::chrono::duration<double>(Clock::now() - started).count());
    return made;
}

// One start of `binary` after a kill on the book in `dir`: killed as soon as it listens, then
// started again and timed.
void start_after_kill(const std::string& binary, const std::string& label, const std::string& dir,
                      const std::string& bootstrap, const KillBook& made) {
    Server server;
    server.dir = dir;
    server.binary = binary;
    {
        // The digests the build before recorded would spare this one's check some days, or
        // none, as their builds match or not: every build reads every day instead.
        corvane::db::Connection conn(dir + "/data/corvane.db");
        conn.exec("DELETE FROM kept_day_digests");
    }
    if (!start_server(server, bootstrap, std::chrono::seconds(300))) throw std::runtime_error(label + " did not start");
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    std::error_code no_log;
    const double log_mib =
        static_cast<double>(std::filesystem::file_size(dir + "/data/corvane.db-wal", no_log)) / (1024.0 * 1024.0);
    const auto started = Clock::now();
    if (!start_server(server, bootstrap, std::chrono::seconds(300))) throw std::runtime_error(label + " did not start again");
    const double listening = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string base = "/v1/books/" + made.book.book_id + "/reports/";
    const std::string year = "date_from=2024-01-01&date_to=2024-12-31";
    const std::pair<const char*, std::string> reports[] = {
        {"cash flow", base + "cash-flow?" + year},
        {"cash flow by project", base + "cash-flow?" + year + "&group_by_dimension_id=" + made.project},
        {"trial balance", base + "trial-balance?as_of=2024-12-31"},
        {"income statement", base + "income-statement?" + year},
    };
    auto timed = [&](int fd, const std::string& target) {
        std::string buffer;
        const auto start = Clock::now();
        const HttpAnswer answer = round_trip(fd, request_text("GET", target, made.book.owner), buffer);
        if (answer.status != 200) throw std::runtime_error(target + ": " + answer.body.substr(0, 200));
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    double first[4] = {};
    {
        std::vector<int> fds;
        for (int r = 0; r < 4; ++r) fds.push_back(connect_to(server.port));
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r) readers.emplace_back([&, r] { first[r] = timed(fds[r], reports[r].second); });
        for (std::thread& reader : readers) reader.join();
        for (int fd : fds) close(fd);
    }
    const std::string check = wait_for_kept_table_check(server, std::chrono::seconds(300));
    const double checked = std::chrono::duration<double>(Clock::now() - started).count();
    // The processor time the process has had by then, less sensitive to a busy machine.
    double processor = 0;
    {
        const std::string stat = read_file("/proc/" + std::to_string(server.pid) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14) user = std::stod(field);
            else if (i == 15) system = std::stod(field);
        processor = (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::printf("%s: log left by the kill %.1f MiB, listening after %.2f s, check logged %.2f s after the start "
                "(%.2f s of processor time by then); load %s\n  %s\n",
                label.c_str(), no_log ? 0.0 : log_mib, listening, checked, processor, machine_load().c_str(),
                check.c_str());
    const int fd = connect_to(server.port);
    for (int r = 0; r < 4; ++r) {
        std::vector<double> settled;
        for (int i = 0; i < 3; ++i) settled.push_back(timed(fd, reports[r].second));
        std::sort(settled.begin(), settled.end());
        std::printf("  %-22s first %7.1f ms, settled %6.1f ms: %5.1fx%s\n", reports[r].first, first[r], settled[1],
                    first[r] / settled[1], first[r] > 5 * settled[1] || first[r] > 200 ? " (over 5x or 200 ms)" : "");
    }
    close(fd);
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
}

// KEPT_TABLE_CHECK_BENCH_BOOK=<folder> keeps the book there, and takes it from there when a
// run before left it: building it takes minutes.
int after_kill(int entries, int pairs, const std::string& bootstrap) {
    using nlohmann::json;
    Server server;
    const char* kept = std::getenv("KEPT_TABLE_CHECK_BENCH_BOOK");
    const std::string saved = kept && *kept ? std::string(kept) + "/bench-book.json" : std::string();
    KillBook made;
    if (!saved.empty() && std::filesystem::exists(saved)) {
        const json book = json::parse(read_file(saved));
        made.book.owner = book["owner"];
        made.book.book_id = book["book_id"];
        made.project = book["project"];
        server.dir = kept;
    } else {
        if (!saved.empty()) {
            std::filesystem::create_directories(kept);
            server.dir = kept;
        }
        if (!start_server_or_report(server, bootstrap)) return 1;
    }
    int status = 0;
    try {
        if (server.pid > 0) {
            made = build_kill_book(server, bootstrap, entries);
            kill(server.pid, SIGTERM);
            waitpid(server.pid, nullptr, 0);
            server.pid = -1;
            if (!saved.empty())
                std::ofstream(saved) << json{{"owner", made.book.owner}, {"book_id", made.book.book_id},
                                             {"project", made.project}}.dump();
        }
        std::error_code error;
        std::printf("file %.2f GB\n",
                    static_cast<double>(std::filesystem::file_size(server.dir + "/data/corvane.db", error)) / 1e9);
        // Other builds, separated by ':'.
        std::vector<std::string> others;
        if (const char* named = std::getenv("KEPT_TABLE_CHECK_BENCH_BINARY"))
            for (std::istringstream list{std::string(named)}; std::getline(list, others.emplace_back(), ':');) {
            }
        std::erase(others, std::string());
        for (int pair = 0; pair < pairs; ++pair) {
            start_after_kill(server.binary, "this build", server.dir, bootstrap, made);
            for (const std::string& other : others)
                start_after_kill(other, "other build " + other, server.dir, bootstrap, made);
        }
    } catch (const std::exception& e) {
        std::printf("benchmark failed: %s\n", e.what());
        status = 1;
    }
    if (saved.empty()) stop_server(server);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "after-kill")
        return after_kill(argc > 2 ? std::atoi(argv[2]) : 50000, argc > 3 ? std::atoi(argv[3]) : 3,
                          "kept-table-check-bench-token");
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
