// The entry list of a book holding 250,000 entries of two lines each (seeded with raw
// SQLite, then their search texts kept as the entry writer keeps them), over HTTP on one
// keep-alive connection: the first page and a deep cursor page, without and with `search`,
// and a sort on another field.
// Run: build/entry_list_bench [entries]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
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

// Entry i is created at second i; every seventh one is about travel; every 1000th line
// carries a dimension link.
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
        const std::string date = std::string(created).substr(0, 10);
        entry.bind_all(id, book_id, number, date, "manual:" + std::to_string(i),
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

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 250000;
    const std::string bootstrap = "entry-list-bench-token";
    Server server;
    if (!start_server_or_report(server, bootstrap)) return 1;
    int status = 0;
    int fd = connect_to(server.port);
    try {
        const BenchBook book = create_bench_book(fd, bootstrap);
        const std::string& token = book.owner;
        const std::string& book_id = book.book_id;

        const std::string db_path = server.dir + "/data/corvane.db";
        auto start = Clock::now();
        fill_entries(db_path, book_id, count);
        std::printf("%d entries (%d lines) inserted in %.1f s\n", count, 2 * count,
                    std::chrono::duration<double>(Clock::now() - start).count());
        // The rows were written around the entry writer, which keeps each entry's search text.
        start = Clock::now();
        keep_search_texts(db_path, book_id);
        std::printf("their search texts kept in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
        // The seeding outlasts the server's idle keep-alive time.
        close(fd);
        fd = connect_to(server.port);

        const std::string base = "/v1/books/" + book_id + "/entries";
        const json first = call_json(fd, "GET", base, token);
        const json travel = call_json(fd, "GET", base + "?search=travel", token);
        // A cursor as the chain would carry it: the first page's snapshot and total.
        auto cursor_after = [&](const json& first_page, const std::string& id) {
            return corvane::encode_cursor_token(
                {2, first_page["page"]["snapshot"].get<std::string>(), "", id,
                 first_page["page"]["total_count"].get<std::uint64_t>()});
        };
        const int deep = count * 4 / 5;
        const std::string deep_cursor = cursor_after(first, entry_at(db_path, book_id, deep, "%"));
        const std::string deep_travel_cursor = cursor_after(travel, entry_at(db_path, book_id, deep / 7, "Travel%"));

        measure_list_page(fd, token, "first page", base, 50);
        measure_list_page(fd, token, "first page, status=posted", base + "?status=posted", 50);
        measure_list_page(fd, token, "deep cursor page (80%)", base + "?cursor=" + deep_cursor, 50);
        measure_list_page(fd, token, "deep cursor page (80%), desc", base + "?sort_dir=desc&cursor=" + deep_cursor, 50);
        measure_list_page(fd, token, "first page, search=travel", base + "?search=travel", 5);
        measure_list_page(fd, token, "deep cursor page, search=travel", base + "?search=travel&cursor=" + deep_travel_cursor,
                5);
        measure_list_page(fd, token, "first page, search=north%20region (lines)", base + "?search=north%20region", 5);
        measure_list_page(fd, token, "first page, search with no match", base + "?search=no-such-text", 5);
        measure_list_page(fd, token, "first page, sort_by=document_number", base + "?sort_by=document_number", 5);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    if (fd >= 0) close(fd);
    stop_server(server);
    return status;
}
