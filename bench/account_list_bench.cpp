// The account list of a book holding 10,000 accounts, over HTTP on one keep-alive
// connection: the first page, a search, and a sort on another field, each repeated.
// Run: build/account_list_bench [accounts]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace corvane::bench;

// Paired by index with kBalances, so a type and its balance side must be added or moved together:
// index 4 is "expense" with "debit".
constexpr const char* kTypes[] = {"asset", "liability", "equity", "revenue", "expense"};
constexpr const char* kBalances[] = {"debit", "credit", "credit", "credit", "debit"};

// Writes the accounts straight into the server's database file in one transaction, so the server
// sees none of them until the commit and the fill does not pay for a commit per row.
void fill_accounts(const std::string& db_path, const std::string& book_id, int count) {
    corvane::db::Connection conn(db_path);
    // The running server has the same file open, so a held lock is waited for up to 5 seconds
    // instead of failing at once.
    conn.exec("PRAGMA busy_timeout = 5000");
    corvane::db::Transaction tx(conn);
    auto insert = conn.prepare(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at,
                              updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'operating', ?7, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'))");
    // The remainders by 5, 7 and 11 vary type, name ending and status separately. For i = 14 the
    // code is 100014, the type expense, the name "Account 14 Travel" and the status active.
    for (int i = 0; i < count; ++i) {
        const int kind = i % 5;
        insert.bind_all(corvane::crypto::uuid_v4(), book_id, std::to_string(100000 + i),
                        "Account " + std::to_string(i) + (i % 7 == 0 ? " Travel" : " General"), kTypes[kind],
                        kBalances[kind], std::string(i % 11 == 0 ? "inactive" : "active"));
        insert.run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert.reset();
    }
    tx.commit();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = arg_or(argc, argv, 1, 10000);
    const std::string bootstrap = "account-list-bench-token";
    return run_against_binary("account list", bootstrap, [&](Server& server) {
        const int fd = connect_to(server.port);
        const BenchBook book = create_bench_book(fd, bootstrap);
        const std::string& token = book.owner;
        const std::string& book_id = book.book_id;

        auto start = Clock::now();
        fill_accounts(server.dir + "/data/corvane.db", book_id, count);
        std::printf("%d accounts inserted in %.1f s\n", count,
                    std::chrono::duration<double>(Clock::now() - start).count());

        const std::string base = "/v1/books/" + book_id + "/accounts";
        measure_list_page(fd, token, "first page, limit 50", base + "?limit=50", 50);
        // The fill gives the Travel ending to one account in seven, 1,429 of 10,000, so far more
        // names carry the word than one page holds.
        measure_list_page(fd, token, "search \"travel\", limit 50", base + "?limit=50&search=travel", 50);
        measure_list_page(fd, token, "sort_by name desc, limit 50", base + "?limit=50&sort_by=name&sort_dir=desc", 50);
        measure_list_page(fd, token, "banking view, limit 50", base + "?limit=50&view=banking", 20);
        close(fd);
        return 0;
    });
}
