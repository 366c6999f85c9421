// Expenses and sales receipts over HTTP against raw SQLite, and a page of the expense list
// at a million expenses.
// Write: POST /v1/books/{book_id}/expenses and /sales-receipts with two lines (one taxed,
// one moving the stock item G) on keep-alive loopback connections against the real
// binary, each request with its own Idempotency-Key. Raw: the rows one such request
// commits (two sequence bumps, the entry and its lines, the stock movement and the stock
// record update, the document row, two stored source lines, the audit row, the idempotency
// row), one transaction each, on one connection with the service's pragmas. Three
// alternating rounds; prints the best rate of each and their ratio.
// List: a million expenses written straight into the served file, then the first and a
// following page of GET /v1/books/{book_id}/expenses (default sort) and a first page
// sorted by number; then searches of the whole list (the list rule over every completed
// document, answered from the kept search texts), after the texts of the written expenses
// are kept as the service keeps them.
// Run: build/cash_document_bench [documents per round, 1000] [connections, 8] [listed expenses, 1000000]
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_load.h"
#include "support/bench_raw_document.h"
#include "support/bench_seed.h"
#include "support/bench_server.h"

#include <unistd.h>

#include <algorithm>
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
#include "routes/native_v1/sales_receipts_expenses/expense_records.h"
#include "routes/native_v1/sales_receipts_expenses/expense_service.h"

namespace {

using namespace corvane;
using corvane::bench::created_id;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Client = bench::KeepAliveClient;

// The server start, the raw database and set_up_book are handed this same token, so it must stay
// one constant; the requests built in this file go out under the owner's token instead.
constexpr const char* kBootstrap = "cash-document-bench-token";

// What set_up_cash_book leaves behind for the request builders: the book with its owner's token,
// and the ids they put into bodies. Once filled it is passed by const reference and not changed,
// so the rounds share one instance.
struct CashBook {
    bench::BenchBook book;
    std::string customer, vendor, sales_tax, purchase_tax;
};

// The amount of the taxed line repeats every 40 documents and the quantity every 3. For n = 45 the
// body asks for 25.00 of toner and 1 unit of G; for n = 1000, 20.00 and 2 units. The second line
// names its item and a total, with no unit price and no tax code.
json expense_body(const CashBook& book, int n) {
    return json{{"vendor_id", book.vendor},
                {"expense_date", "2024-02-02"},
                {"currency", "USD"},
                {"lines", json::array({{{"description", "Toner"}, {"amount_total", std::to_string(20 + n % 40) + ".00"},
                                        {"tax_code_id", book.purchase_tax}},
                                       {{"item_id", "G"}, {"quantity", 1 + n % 3}, {"amount_total", "9.00"}}})}};
}

// Differs from the expense in that the stock line gives a unit price and leaves the total to the
// service. For n = 1 the receipt sells a service at 31.00 and 2 units at 15.00, which is 30.00 of
// goods.
json sales_receipt_body(const CashBook& book, int n) {
    return json{{"customer_id", book.customer},
                {"sale_date", "2024-02-02"},
                {"currency", "USD"},
                {"lines", json::array({{{"description", "Service"}, {"amount_total", std::to_string(30 + n % 40) + ".00"},
                                        {"tax_code_id", book.sales_tax}},
                                       {{"item_id", "G"}, {"quantity", 1 + n % 3}, {"unit_price", "15.00"}}})}};
}

// Posts one account and returns its id. The body must hold a string under code, read here without
// a check, because the idempotency key is made from it: code 2200 is sent under account-2200. Two
// accounts of one book therefore need different codes.
std::string account(Client& client, const CashBook& book, const json& body) {
    return created_id(client.post("/v1/books/" + book.book.book_id + "/accounts", book.book.owner,
                                  "account-" + body["code"].get<std::string>(), body.dump()),
                      "account");
}

// Builds the served book over one keep-alive connection, in order of dependence: tax accounts
// before the tax codes that name them, then the parties and the stocked item, and last the warm-up
// documents, which use all of these. A step that fails throws and leaves the book half made, which
// ends the run.
CashBook set_up_cash_book(int port) {
    Client client(port);
    // The four ids start empty and are filled below; expense_body and sales_receipt_body give
    // usable requests only after that.
    CashBook book{bench::set_up_book(client, kBootstrap), "", "", "", ""};
    const std::string base = "/v1/books/" + book.book.book_id;
    const std::string payable = account(client, book, {{"code", "2200"}, {"name", "Sales Tax"}, {"type", "liability"},
                                                       {"normal_balance", "credit"}, {"report_category", "tax_payable"}});
    const std::string receivable = account(client, book, {{"code", "1400"}, {"name", "Input Tax"}, {"type", "asset"},
                                                          {"normal_balance", "debit"}, {"report_category", "tax_receivable"}});
    book.sales_tax = created_id(client.post(base + "/tax-codes", book.book.owner, "st",
                                            json{{"code", "ST"}, {"name", "ST 8"}, {"rate", "0.08"}, {"direction", "sales"},
                                                 {"tax_payable_account_id", payable}}.dump()),
                                "sales tax");
    book.purchase_tax = created_id(client.post(base + "/tax-codes", book.book.owner, "pt",
                                               json{{"code", "PT"}, {"name", "PT 5"}, {"rate", "0.05"},
                                                    {"direction", "purchase"}, {"tax_receivable_account_id", receivable}}
                                                   .dump()),
                                   "purchase tax");
    book.customer = created_id(client.post(base + "/customers", book.book.owner, "customer", R"({"name":"Kiosk"})"),
                               "customer");
    book.vendor = created_id(client.post(base + "/vendors", book.book.owner, "vendor", R"({"name":"Wholesale"})"),
                             "vendor");
    created_id(client.post(base + "/items", book.book.owner, "item", R"({"item_type":"inventory","code":"G","name":"Gadget"})"),
               "item");
    // Each sales receipt takes 1 to 3 units, so a default run of 3 rounds of 1000 takes at most
    // 9000, besides the warm-up, and the stock cannot run out. The receipt is dated before the
    // documents that draw on it. Its answer is tested for 200 here and not passed to created_id,
    // since no id is needed from it.
    const auto received = client.post(base + "/items/G:receive", book.book.owner, "stock",
                                      R"({"quantity":1000000,"unit_cost":"4.00","adjustment_date":"2024-01-15"})");
    if (received.first != 200) throw std::runtime_error("stock receipt failed: " + received.second);
    // Sixty untimed documents, 30 of each kind, so that first-use costs do not fall into round 0.
    // Their keys begin with warm-, apart from those of the timed rounds. The expenses stay in the
    // book and are found by the later search for toner.
    for (int i = 0; i < 30; ++i) {
        created_id(client.post(base + "/expenses", book.book.owner, "warm-e-" + std::to_string(i),
                               expense_body(book, i).dump()),
                   "warm-up expense");
        created_id(client.post(base + "/sales-receipts", book.book.owner, "warm-s-" + std::to_string(i),
                               sales_receipt_body(book, i).dump()),
                   "warm-up sales receipt");
    }
    return book;
}

// What one kind's raw transaction writes.
struct RawKind {
    // Also the stored collection name handed to the raw document shape; the URL segment of the
    // HTTP side is kept separately in main, where it reads sales-receipts with a hyphen.
    const char* collection;  // "expenses"
    const char* doc_type;    // numbering and audit
    const char* number_prefix;
    const char* row_sql;     // ?1 id, ?2 entry, ?3 number, ?4 now
    // Parallel lists: entry line l takes its account, debit and credit from index l of each.
    // raw_rate loops over accounts alone, so the other two must be at least as long, and accounts
    // must not be empty because its first element also serves as the account of the source lines.
    std::vector<const char*> accounts, debits, credits;
    const char* movement_type;
    const char* quantity;
};

// The entry balances: debits of 40.00, 9.00 and 2.00 against 51.00 from cash. The 2.00 is 5
// percent of the 40.00 line, the rate of the purchase tax code on the HTTP side, while 49.00 in
// the document row is the amount before tax. Change one figure and the others must follow.
const RawKind kRawExpense{
    "expenses", "expense", "EXP-",
    R"(INSERT INTO expenses (id, book_id, vendor_id, journal_entry_id, funding_account_id, expense_number, expense_date,
           currency, amount_total, status, description, created_at, updated_at)
       VALUES (?1, 'b', 've', ?2, 'cash', ?3, '2024-02-02', 'USD', '49.00', 'posted', NULL, ?4, ?4))",
    {"opex", "inv", "itax", "cash"}, {"40.00", "9.00", "2.00", "0.00"}, {"0.00", "0.00", "0.00", "51.00"},
    "receive", "2.0000"};

// Two entries' worth of lines in one: cash 62.40 against revenue of 30.00 twice and tax of 2.40,
// which is 8 percent of one 30.00 line; and cost of goods 8.00 against inventory 8.00, for 2 units
// at 4.00. Both sides sum to 70.40.
const RawKind kRawSalesReceipt{
    "sales_receipts", "sales_receipt", "SALE-",
    R"(INSERT INTO sales_receipts (id, book_id, customer_id, journal_entry_id, cash_account_id, sales_receipt_number,
           sale_date, currency, amount_total, status, description, created_at, updated_at)
       VALUES (?1, 'b', 'cu', ?2, 'cash', ?3, '2024-02-02', 'USD', '60.00', 'posted', NULL, ?4, ?4))",
    {"cash", "rev", "rev", "cogs", "inv", "stax"}, {"62.40", "0.00", "0.00", "8.00", "0.00", "0.00"},
    {"0.00", "30.00", "30.00", "0.00", "8.00", "2.40"}, "issue", "-2.0000"};

// The fixed ids here are the ones the raw statements name: the account ids in kRawExpense and
// kRawSalesReceipt, item g, customer cu and vendor ve. Stock starts at 1000000 units worth
// 4000000.00, the figure raw_rate counts down from. Each numbering used by the raw documents has
// its sequence row, starting at 0.
void set_up_raw_book(db::Connection& conn) {
    bench::insert_raw_book(conn);
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('cash', 'b', '1000', 'Operating Cash', 'asset', 'debit', 'cash', 't', 't'),
               ('rev', 'b', '4000', 'Revenue', 'revenue', 'credit', 'revenue', 't', 't'),
               ('stax', 'b', '2200', 'Sales Tax', 'liability', 'credit', 'tax_payable', 't', 't'),
               ('itax', 'b', '1400', 'Input Tax', 'asset', 'debit', 'tax_receivable', 't', 't'),
               ('opex', 'b', '5000', 'Operating Expense', 'expense', 'debit', 'expense', 't', 't'),
               ('inv', 'b', '1200', 'Inventory', 'asset', 'debit', 'inventory', 't', 't'),
               ('cogs', 'b', '5001', 'Cost Of Goods Sold', 'expense', 'debit', 'cogs', 't', 't');
        INSERT INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost,
                                     on_hand_value, created_at, updated_at)
        VALUES ('g', 'b', 'G', 'Gadget', 'unit', '1000000.0000', '4.0000', '4000000.00', 't', 't');
        INSERT INTO customers (id, book_id, code, name, status, created_at, updated_at)
        VALUES ('cu', 'b', 'CUS-0001', 'Kiosk', 'active', 't', 't');
        INSERT INTO vendors (id, book_id, code, name, status, created_at, updated_at)
        VALUES ('ve', 'b', 'VEN-0001', 'Wholesale', 'active', 't', 't');
        INSERT INTO document_sequences (id, book_id, doc_type, prefix, current_no, updated_at)
        VALUES ('s1', 'b', 'expense', 'EXP', 0, 't'), ('s2', 'b', 'sales_receipt', 'SALE', 0, 't'),
               ('s3', 'b', 'journal_entry', 'JVN', 0, 't');)");
}

// Measures one round of raw writes for a kind. The rows and their JSON are prepared first and
// handed over ready, so that raw_document_rate is left with the database work. The round number
// goes into the rows so that rounds on the same database can be told apart.
double raw_rate(db::Connection& conn, const RawKind& kind, int round, int requests) {
    const std::string now = "2024-02-02T10:00:00.000Z";
    // The lines are left empty here and filled from the kind's parallel lists just below, before
    // the shape is used.
    bench::RawDocumentShape shape{kind.doc_type, kind.collection, std::string(kind.doc_type) + "-", kind.number_prefix, "Toner",
                                kind.accounts[0], 2, {}};
    for (size_t l = 0; l < kind.accounts.size(); ++l)
        shape.lines.push_back({kind.accounts[l], kind.debits[l], kind.credits[l]});
    // A document resource of the size the route stores and audits.
    const auto rows = bench::raw_document_rows(shape, round, requests, [&](const bench::RawDocumentRow& row) {
        // The resource text is the same for both kinds apart from its ids, since it stands in for
        // size and not for content.
        json lines = json::array();
        for (int l = 0; l < 2; ++l)
            lines.push_back({{"account_id", kind.accounts[0]}, {"amount_total", "40.00"}, {"description", "Toner"},
                             {"dimensions", json::array()}, {"quantity", nullptr}, {"unit_price", nullptr}});
        return json{{"id", row.document}, {"book_id", "b"}, {"journal_entry_id", row.entry}, {"currency", "USD"},
                    {"amount_total", "49.00"}, {"status", "posted"}, {"description", nullptr}, {"created_at", now},
                    {"updated_at", now}, {"subtotal_amount", "49.00"}, {"tax_amount", "2.00"},
                    {"gross_amount_total", "51.00"}, {"attachment_ids", json::array()}, {"lines", lines}}
            .dump();
    });
    // The three statements are prepared once per round and reused for each document, so parsing
    // SQL is not counted against every row.
    auto movement = conn.prepare(R"(
        INSERT INTO inventory_adjustments (id, book_id, inventory_item_id, journal_entry_id, adjustment_date,
            posting_date, movement_type, quantity_delta, unit_cost, amount_total, reason, created_at, updated_at, status)
        VALUES (?1, 'b', 'g', ?2, '2024-02-02', '2024-02-02', ?3, ?4, '4.0000', '8.00', 'inventory', ?5, ?5, 'posted'))");
    auto stock = conn.prepare(R"(
        UPDATE inventory_items SET quantity_on_hand = ?1, on_hand_value = ?2, updated_at = ?3
        WHERE book_id = 'b' AND id = 'g')");
    // Both kinds' row_sql number their parameters alike, which lets a single bind_all below serve
    // either table; the fourth fills both timestamps.
    auto document = conn.prepare(kind.row_sql);
    // Starts over on each call, matching the seeded stock. The update writes absolute figures and
    // reads nothing back: after 1000 documents the row holds 998000.0000 units worth 3992000.00.
    int on_hand = 1000000;
    // The callback adds the rows that the shared shape does not describe: the stock movement, the
    // stock record and the document itself.
    return bench::raw_document_rate(conn, shape, now, rows, [&](const bench::RawDocumentRow& row) {
        movement.bind_all(row.movement, row.entry, kind.movement_type, kind.quantity, now).run();
        // SQLite refuses new bindings on a statement that was stepped and not reset, so each one
        // is reset before the next document comes.
        movement.reset();
        on_hand -= 2;
        stock.bind_all(std::to_string(on_hand) + ".0000", std::to_string(on_hand * 4) + ".00", now).run();
        stock.reset();
        document.bind_all(row.document, row.entry, row.number, now).run();
        document.reset();
    });
}

// Runs one round over HTTP. The key prefix holds the collection and the round, as in expenses-1-,
// because a key used again would be answered as a repeat and would write nothing.
double http_rate(int port, const CashBook& book, const char* collection, json (*body)(const CashBook&, int),
                 int round, int requests, int connections) {
    std::vector<std::string> bodies;
    // Numbering goes on across rounds: with 1000 requests, round 1 starts at n = 1000. The texts
    // are built before post_rate is called, so making the JSON does not lower the rate.
    for (int i = 0; i < requests; ++i) bodies.push_back(body(book, round * requests + i).dump());
    return bench::post_rate(port, "/v1/books/" + book.book.book_id + "/" + collection, book.book.owner,
                            std::string(collection) + "-" + std::to_string(round) + "-", bodies, connections);
}

// Expenses written straight into the served file, in one transaction; they carry no entry,
// which leaves the page's completion reading nothing for them.
void fill_expenses(const bench::Server& server, const CashBook& book, int count) {
    // Opens the service's own database file while the service runs, which spares a million
    // requests.
    bench::seed_documents(server.dir + "/data/corvane.db", R"(
        INSERT INTO expenses (id, book_id, vendor_id, journal_entry_id, funding_account_id, expense_number,
            expense_date, currency, amount_total, status, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, NULL, NULL, ?4, ?5, 'USD', ?6, 'posted', 'Seeded expense', ?7, ?7))",
                          count, 10, [&](db::Statement& insert, const bench::SeededDocument& seeded) {
                              // Amounts cycle through 0.00 to 996.00, so neighbouring rows differ:
                              // seeded number 4242 becomes SEED-4242 with 254.00. One timestamp
                              // fills both created_at and updated_at.
                              insert.bind_all(crypto::uuid_v4(), book.book.book_id, book.vendor,
                                              "SEED-" + std::to_string(seeded.n), seeded.date,
                                              std::to_string(seeded.n % 997) + ".00", seeded.created_at);
                          });
}

// The search texts of the expenses written straight into the file, kept as the service
// keeps those of the expenses it writes.
void keep_seeded_search_texts(const bench::Server& server, const CashBook& book) {
    const auto started = Clock::now();
    db::Connection conn(server.dir + "/data/corvane.db");
    // Brings this second connection to the settings the service uses on its own.
    conn.exec(kConnectionInitSql);
    // A negative cache_size counts KiB, so this allows 256 MiB of pages for the one large
    // transaction.
    conn.exec("PRAGMA cache_size = -262144");
    // An exception in this block is reported and not passed on, so the searches are still
    // measured. The transaction is declared inside, so it has ended by the time the message is
    // printed.
    try {
        // Immediate takes the write lock at the start. A deferred transaction would begin by
        // reading and could fail later, on its first write, if the service had written in between.
        db::Transaction tx(conn, db::Transaction::Mode::Immediate);
        const std::size_t kept =
            keep_missing_cash_document_search_texts(conn, kExpenseTable, expense_document_kind(), book.book.book_id);
        tx.commit();
        std::printf("%zu expense search texts kept in %.1f s\n", kept,
                    std::chrono::duration<double>(Clock::now() - started).count());
    } catch (const std::exception& e) {
        std::printf("this build keeps no search texts (%s)\n", e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // atoi turns text that is not a number into 0, and none of the three values is checked, so
    // pass positive whole numbers.
    const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 8;
    // The search label of 111 matches counts on the default million: 4242 itself, 42420 to 42429
    // and 424200 to 424299 make 1 + 10 + 100. Another count changes the matches but not the label.
    const int listed = argc > 3 ? std::atoi(argv[3]) : 1000000;
    constexpr int kRounds = 3;
    corvane::bench::Server server;
    if (!corvane::bench::start_server_or_report(server, kBootstrap)) return 1;
    // Set to 1 by the catch block, which then falls through to stop_server, so a failed run also
    // stops the service it started.
    int status = 0;
    try {
        // Owned inside the try block, so the raw connection is closed before the server is
        // stopped, on success and on failure.
        const std::unique_ptr<db::Connection> raw_db = corvane::bench::open_raw_database(server, kBootstrap);
        set_up_raw_book(*raw_db);
        const CashBook book = set_up_cash_book(server.port);
        // Pairs the HTTP body builder with its raw counterpart. The reference points at a constant
        // of static lifetime, so it outlives the temporary list in the loop.
        struct Kind {
            const char* collection;
            json (*body)(const CashBook&, int);
            const RawKind& raw;
        };
        for (const Kind& kind : {Kind{"expenses", &expense_body, kRawExpense},
                                 Kind{"sales-receipts", &sales_receipt_body, kRawSalesReceipt}}) {
            // Keeping the best round drops those slowed by other work on the machine, and taking
            // HTTP and raw in turn keeps a lasting slowdown from hitting just one side.
            double http = 0, raw = 0;
            for (int round = 0; round < kRounds; ++round) {
                http = std::max(http, http_rate(server.port, book, kind.collection, kind.body, round, requests,
                                                connections));
                raw = std::max(raw, raw_rate(*raw_db, kind.raw, round, requests));
            }
            // At 600/s over HTTP and 1000/s raw the ratio is 0.60 and the target is met. The
            // target is only printed; missing it does not change the exit status.
            std::printf("%s, one taxed and one stock line, %d connections: %.0f/s; raw SQLite %.0f/s; "
                        "http / raw %.2f (target at least 0.50)\n",
                        kind.collection, connections, http, raw, http / raw);
        }

        // Comes after the write rounds, so that their rates are not taken on a table already
        // holding the listed expenses.
        fill_expenses(server, book, listed);
        int fd = bench::connect_to(server.port);
        const std::string base = "/v1/books/" + book.book.book_id + "/expenses";
        bench::measure_list_pages(fd, book.book.owner, "expense list (default sort expense_date)", base, 30);
        // Must precede the searches, which are answered from these texts; the plain pages above do
        // not wait for it.
        keep_seeded_search_texts(server, book);
        // The service may have closed the connection while it stood idle.
        close(fd);
        fd = bench::connect_to(server.port);
        // 111 seeded numbers hold "seed-4242"; every expense written over HTTP holds "toner".
        bench::measure_list_page(fd, book.book.owner, "search, 111 matches", base + "?search=SEED-4242", 3);
        // By default 3030 expenses match: 3 rounds of 1000 and the 30 from the warm-up. The seeded
        // ones say Seeded expense instead.
        bench::measure_list_page(fd, book.book.owner, "search, written expenses", base + "?search=toner", 3);
        bench::measure_list_page(fd, book.book.owner, "search, no match", base + "?search=no-such-text", 3);
        close(fd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cash document bench failed: %s\n", e.what());
        status = 1;
    }
    corvane::bench::stop_server(server);
    return status;
}
