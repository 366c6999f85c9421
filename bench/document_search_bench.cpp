// A search of the invoice list over a million invoices, answered from the kept search
// texts. The invoices are written straight into the served file (without an entry, so
// that completing one reads nothing beyond its row), their texts then kept as the
// invoice writers keep them; then GET /v1/books/{book_id}/invoices?search=... for a term
// held by one invoice, by 111 and by none. Reference: the first page of the same list
// without a search, in the same run. Target: every search under 1 s.
// Run: build/document_search_bench [invoices]   (or DOCUMENT_SEARCH_BENCH_INVOICES; default 1000000)
#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_document_list.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/sales_invoices/invoice_service.h"
#include "state/app_state.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kBootstrap = "document-search-bench-token";

// Invoices with a stored receivables account, which their kept texts need.
void seed_invoices(const bench::Server& server, const bench::BenchBook& book, const std::string& customer,
                   int count) {
    {
        db::Connection conn(server.dir + "/data/corvane.db");
        conn.exec("PRAGMA busy_timeout = 5000");
        conn.prepare(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at,
                                  updated_at)
            VALUES ('bench-ar', ?1, '9100', 'Bench receivables', 'asset', 'debit', 'current_asset', 'active', 't', 't'))")
            .bind_all(book.book_id)
            .run();
    }
    bench::seed_rows(server, R"(
        INSERT INTO invoices (id, book_id, customer_id, journal_entry_id, ar_account_id, invoice_number, issue_date,
            due_date, currency, amount_total, amount_due, status, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, NULL, ?4, ?5, '2024-02-02', '2024-03-04', 'USD', ?6, ?6, 'issued', 'Seeded invoice',
                ?7, ?7))",
                     count, [&](db::Statement& insert, int i) {
                         insert.bind_all(crypto::uuid_v4(), book.book_id, customer, std::string("bench-ar"),
                                         "SEED-" + std::to_string(i), std::to_string(i % 997) + ".00",
                                         bench::seeded_created_at(i));
                     });
}

void keep_texts(const bench::Server& server, const bench::BenchBook& book) {
    const auto started = Clock::now();
    db::Connection conn(server.dir + "/data/corvane.db");
    conn.exec(kConnectionInitSql);
    conn.exec("PRAGMA cache_size = -262144");
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    const std::size_t kept = keep_missing_document_search_texts(conn, invoice_document_kind(), book.book_id);
    tx.commit();
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("%zu invoice search texts kept in %.1f s\n", kept,
                std::chrono::duration<double>(Clock::now() - started).count());
}

}  // namespace

int main(int argc, char** argv) {
    const char* sized = std::getenv("DOCUMENT_SEARCH_BENCH_INVOICES");
    const int count = bench::arg_or(argc, argv, 1, sized ? std::atoi(sized) : 1000000);
    return bench::run_against_binary("document search", kBootstrap, [&](bench::Server& server) {
        int fd = bench::connect_to(server.port);
        const bench::BenchBook book = bench::create_bench_book(fd, kBootstrap);
        std::string customer;
        {
            bench::KeepAliveClient client(server.port);
            customer = bench::create_counterparty(client, book, "customers", "Search Customer");
        }
        seed_invoices(server, book, customer, count);
        keep_texts(server, book);
        // The service may have closed the connection while it stood idle.
        close(fd);
        fd = bench::connect_to(server.port);
        const std::string base = "/v1/books/" + book.book_id + "/invoices";
        std::printf("%d invoices; target: every search under 1 s (load average %s)\n", count,
                    bench::load_averages().c_str());
        bench::measure_list_page(fd, book.owner, "reference: first page, no search", base, 20);
        // "seed-424242" is one number of a million; "seed-4242" is held by 111 of them.
        bench::measure_list_page(fd, book.owner, "search, one match", base + "?search=SEED-424242", 5);
        bench::measure_list_page(fd, book.owner, "search, 111 matches", base + "?search=SEED-4242", 5);
        bench::measure_list_page(fd, book.owner, "search, no match", base + "?search=no-such-text", 5);
        std::printf("(load average %s)\n", bench::load_averages().c_str());
        close(fd);
        return 0;
    });
}
