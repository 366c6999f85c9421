// Invoices over HTTP against raw SQLite, and the read of one invoice under wrk.
// Write: POST /v1/books/{book_id}/invoices with a three-line invoice (one line taxed, one
// selling the stock item NUT, one plain) on keep-alive loopback connections against the
// real binary, each request with its own Idempotency-Key. Raw: the rows one such request
// commits (bench_raw_document's rows: the entry with its seven lines and the cost-of-goods
// pair; and the stock movement, the stock record update and the invoice row), one
// transaction each, on one connection with the service's pragmas. Three alternating rounds; prints
// the best rate of each and their ratio. Read: GET one invoice under wrk, 8 connections;
// prints requests per second and p99 latency. List: 100,000 invoices written straight into
// the served file, then the first and a following page of 100 of GET
// /v1/books/{book_id}/invoices (default sort), with DOCUMENT_LIST_BENCH_BASELINE beside
// another build (bench/support/bench_document_list.h).
// Run: build/invoice_bench [invoices per round, 1000] [connections, 8] [wrk seconds, 10] [listed, 100000]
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"

namespace {

using namespace corvane;
using corvane::bench::created_id;
using nlohmann::json;
using Client = bench::KeepAliveClient;

constexpr const char* kBootstrap = "invoice-bench-token";

// What an invoice body has to refer to: the book with its owner token, and the customer and tax
// code that set_up_invoices creates in it.
struct InvoiceBook {
    bench::BenchBook book;
    std::string customer;
    std::string tax_code;
};

json three_line_invoice(const InvoiceBook& book, int n) {
    return bench::three_line_document("customer_id", book.customer, "NUT", "12.50", book.tax_code, n);
}

// The order matters: the customer, tax code and stock item must exist before the warm-up, because
// its invoices already name all three. The two empty strings are filled in on the way.
InvoiceBook set_up_invoices(int port) {
    Client client(port);
    InvoiceBook book{bench::set_up_book(client, kBootstrap), "", ""};
    book.tax_code = bench::create_tax_code(client, book.book,
                                           {{"code", "2200"}, {"name", "Sales Tax Payable"}, {"type", "liability"},
                                            {"normal_balance", "credit"}, {"report_category", "current_liability"}},
                                           {{"code", "VAT8"}, {"name", "VAT 8"}, {"rate", "0.08"}, {"direction", "sales"}});
    book.customer = bench::create_counterparty(client, book.book, "customers", "Acme");
    // The quantity and cost match the 'nut' row of set_up_raw_book, 1000000 units at 2.00, so both
    // sides start from the same stock.
    bench::create_stock_item(client, book.book, "NUT", "Hex Nut", 1000000, "2.00");
    bench::warm_up(client, book.book, "/invoices", 50, [&](int i) { return three_line_invoice(book, i); });
    return book;
}

// All bodies are serialised before post_rate is called, which keeps that work out of the measured
// rate. With 1000 requests, item 5 of round 2 is invoice number 2005, and the round in the key
// prefix keeps the keys of different rounds apart.
double http_rate(int port, const InvoiceBook& book, int round, int requests, int connections) {
    std::vector<std::string> bodies;
    for (int i = 0; i < requests; ++i) bodies.push_back(three_line_invoice(book, round * requests + i).dump());
    return bench::post_rate(port, "/v1/books/" + book.book.book_id + "/invoices", book.book.owner,
                            "i-" + std::to_string(round) + "-", bodies, connections);
}

// Gives the raw book its accounts, stock, customer and number sequences under short fixed ids.
// raw_rate writes those ids literally, so it depends on this having run once on the same
// connection's database.
void set_up_raw_book(db::Connection& conn) {
    bench::insert_raw_book(conn);
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('ar', 'b', '1100', 'Accounts Receivable', 'asset', 'debit', 'current_asset', 't', 't'),
               ('rev', 'b', '4000', 'Revenue', 'revenue', 'credit', 'revenue', 't', 't'),
               ('tax', 'b', '2200', 'Sales Tax Payable', 'liability', 'credit', 'current_liability', 't', 't'),
               ('inv', 'b', '1200', 'Inventory', 'asset', 'debit', 'inventory', 't', 't'),
               ('cogs', 'b', '5001', 'Cost Of Goods Sold', 'expense', 'debit', 'cogs', 't', 't');
        INSERT INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost,
                                     on_hand_value, created_at, updated_at)
        VALUES ('nut', 'b', 'NUT', 'Hex Nut', 'unit', '1000000.0000', '2.0000', '2000000.00', 't', 't');
        INSERT INTO customers (id, book_id, code, name, status, created_at, updated_at)
        VALUES ('cu', 'b', 'CUS-0001', 'Acme', 'active', 't', 't');
        INSERT INTO document_sequences (id, book_id, doc_type, prefix, current_no, updated_at)
        VALUES ('s1', 'b', 'invoice', 'INV', 0, 't'), ('s2', 'b', 'journal_entry', 'JVN', 0, 't');)");
}

// Prepares the rows of a whole round first and hands them to raw_document_rate afterwards, so
// making ids and JSON is not part of the timed call.
double raw_rate(db::Connection& conn, int round, int requests) {
    const std::string now = "2024-02-02T10:00:00.000Z";
    // The seven lines balance at 145.15 a side. Debits are 139.15 + 6.00; credits are 37.50 +
    // 80.00 + 15.25 of revenue, 6.00 of inventory and 6.40 of tax. The tax is 8% of the 80.00
    // line, and 139.15 is the 132.75 of revenue plus that tax. Change one figure and the others,
    // including those in the JSON and SQL below, must follow.
    const bench::RawDocumentShape shape{"invoice", "invoices", "i-", "INV-", "Hex Nut", "rev", 3,
                                      {{"ar", "139.15", "0.00"},
                                       {"rev", "0.00", "37.50"},
                                       {"rev", "0.00", "80.00"},
                                       {"rev", "0.00", "15.25"},
                                       {"cogs", "6.00", "0.00"},
                                       {"inv", "0.00", "6.00"},
                                       {"tax", "0.00", "6.40"}}};
    // An invoice resource of the size the route stores and audits.
    const auto rows = bench::raw_document_rows(shape, round, requests, [&](const bench::RawDocumentRow& row) {
        // Three identical lines will do, since this text is only stored and never read back here;
        // its length is what counts.
        json lines = json::array();
        for (int l = 0; l < 3; ++l)
            lines.push_back({{"account_id", "rev"}, {"amount_total", "80.00"}, {"description", "Setup fee"},
                             {"dimensions", json::array()}, {"quantity", nullptr}, {"unit_price", nullptr}});
        return json{{"id", row.document}, {"book_id", "b"}, {"customer_id", "cu"}, {"customer_code", "CUS-0001"},
                    {"customer_name", "Acme"}, {"journal_entry_id", row.entry}, {"ar_account_id", "ar"},
                    {"invoice_number", row.number}, {"issue_date", "2024-02-02"}, {"due_date", "2024-03-04"},
                    {"currency", "USD"}, {"amount_total", "132.75"}, {"amount_due", "139.15"},
                    {"status", "issued"}, {"description", nullptr}, {"created_at", now}, {"updated_at", now},
                    {"subtotal_amount", "132.75"}, {"tax_amount", "6.40"}, {"gross_amount_total", "139.15"},
                    {"gross_amount_due", "139.15"}, {"attachment_ids", json::array()}, {"lines", lines}}
            .dump();
    });
    // Three units at 2.0000 make the -6.00, the same cost that the cogs and inv lines of the entry
    // carry.
    auto movement = conn.prepare(R"(
        INSERT INTO inventory_adjustments (id, book_id, inventory_item_id, journal_entry_id, adjustment_date,
            posting_date, movement_type, quantity_delta, unit_cost, amount_total, reason, created_at, updated_at, status)
        VALUES (?1, 'b', 'nut', ?2, '2024-02-02', '2024-02-02', 'issue', '-3.0000', '2.0000', '-6.00', ?3, ?4, ?4,
                'posted'))");
    auto stock = conn.prepare(R"(
        UPDATE inventory_items SET quantity_on_hand = ?1, on_hand_value = ?2, updated_at = ?3
        WHERE book_id = 'b' AND id = 'nut')");
    // The invoice keeps the net 132.75 as its total and the gross 139.15 as the amount due, as in
    // the JSON above. Parameter ?4 fills both time stamps.
    auto invoice = conn.prepare(R"(
        INSERT INTO invoices (id, book_id, customer_id, journal_entry_id, ar_account_id, invoice_number, issue_date,
            due_date, currency, amount_total, amount_due, status, description, created_at, updated_at)
        VALUES (?1, 'b', 'cu', ?2, 'ar', ?3, '2024-02-02', '2024-03-04', 'USD', '132.75', '139.15', 'issued', NULL,
                ?4, ?4))");
    // Static so that the stock carries on falling from one round to the next, as the row in the
    // database does. After a first round of 1000 invoices it stands at 997000, and the next round
    // begins by writing 996997. It counts for the whole process, so it fits only one raw database
    // per run.
    static int on_hand = 1000000;
    // The callback adds the rows particular to an invoice: movement, stock record and the invoice
    // itself. It neither opens nor commits a transaction, leaving that to raw_document_rate.
    return bench::raw_document_rate(conn, shape, now, rows, [&](const bench::RawDocumentRow& row) {
        movement.bind_all(row.movement, row.entry, "Invoice " + row.number + " inventory issue", now).run();
        movement.reset();
        // Lowered before binding, so the stored quantity already reflects this invoice: the first
        // one writes 999997.0000 and a value of 1999994.00.
        on_hand -= 3;
        stock.bind_all(std::to_string(on_hand) + ".0000", std::to_string(on_hand * 2) + ".00", now).run();
        stock.reset();
        invoice.bind_all(row.document, row.entry, row.number, now).run();
        invoice.reset();
    });
}

// Creates a fresh invoice through the API and points wrk at its URL. The key "read-me" cannot
// clash with the "i-" keys of the write rounds. The result decides the exit status of the program.
bool read_under_wrk(int port, const InvoiceBook& book, int seconds) {
    Client client(port);
    const std::string id =
        created_id(client.post("/v1/books/" + book.book.book_id + "/invoices", book.book.owner, "read-me",
                               three_line_invoice(book, 7).dump()),
                   "invoice to read");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/v1/books/" + book.book.book_id + "/invoices/" + id;
    return bench::report_get_under_wrk(url, book.book.owner, seconds, "GET one invoice");
}

// Invoices without an entry, so the page's completion reads nothing for them.
void list_seeded_invoices(const bench::Server& server, const InvoiceBook& book, int count) {
    // One value, ?5, serves as both total and amount due, and ?6 as both time stamps. The
    // service's own write path is bypassed, so these invoices get no lines either.
    bench::seed_rows(server, R"(
        INSERT INTO invoices (id, book_id, customer_id, journal_entry_id, ar_account_id, invoice_number, issue_date,
            due_date, currency, amount_total, amount_due, status, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, NULL, NULL, ?4, '2024-02-02', '2024-03-04', 'USD', ?5, ?5, 'issued', 'Seeded invoice',
                ?6, ?6))",
                     count, [&](db::Statement& insert, int i) {
                         // The row number makes each invoice number distinct, while the amounts
                         // repeat every 997 rows: row 1000 is SEED-1000 for 3.00.
                         insert.bind_all(crypto::uuid_v4(), book.book.book_id, book.customer, "SEED-" + std::to_string(i),
                                         std::to_string(i % 997) + ".00", bench::seeded_created_at(i));
                     });
    bench::measure_document_list(server, kBootstrap, book.book.owner, "invoice list at " + std::to_string(count),
                                 "/v1/books/" + book.book.book_id + "/invoices");
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = bench::arg_or(argc, argv, 1, 1000);
    const int connections = bench::arg_or(argc, argv, 2, 8);
    const int wrk_seconds = bench::arg_or(argc, argv, 3, 10);
    const int listed = bench::arg_or(argc, argv, 4, 100000);
    // Fixed in the code, unlike the four sizes above, which can be given on the command line.
    constexpr int kRounds = 3;
    return bench::run_against_binary("invoice", kBootstrap, [&](bench::Server& server) {
        // The raw connection is opened once and kept for all rounds, since raw_rate carries its
        // stock count from round to round and needs to find the same rows again.
        const std::unique_ptr<db::Connection> raw_db = bench::open_raw_database(server, kBootstrap);
        set_up_raw_book(*raw_db);
        const InvoiceBook book = set_up_invoices(server.port);
        // Both callbacks receive the round number, which http_rate and raw_rate need to keep their
        // rows and keys distinct between rounds.
        const bench::RateComparison rates = bench::best_rates(
            kRounds, [&](int round) { return http_rate(server.port, book, round, requests, connections); },
            [&](int round) { return raw_rate(*raw_db, round, requests); });
        // Held in a named string because report_rates is given a bare pointer into it, which has
        // to stay valid during the call.
        const std::string http_label = "three-line invoices through POST /v1/books/{book_id}/invoices, " +
                                       std::to_string(connections) + " connections";
        bench::report_rates(rates, http_label.c_str(), "raw SQLite, the rows of one invoice in one transaction each",
                            "invoices", kRounds, requests);
        // Read before the list is seeded, so the GET runs without the additional 100,000 invoices.
        // The outcome is kept rather than returned at once, so the list is still measured when the
        // read fails.
        const bool read = read_under_wrk(server.port, book, wrk_seconds);
        list_seeded_invoices(server, book, listed);
        // Only the wrk read can turn the result into a failure here; slow rates are printed but do
        // not change the exit status.
        return read ? 0 : 1;
    });
}
