// Refund creation over HTTP against raw SQLite, in both modes.
// Balance: POST /v1/books/{book_id}/customer-refunds drawing the customer's deposits (one
// large receipt, made first);
// document: the same route with one returned service line carrying 8 % output tax. Each
// on keep-alive loopback connections against the real binary, each request with its own
// Idempotency-Key. Raw: the rows one such request commits (bench_raw_document's rows with
// the entry's lines, and the refund row), one transaction each, on one connection with
// the service's pragmas. Three alternating rounds per mode; prints the best rate of each
// and their ratio. List: 100,000 balance refunds written straight into the served file,
// dated after every other refund, then the first and a following page of
// GET /v1/books/{book_id}/customer-refunds (default sort, newest refund date first) and a
// first page of 20.
// Run: build/refund_bench [refunds per round, 1000] [connections, 8] [listed refunds, 100000]
#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_compare.h"
#include "support/bench_http.h"
#include "support/bench_load.h"
#include "support/bench_main.h"
#include "support/bench_raw_document.h"
#include "support/bench_seed.h"
#include "support/bench_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"

namespace refund_bench {

using corvane::bench::created_id;
using nlohmann::json;
using Client = corvane::bench::KeepAliveClient;

// Two refund modes are timed twice over, as JSON bodies posted to the running server and as row
// inserts on a separate raw connection, before the refund list is read at volume. The raw book and
// the served book are prepared once; after that the ids in RefundBook feed the body builders, the
// rate rounds and the seeding. Both modes write to the same two databases, so ids, numbers and
// idempotency keys carry a mode prefix. Seeding comes last, which keeps its rows out of the tables
// while the rates are being taken.
constexpr const char* kBootstrap = "refund-bench-token";

// The ids that the request bodies need, filled once by set_up_refunds and only read afterwards.
struct RefundBook {
    corvane::bench::BenchBook book;
    // Sent as customer_id in both kinds of body and written to the seeded rows, so the list and
    // the rates concern one customer.
    std::string customer;
    // Used by document_refund alone; a balance refund carries no lines and so no tax.
    std::string tax_code;
};

// Gives a refund_amount and no lines. The amount cycles with n through 40 values, 10.25 to 49.25:
// n = 0 gives 10.25, n = 41 gives 11.25. Bodies therefore repeat within a round, and only the
// idempotency key tells two such requests apart.
json balance_refund(const RefundBook& book, int n) {
    return json{{"customer_id", book.customer},
                {"refund_date", "2024-02-02"},
                {"currency", "USD"},
                {"refund_amount", std::to_string(10 + n % 40) + ".25"}};
}

// Gives one taxed line and no refund_amount. The line runs from 40.00 to 79.00; at n = 0 it is
// 40.00, on which 8 % tax is 3.20 and the total 43.20, the same figures the raw side writes for
// this mode.
json document_refund(const RefundBook& book, int n) {
    return json{{"customer_id", book.customer},
                {"refund_date", "2024-02-02"},
                {"currency", "USD"},
                {"lines", json::array({{{"description", "Returned service"},
                                        {"amount_total", std::to_string(40 + n % 40) + ".00"},
                                        {"tax_code_id", book.tax_code}}})}};
}

// Order matters here: the tax code and the customer must exist before a body can name them, and
// the deposit must be posted before the warm-up sends its first balance refund.
RefundBook set_up_refunds(int port) {
    Client client(port);
    RefundBook book{corvane::bench::set_up_book(client, kBootstrap), "", ""};
    // The two ids start empty because creating them needs the book that this line sets up.
    book.tax_code = corvane::bench::create_tax_code(
        client, book.book,
        {{"code", "2200"}, {"name", "Sales Tax"}, {"type", "liability"}, {"normal_balance", "credit"},
         {"report_category", "tax_payable"}},
        {{"code", "ST8"}, {"name", "Sales tax 8"}, {"rate", "0.08"}, {"direction", "sales"}});
    // With the defaults a round of 1,000 balance refunds takes 29,750.00 from the deposit (25
    // cycles of 1,190.00), so three rounds use 89,250.00 of the 100,000,000.00. Much larger
    // request counts or amounts have to stay within that sum. The receipt's id is dropped because
    // refunds name the customer, not the receipt.
    book.customer = corvane::bench::create_counterparty(client, book.book, "customers", "Kestrel");
    // Balance refunds pay back only what the customer holds: one large deposit covers every round.
    corvane::bench::created_id(
        client.post(corvane::bench::book_base(book.book) + "/receipts", book.book.owner, "deposit",
                    json{{"customer_id", book.customer},
                         {"receipt_date", "2024-02-01"},
                         {"currency", "USD"},
                         {"amount_total", "100000000.00"},
                         {"deposit_account", "1000"}}
                        .dump()),
        "deposit receipt");
    // Odd i sends a balance refund and even i a document refund, so both paths have run before
    // either is timed.
    corvane::bench::warm_up(client, book.book, "/customer-refunds", 50,
                            [&](int i) { return i % 2 ? balance_refund(book, i) : document_refund(book, i); });
    return book;
}

// Serialises the whole round's bodies before handing them to post_rate, so building JSON is not
// mixed with sending. Returns the rate post_rate reports for them.
double http_rate(int port, const RefundBook& book, bool document, int round, int requests, int connections) {
    std::vector<std::string> bodies;
    for (int i = 0; i < requests; ++i) {
        // Numbers run on from round to round: round 2 with 1,000 requests starts at n = 2000.
        const int n = round * requests + i;
        bodies.push_back((document ? document_refund(book, n) : balance_refund(book, n)).dump());
    }
    // The key prefix holds mode and round, for example "b-2-" or "d-0-". All rounds post to one
    // book, so a prefix shared by two rounds could turn later requests into replays of earlier
    // ones.
    return corvane::bench::post_rate(port, "/v1/books/" + book.book.book_id + "/customer-refunds", book.book.owner,
                                     std::string(document ? "d-" : "b-") + std::to_string(round) + "-", bodies,
                                     connections);
}

// Lays down the rows that raw_rate refers to by fixed id: 'cash', 'dep', 'rev' and 'tax' in its
// entry lines, 'cu' in its refund insert. An id changed here must change there too. It is called
// once, before the first raw round.
void set_up_raw_book(corvane::db::Connection& conn) {
    corvane::bench::insert_raw_book(conn);
    // Both document sequences start at 0, one for the refund and one for its journal entry.
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('cash', 'b', '1000', 'Operating Cash', 'asset', 'debit', 'cash', 't', 't'),
               ('dep', 'b', '2105', 'Customer Deposits', 'liability', 'credit', 'current_liability', 't', 't'),
               ('rev', 'b', '4000', 'Revenue', 'revenue', 'credit', 'revenue', 't', 't'),
               ('tax', 'b', '2200', 'Sales Tax', 'liability', 'credit', 'tax_payable', 't', 't');
        INSERT INTO customers (id, book_id, code, name, status, created_at, updated_at)
        VALUES ('cu', 'b', 'CUS-0001', 'Kestrel', 'active', 't', 't');
        INSERT INTO document_sequences (id, book_id, doc_type, prefix, current_no, updated_at)
        VALUES ('s1', 'b', 'customer_refund', 'CRF', 0, 't'), ('s2', 'b', 'journal_entry', 'JVN', 0, 't');)");
}

// Works in three steps: choose the shape for the mode, build the rows with their JSON up front,
// then let raw_document_rate write them while the callback adds the refund row.
double raw_rate(corvane::db::Connection& conn, bool document, int round, int requests) {
    const std::string now = "2024-02-02T10:00:00.000Z";
    // The entry lines of each shape balance: 40.00 plus 3.20 against 43.20 for a document refund,
    // 25.25 against 25.25 for a balance refund. The "d-" and "b-" ids and the CRF-D and CRF-B
    // numbers keep the two modes apart in the one raw database.
    const corvane::bench::RawDocumentShape shape =
        document ? corvane::bench::RawDocumentShape{"customer_refund",
                                                   "customer-refunds",
                                                   "d-",
                                                   "CRF-D",
                                                   "Returned service",
                                                   "rev",
                                                   1,
                                                   {{"rev", "40.00", "0.00"},
                                                    {"tax", "3.20", "0.00"},
                                                    {"cash", "0.00", "43.20"}}}
                 : corvane::bench::RawDocumentShape{"customer_refund",
                                                   "customer-refunds",
                                                   "b-",
                                                   "CRF-B",
                                                   "Customer refund",
                                                   "dep",
                                                   0,
                                                   {{"dep", "25.25", "0.00"}, {"cash", "0.00", "25.25"}}};
    // A refund resource of the size the route stores and audits.
    const auto rows =
        corvane::bench::raw_document_rows(shape, round, requests, [&](const corvane::bench::RawDocumentRow& row) {
            // Stays an empty array for a balance refund, so the key is present in both modes.
            json lines = json::array();
            if (document)
                lines.push_back({{"account_id", "rev"},
                                 {"amount_total", "40.00"},
                                 {"description", "Returned service"},
                                 {"dimensions", nullptr},
                                 {"quantity", nullptr},
                                 {"unit_price", nullptr},
                                 {"tax_code_id", "st8"},
                                 {"tax_claimable_ratio", "1"},
                                 {"tax_treatment", "exclusive"}});
            // The json(...) wrappers on refund_account_id are needed: a bare nullptr beside "dep"
            // would make the conditional a const char*, and a null one cannot be turned into a
            // JSON string. In document mode the account is null here and named by the line
            // instead.
            return json{{"id", row.document},
                        {"book_id", "b"},
                        {"customer_id", "cu"},
                        {"customer_code", "CUS-0001"},
                        {"customer_name", "Kestrel"},
                        {"journal_entry_id", row.entry},
                        {"funding_account_id", "cash"},
                        {"refund_account_id", document ? json(nullptr) : json("dep")},
                        {"refund_mode", document ? "document" : "balance"},
                        {"customer_refund_number", row.number},
                        {"refund_date", "2024-02-02"},
                        {"currency", "USD"},
                        {"amount_total", "40.00"},
                        {"status", "posted"},
                        {"description", nullptr},
                        {"created_at", now},
                        {"updated_at", now},
                        {"subtotal_amount", "40.00"},
                        {"tax_amount", document ? "3.20" : "0.00"},
                        {"gross_amount_total", document ? "43.20" : "40.00"},
                        {"attachment_ids", json::array()},
                        {"lines", lines}}
                .dump();
        });
    // Prepared once per round and reused for each refund, so SQL parsing is not repeated per row.
    // Parameter ?6 fills both created_at and updated_at.
    auto refund = conn.prepare(R"(
        INSERT INTO customer_refunds (id, book_id, customer_id, journal_entry_id, funding_account_id,
            refund_account_id, refund_mode, customer_refund_number, refund_date, currency, amount_total, status,
            description, created_at, updated_at)
        VALUES (?1, 'b', 'cu', ?2, 'cash', ?3, ?4, ?5, '2024-02-02', 'USD', '40.00', 'posted', NULL, ?6, ?6))");
    // The callback holds the statement by reference, which is sound because it is only used during
    // this call.
    return corvane::bench::raw_document_rate(conn, shape, now, rows, [&](const corvane::bench::RawDocumentRow& row) {
        // Both branches of the account are spelled as optional strings so that the conditional has
        // one type; the empty one stands for no refund account in document mode.
        refund
            .bind_all(row.document, row.entry,
                      document ? std::optional<std::string>() : std::optional<std::string>("dep"),
                      document ? "document" : "balance", row.number, now)
            .run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next refund depends on this.
        refund.reset();
    });
}

// Balance refunds written straight into the served file, dated after every refund written
// over HTTP so the default order (newest refund date first) pages through them.
void fill_refunds(const std::string& db_path, const RefundBook& book, int count) {
    // The seeded rows have no journal entry and no accounts; they exist to give the list its
    // length, not to post anything.
    corvane::bench::seed_documents(db_path, R"(
        INSERT INTO customer_refunds (id, book_id, customer_id, journal_entry_id, funding_account_id,
            refund_account_id, refund_mode, customer_refund_number, refund_date, currency, amount_total, status,
            description, created_at, updated_at)
        VALUES (?1, ?2, ?3, NULL, NULL, NULL, 'balance', ?4, ?5, 'USD', ?6, 'posted', 'Seeded refund', ?7, ?7))",
                                   count, 25,
                                   [&](corvane::db::Statement& insert, const corvane::bench::SeededDocument& seeded) {
                                       // Values follow ?1 to ?7 in order, the last serving both
                                       // timestamps. Amounts cycle from 1.00 to 997.00: n = 996
                                       // gives 997.00 and n = 997 is back at 1.00. This callback
                                       // only binds; unlike the one in raw_rate it neither runs
                                       // nor resets the statement.
                                       insert.bind_all(corvane::crypto::uuid_v4(), book.book.book_id, book.customer,
                                                       "SEED-" + std::to_string(seeded.n), seeded.date,
                                                       std::to_string(1 + seeded.n % 997) + ".00", seeded.created_at);
                                   });
}

// The first and a following page of the customer refund list in its default order, and a
// first page of 20, over the seeded refunds.
void measure_refund_list(const corvane::bench::Server& server, const RefundBook& book, int listed) {
    // Seeding has to finish before the first page is requested, or the pages would be read from a
    // shorter list.
    fill_refunds(server.dir + "/data/corvane.db", book, listed);
    const int fd = corvane::bench::connect_to(server.port);
    corvane::bench::measure_list_pages(fd, book.book.owner, "customer refund list (default sort refund_date desc)",
                                       "/v1/books/" + book.book.book_id + "/customer-refunds", 30);
    // The descriptor is a plain int with no destructor, so it is closed by the function that
    // opened it.
    close(fd);
}

}  // namespace refund_bench

int main(int argc, char** argv) {
    // Arguments are positional: setting the number of listed refunds means giving the first two as
    // well.
    const int requests = corvane::bench::arg_or(argc, argv, 1, 1000);
    const int connections = corvane::bench::arg_or(argc, argv, 2, 8);
    const int listed = corvane::bench::arg_or(argc, argv, 3, 100000);
    constexpr int kRounds = 3;
    return corvane::bench::run_against_binary("refund", refund_bench::kBootstrap, [&](corvane::bench::Server& server) {
        // One raw connection serves both modes and all rounds, and is owned here so that it
        // outlives the callbacks that borrow it.
        const std::unique_ptr<corvane::db::Connection> raw_db =
            corvane::bench::open_raw_database(server, refund_bench::kBootstrap);
        refund_bench::set_up_raw_book(*raw_db);
        const refund_bench::RefundBook book = refund_bench::set_up_refunds(server.port);
        // Balance runs first, so document rounds on both sides start with the balance rounds' rows
        // already stored.
        for (const bool document : {false, true}) {
            // Both callbacks get the same mode and request count, so the ratio compares like with
            // like.
            const corvane::bench::RateComparison rates = corvane::bench::best_rates(
                kRounds,
                [&](int round) {
                    return refund_bench::http_rate(server.port, book, document, round, requests, connections);
                },
                [&](int round) { return refund_bench::raw_rate(*raw_db, document, round, requests); });
            const std::string http_label = std::string(document ? "document" : "balance") +
                                           " refunds through POST /v1/books/{book_id}/customer-refunds, " +
                                           std::to_string(connections) + " connections";
            corvane::bench::report_rates(rates, http_label.c_str(),
                                         "raw SQLite, the rows of one refund in one transaction each", "refunds",
                                         kRounds, requests);
        }
        // Placed after the rates because the seeded refunds, 100,000 by default, go into the same
        // table the timed requests insert into.
        refund_bench::measure_refund_list(server, book, listed);
        // The result is 0 whatever the rates are; this benchmark reports figures and sets no
        // threshold.
        return 0;
    });
}
