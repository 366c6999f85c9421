// Bills over HTTP against raw SQLite, and the read of one bill under wrk.
// Write: POST /v1/books/{book_id}/bills with a three-line bill (one line taxed with
// claimable input tax, one receiving the stock item BOLT, one plain) on keep-alive loopback
// connections against the real binary, each request with its own Idempotency-Key. Raw:
// the rows one such request commits (bench_raw_document's rows with the entry's five
// lines; and the stock movement, the stock record update and the bill row), one
// transaction each, on one connection with the service's pragmas. Three alternating rounds; prints the best rate of each and their
// ratio. Read: GET one bill under wrk, 8 connections; prints requests per second and p99
// latency. List: 100,000 bills and 100,000 purchase receipts written straight into the
// served file, then the first and a following page of 100 of each list (default sort),
// with DOCUMENT_LIST_BENCH_BASELINE beside another build (bench/support/bench_document_list.h).
// Run: build/bill_bench [bills per round, 1000] [connections, 8] [wrk seconds, 10] [listed, 100000]
#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_compare.h"
#include "support/bench_document_list.h"
#include "support/bench_http.h"
#include "support/bench_load.h"
#include "support/bench_main.h"
#include "support/bench_raw_document.h"
#include "support/bench_server.h"
#include "support/bench_wrk.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"

namespace bill_bench {

using corvane::bench::created_id;
using nlohmann::json;
using Client = corvane::bench::KeepAliveClient;

// The same token goes to the server start, the book set-up, the raw database and the list
// measurement, so they all have to take it from here.
constexpr const char* kBootstrap = "bill-bench-token";

// What the HTTP side needs to post a bill: the book with its owner token, and the ids that every
// bill body refers to. It is filled once by set_up_bills and only read afterwards.
struct BillBook {
    corvane::bench::BenchBook book;
    std::string vendor;
    std::string tax_code;
};

// The warm-up, the timed rounds and the bill read back under wrk all take their body from here, so
// they post the same shape and differ only by n. BOLT has to match the stock item that
// set_up_bills creates, and the 3.50 price is the one raw_rate writes as 3.5000.
json three_line_bill(const BillBook& book, int n) {
    return corvane::bench::three_line_document("vendor_id", book.vendor, "BOLT", "3.50", book.tax_code, n);
}

BillBook set_up_bills(int port) {
    Client client(port);
    // The vendor and the tax code start empty and are filled by the calls below. three_line_bill
    // reads both, so no bill can be built before they are set.
    BillBook book{corvane::bench::set_up_book(client, kBootstrap), "", ""};
    // The 0.08 rate has a counterpart in raw_rate, where the tax line is a literal: 80.00 * 0.08 =
    // 6.40. A change of rate here has to be carried over there by hand, along with the totals that
    // include it.
    book.tax_code = corvane::bench::create_tax_code(
        client, book.book,
        {{"code", "1400"}, {"name", "Input VAT"}, {"type", "asset"}, {"normal_balance", "debit"},
         {"report_category", "tax_receivable"}},
        {{"code", "VIN8"}, {"name", "Input VAT 8"}, {"rate", "0.08"}, {"direction", "purchase"}});
    book.vendor = corvane::bench::create_counterparty(client, book.book, "vendors", "Bolt Supply");
    corvane::bench::create_stock_item(client, book.book, "BOLT", "Bolt");
    // Comes last because these 50 bills already need the vendor, the tax code and the stock item.
    // They are posted before the first timed round, so the cost of first requests stays out of the
    // rates.
    corvane::bench::warm_up(client, book.book, "/bills", 50, [&](int i) { return three_line_bill(book, i); });
    return book;
}

// Returns the rate of one round of posts. The bodies are serialized in full before post_rate is
// called, so building the JSON does not count against the service.
double http_rate(int port, const BillBook& book, int round, int requests, int connections) {
    std::vector<std::string> bodies;
    // Numbers run on from round to round: with 1000 requests, round 0 uses 0 to 999 and round 2
    // uses 2000 to 2999.
    for (int i = 0; i < requests; ++i) bodies.push_back(three_line_bill(book, round * requests + i).dump());
    // The round is part of the idempotency key prefix. Without it a later round would repeat the
    // keys of an earlier one, and the service could answer from the stored result instead of
    // writing a bill.
    return corvane::bench::post_rate(port, "/v1/books/" + book.book.book_id + "/bills", book.book.owner,
                                     "b-" + std::to_string(round) + "-", bodies, connections);
}

// Fills the raw database with the rows that raw_rate refers to by literal id: book b, the accounts
// ap, exp, tax and inv, the item bolt and the vendor ve. Renaming an id here means changing the
// statements and the entry lines there as well. It runs once, before the rounds, as a second run
// would insert the same ids again.
void set_up_raw_book(corvane::db::Connection& conn) {
    corvane::bench::insert_raw_book(conn);
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('ap', 'b', '2000', 'Accounts Payable', 'liability', 'credit', 'current_liability', 't', 't'),
               ('exp', 'b', '5000', 'Operating Expense', 'expense', 'debit', 'expense', 't', 't'),
               ('tax', 'b', '1400', 'Input VAT', 'asset', 'debit', 'tax_receivable', 't', 't'),
               ('inv', 'b', '1200', 'Inventory', 'asset', 'debit', 'inventory', 't', 't');
        INSERT INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost,
                                     on_hand_value, created_at, updated_at)
        VALUES ('bolt', 'b', 'BOLT', 'Bolt', 'unit', '0.0000', '0.0000', '0.00', 't', 't');
        INSERT INTO vendors (id, book_id, code, name, status, created_at, updated_at)
        VALUES ('ve', 'b', 'VEN-0001', 'Bolt Supply', 'active', 't', 't');
        INSERT INTO document_sequences (id, book_id, doc_type, prefix, current_no, updated_at)
        VALUES ('s1', 'b', 'bill', 'BILL', 0, 't'), ('s2', 'b', 'journal_entry', 'JVN', 0, 't');)");
}

// Returns the rate of one round of raw bills. The rows and their JSON are prepared first and the
// statements compiled once, so raw_document_rate is left with binding and writing.
double raw_rate(corvane::db::Connection& conn, int round, int requests) {
    const std::string now = "2024-02-02T10:00:00.000Z";
    // The five entry lines balance: 10.50 of stock, 80.00 and 10.25 of expense and 6.40 of tax are
    // debited, 107.15 in all, against the same amount credited to ap. The 3 before them is the
    // number of bill lines, not of entry lines.
    const corvane::bench::RawDocumentShape shape{"bill", "bills", "b-", "BILL-", "Setup fee", "exp", 3,
                                               {{"ap", "0.00", "107.15"},
                                                {"inv", "10.50", "0.00"},
                                                {"exp", "80.00", "0.00"},
                                                {"exp", "10.25", "0.00"},
                                                {"tax", "6.40", "0.00"}}};
    // A bill resource of the size the route stores and audits.
    const auto rows = corvane::bench::raw_document_rows(shape, round, requests, [&](const corvane::bench::RawDocumentRow& row) {
        json lines = json::array();
        // The three lines are copies of one another, so their amounts do not add up to the bill's
        // amount_total. This text matters for its size, not for its figures.
        for (int l = 0; l < 3; ++l)
            lines.push_back({{"account_id", "exp"}, {"amount_total", "80.00"}, {"description", "Setup fee"},
                             {"dimensions", json::array()}, {"quantity", nullptr}, {"unit_price", nullptr}});
        // The net total is 10.50 + 80.00 + 10.25 = 100.75, and the 6.40 of tax brings the gross to
        // 107.15, the amount credited to ap in the entry.
        return json{{"id", row.document}, {"book_id", "b"}, {"vendor_id", "ve"}, {"vendor_code", "VEN-0001"},
                    {"vendor_name", "Bolt Supply"}, {"journal_entry_id", row.entry}, {"ap_account_id", "ap"},
                    {"purchase_receipt_ids", json::array()}, {"bill_number", row.number},
                    {"issue_date", "2024-02-02"}, {"due_date", "2024-03-04"}, {"currency", "USD"},
                    {"amount_total", "100.75"}, {"amount_due", "107.15"}, {"status", "open"},
                    {"description", nullptr}, {"created_at", now}, {"updated_at", now},
                    {"subtotal_amount", "100.75"}, {"tax_amount", "6.40"}, {"gross_amount_total", "107.15"},
                    {"gross_amount_due", "107.15"}, {"attachment_ids", json::array()}, {"lines", lines}}
            .dump();
    });
    // Three units at 3.5000 make the 10.50 that the entry debits to inv. ?4 is bound once and
    // fills both created_at and updated_at.
    auto movement = conn.prepare(R"(
        INSERT INTO inventory_adjustments (id, book_id, inventory_item_id, journal_entry_id, adjustment_date,
            posting_date, movement_type, quantity_delta, unit_cost, amount_total, reason, created_at, updated_at, status)
        VALUES (?1, 'b', 'bolt', ?2, '2024-02-02', '2024-02-02', 'receive', '3.0000', '3.5000', '10.50', ?3, ?4, ?4,
                'posted'))");
    // The unit cost can stay a literal because each movement receives at the same 3.5000.
    auto stock = conn.prepare(R"(
        UPDATE inventory_items SET quantity_on_hand = ?1, on_hand_value = ?2, unit_cost = '3.5000', updated_at = ?3
        WHERE book_id = 'b' AND id = 'bolt')");
    auto bill = conn.prepare(R"(
        INSERT INTO bills (id, book_id, vendor_id, journal_entry_id, ap_account_id, purchase_receipt_ids_json,
            bill_number, issue_date, due_date, currency, amount_total, amount_due, status, description, created_at,
            updated_at)
        VALUES (?1, 'b', 've', ?2, 'ap', '[]', ?3, '2024-02-02', '2024-03-04', 'USD', '100.75', '107.15', 'open', NULL,
                ?4, ?4))");
    // Static because the raw database lives through all the rounds: the quantity on the bolt row
    // has to go on from the last round. With 1000 requests, round 0 ends at 3000 and the first
    // bill of round 1 writes 3003.0000.
    static int on_hand = 0;
    return corvane::bench::raw_document_rate(conn, shape, now, rows, [&](const corvane::bench::RawDocumentRow& row) {
        movement.bind_all(row.movement, row.entry, "Bill " + row.number + " inventory receipt", now).run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // of the three is reset before the next row uses it.
        movement.reset();
        on_hand += 3;
        stock.bind_all(std::to_string(on_hand) + ".0000", std::to_string(on_hand * 7 / 2) + ".00", now).run();
        stock.reset();
        bill.bind_all(row.document, row.entry, row.number, now).run();
        bill.reset();
    });
}

// Posts one more bill and reads that same one over and over, so the figures are for a single hot
// document. The result becomes the exit code of the benchmark.
bool read_under_wrk(int port, const BillBook& book, int seconds) {
    Client client(port);
    // The key read-me cannot collide with the keys of the timed rounds, which start with b-.
    const std::string id = created_id(client.post("/v1/books/" + book.book.book_id + "/bills", book.book.owner,
                                                  "read-me", three_line_bill(book, 7).dump()),
                                      "bill to read");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/v1/books/" + book.book.book_id + "/bills/" + id;
    return corvane::bench::report_get_under_wrk(url, book.book.owner, seconds, "GET one bill");
}

// Bills and purchase receipts without an entry, so the page's completion reads nothing for them.
void list_seeded_documents(const corvane::bench::Server& server, const BillBook& book, int count) {
    // The rows go straight into the served file, since posting this many bills would take far
    // longer than the measurement. They carry the vendor created over HTTP, so they belong to a
    // real vendor of the book.
    corvane::bench::seed_rows(server, R"(
        INSERT INTO bills (id, book_id, vendor_id, journal_entry_id, ap_account_id, purchase_receipt_ids_json,
            bill_number, issue_date, due_date, currency, amount_total, amount_due, status, description, created_at,
            updated_at)
        VALUES (?1, ?2, ?3, NULL, NULL, '[]', ?4, '2024-02-02', '2024-03-04', 'USD', ?5, ?5, 'open', 'Seeded bill',
                ?6, ?6))",
                              count, [&](corvane::db::Statement& insert, int i) {
                                  // Amounts cycle through 0.00 to 996.00, so row 1000 gets 3.00,
                                  // and the single bound value serves as both amount_total and
                                  // amount_due.
                                  insert.bind_all(corvane::crypto::uuid_v4(), book.book.book_id, book.vendor,
                                                  "SEED-" + std::to_string(i), std::to_string(i % 997) + ".00",
                                                  corvane::bench::seeded_created_at(i));
                              });
    // Measured before the receipts are seeded, so the bill list is timed without them in the file.
    corvane::bench::measure_document_list(server, kBootstrap, book.book.owner, "bill list at " + std::to_string(count),
                                          "/v1/books/" + book.book.book_id + "/bills");
    corvane::bench::seed_rows(server, R"(
        INSERT INTO purchase_receipts (id, book_id, vendor_id, journal_entry_id, accrual_account_id, linked_bill_id,
            purchase_receipt_number, receipt_date, currency, exchange_rate, amount_total, status, description,
            created_at, updated_at)
        VALUES (?1, ?2, ?3, NULL, NULL, NULL, ?4, '2024-02-02', 'USD', '1', ?5, 'received', 'Seeded receipt', ?6, ?6))",
                              count, [&](corvane::db::Statement& insert, int i) {
                                  // The numbers repeat those of the seeded bills, which is no
                                  // clash because receipts are kept in a table of their own.
                                  insert.bind_all(corvane::crypto::uuid_v4(), book.book.book_id, book.vendor,
                                                  "SEED-" + std::to_string(i), std::to_string(i % 997) + ".00",
                                                  corvane::bench::seeded_created_at(i));
                              });
    corvane::bench::measure_document_list(server, kBootstrap, book.book.owner,
                                          "purchase receipt list at " + std::to_string(count),
                                          "/v1/books/" + book.book.book_id + "/purchase-receipts");
}

}  // namespace bill_bench

int main(int argc, char** argv) {
    // The arguments are positional: to set the wrk seconds, the bills per round and the
    // connections have to be given too.
    const int requests = corvane::bench::arg_or(argc, argv, 1, 1000);
    const int connections = corvane::bench::arg_or(argc, argv, 2, 8);
    const int wrk_seconds = corvane::bench::arg_or(argc, argv, 3, 10);
    const int listed = corvane::bench::arg_or(argc, argv, 4, 100000);
    constexpr int kRounds = 3;
    return corvane::bench::run_against_binary("bill", bill_bench::kBootstrap, [&](corvane::bench::Server& server) {
        const std::unique_ptr<corvane::db::Connection> raw_db =
            corvane::bench::open_raw_database(server, bill_bench::kBootstrap);
        bill_bench::set_up_raw_book(*raw_db);
        const bill_bench::BillBook book = bill_bench::set_up_bills(server.port);
        // Both sides get the same round number and request count, so each raw round writes as many
        // bills as the HTTP round it is compared with. By default that is 3000 timed bills a side.
        const corvane::bench::RateComparison rates = corvane::bench::best_rates(
            kRounds, [&](int round) { return bill_bench::http_rate(server.port, book, round, requests, connections); },
            [&](int round) { return bill_bench::raw_rate(*raw_db, round, requests); });
        const std::string http_label =
            "three-line bills through POST /v1/books/{book_id}/bills, " + std::to_string(connections) + " connections";
        corvane::bench::report_rates(rates, http_label.c_str(),
                                     "raw SQLite, the rows of one bill in one transaction each", "bills", kRounds,
                                     requests);
        const bool read = bill_bench::read_under_wrk(server.port, book, wrk_seconds);
        // Runs last because it adds count rows to both tables. Seeded earlier, they would make the
        // timed posts and the single read work against a much larger file.
        bill_bench::list_seeded_documents(server, book, listed);
        // Only the wrk read decides between 0 and 1 here; the rates are printed and not checked
        // against a target.
        return read ? 0 : 1;
    });
}
