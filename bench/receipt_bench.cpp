// Customer receipts over HTTP against raw SQLite, and the receivables workspace under wrk.
// Write: one unit is a receipt created by POST /v1/books/{book_id}/receipts and applied
// whole to one invoice by POST .../receipts/{id}:apply, on keep-alive loopback
// connections against the real binary, each request with its own Idempotency-Key. Raw:
// the rows those two requests commit (sequence bumps, the two entries with their lines,
// the receipt row and its update, the invoice update, the application row, the audit
// rows, the idempotency rows), one transaction per request, on one connection with the
// service's pragmas. Three alternating rounds; prints the best rate of each and their
// ratio. Workspace: GET /workspaces/apply-ar with the newest receipt and invoice asked
// for, over 10,000 open receipts and 10,000 open invoices, under wrk with 8 connections.
// List: a million receipts written straight into the served file, then the first and a
// following page of GET /v1/books/{book_id}/receipts (default sort) and a first page of 20.
// Run: build/receipt_bench [units per round, 1000] [connections, 8] [wrk seconds, 10] [open documents, 10000]
//      [listed receipts, 1000000]
#include "support/bench_book.h"
#include "support/bench_compare.h"
#include "support/bench_http.h"
#include "support/bench_load.h"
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
using Clock = std::chrono::steady_clock;
using Client = bench::KeepAliveClient;

// Used to start the server, to set up the book and to open the raw database, so those calls must
// agree on it.
constexpr const char* kBootstrap = "receipt-bench-token";

// The book with its one customer; passed by const reference to the request builders and measuring
// functions, which change neither.
struct ReceiptBook {
    bench::BenchBook book;
    std::string customer;
    // Path prefix of the book's routes, without host or port.
    std::string base() const { return "/v1/books/" + book.book_id; }
};

// An invoice with a single line, so its total equals `amount`. A receipt of the same amount
// settles it whole.
std::string invoice_body(const ReceiptBook& book, const std::string& amount) {
    return json{{"customer_id", book.customer},
                {"issue_date", "2024-02-02"},
                {"due_date", "2024-03-04"},
                {"currency", "USD"},
                {"lines", json::array({{{"description", "Service"}, {"amount_total", amount}}})}}
        .dump();
}

// The deposit account is given by code, not by id; the raw side gives its cash account the same
// code, 1000.
std::string receipt_body(const ReceiptBook& book, const std::string& amount) {
    return json{{"customer_id", book.customer},
                {"receipt_date", "2024-02-05"},
                {"currency", "USD"},
                {"amount_total", amount},
                {"deposit_account", "1000"}}
        .dump();
}

// The ids of the invoices created, in creation order.
std::vector<std::string> create_invoices(int port, const ReceiptBook& book, const std::string& prefix, int count,
                                         int connections) {
    // Posts `count` identical invoices, then reads the ids back from the list, because parallel
    // connections finish in no fixed order. The list covers the whole book: a second call also
    // returns the invoices of the first, ahead of its own.
    std::vector<std::string> bodies(static_cast<size_t>(count), invoice_body(book, "100.00"));
    bench::post_rate(port, book.base() + "/invoices", book.book.owner, prefix, bodies, connections);
    Client client(port);
    std::vector<std::string> ids;
    std::string cursor;
    // Pages of up to 500, so 3000 invoices take at least six requests. The first request has no
    // cursor; a next_cursor that is not a string ends the loop.
    do {
        const auto page = client.get(book.base() + "/invoices?limit=500&sort_by=created_at" +
                                         (cursor.empty() ? "" : "&cursor=" + cursor),
                                     book.book.owner);
        const json list = json::parse(page.second);
        for (const json& item : list["items"]) ids.push_back(item["id"]);
        const json& next = list["page"]["next_cursor"];
        cursor = next.is_string() ? next.get<std::string>() : "";
    } while (!cursor.empty());
    // Stops the benchmark early when fewer ids come back than were asked for, before a caller
    // indexes past the end.
    if (ids.size() < static_cast<size_t>(count)) throw std::runtime_error("invoices missing from the list");
    return ids;
}

// Creates the book, its customer and 20 small receipts. The receipts run through the create route
// before any timing starts, and stay in the book unapplied.
ReceiptBook set_up_receipts(int port) {
    Client client(port);
    // The customer starts empty because base() already needs the book id to build the path that
    // creates the customer.
    ReceiptBook book{bench::set_up_book(client, kBootstrap), ""};
    book.customer = created_id(client.post(book.base() + "/customers", book.book.owner, "customer",
                                           R"({"name":"Kestrel Foods"})"),
                               "customer");
    for (int i = 0; i < 20; ++i)
        created_id(client.post(book.base() + "/receipts", book.book.owner, "warm-" + std::to_string(i),
                               receipt_body(book, "5.00")),
                   "warm-up receipt");
    return book;
}

// Units per second: each connection takes the next invoice, creates a receipt for it and
// applies the receipt to it.
double http_rate(int port, const ReceiptBook& book, const std::vector<std::string>& invoices, int round,
                 int connections) {
    // One unit per invoice passed in. A unit is two requests in sequence on one connection, as the
    // apply path needs the id returned by the create.
    const int units = static_cast<int>(invoices.size());
    // Shared by the threads; each `next++` yields an index no other thread gets, so an invoice is
    // paid by one receipt.
    std::atomic<int> next = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    // Started before the threads exist, so opening the connections is part of the measured time.
    const auto started = Clock::now();
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&] {
            Client client(port);
            for (int i = next++; i < units; i = next++) {
                // The round is in the key because rounds share a book: unit 7 of round 2 sends
                // "u-2-7" and "u-2-7-apply", which cannot match a key of round 0 or 1.
                const std::string key = "u-" + std::to_string(round) + "-" + std::to_string(i);
                const auto created =
                    client.post(book.base() + "/receipts", book.book.owner, key, receipt_body(book, "100.00"));
                // Without a created receipt there is no id to apply, so the unit counts as one
                // failure and the thread moves on.
                if (created.first != 201) {
                    ++failures;
                    continue;
                }
                const std::string id = json::parse(created.second)["id"];
                // Applies the full 100.00 of the receipt to an invoice of 100.00, leaving nothing
                // open on either side.
                const json apply = {{"application_date", "2024-02-06"},
                                    {"applications", {{{"invoice_id", invoices[static_cast<size_t>(i)]},
                                                       {"amount", "100.00"}}}}};
                // The apply route is checked for 200, the create route for 201; the raw
                // idempotency rows store the same two codes.
                if (client.post(book.base() + "/receipts/" + id + ":apply", book.book.owner, key + "-apply",
                                apply.dump())
                        .first != 200)
                    ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (failures) std::fprintf(stderr, "%d receipt units failed\n", failures.load());
    // Units, not requests: 1000 units in 2 seconds is 500, although 2000 requests were sent.
    return units / seconds;
}

// Prepares the raw side once for all rounds. `invoices` must cover rounds times units, because
// raw_rate updates "inv-<i>" by number and does not create missing ones.
void set_up_raw_book(db::Connection& conn, int invoices) {
    bench::insert_raw_book(conn);
    // Accounts, the customer and the two sequences have fixed short ids or types that the
    // statements in raw_rate name literally. The sequences start at 0 and are raised by raw_rate.
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('cash', 'b', '1000', 'Operating Cash', 'asset', 'debit', 'cash', 't', 't'),
               ('ar', 'b', '1100', 'Accounts Receivable', 'asset', 'debit', 'current_asset', 't', 't'),
               ('dep', 'b', '2105', 'Customer Deposits', 'liability', 'credit', 'current_liability', 't', 't');
        INSERT INTO customers (id, book_id, code, name, status, created_at, updated_at)
        VALUES ('cu', 'b', 'CUS-0001', 'Kestrel Foods', 'active', 't', 't');
        INSERT INTO document_sequences (id, book_id, doc_type, prefix, current_no, updated_at)
        VALUES ('s1', 'b', 'receipt', 'RCPT', 0, 't'), ('s2', 'b', 'journal_entry', 'JVN', 0, 't');)");
    // One transaction for the whole set of invoices, which spares a commit per row; this part is
    // not timed.
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    // ?1 serves as both id and invoice number. The invoices have no journal entry of their own, as
    // only their settlement is measured.
    auto invoice = conn.prepare(R"(
        INSERT INTO invoices (id, book_id, customer_id, journal_entry_id, ar_account_id, invoice_number, issue_date,
            due_date, currency, amount_total, amount_due, status, description, created_at, updated_at)
        VALUES (?1, 'b', 'cu', NULL, 'ar', ?1, '2024-02-02', '2024-03-04', 'USD', '100.00', '100.00', 'issued', NULL,
                't', 't'))");
    for (int i = 0; i < invoices; ++i) {
        invoice.bind_all("inv-" + std::to_string(i)).run();
        invoice.reset();
    }
    tx.commit();
}

// Writes the rows of `units` create-and-apply pairs and returns units per second. Ids, hashes and
// JSON are prepared first, so the timed part is mostly binding, stepping and committing.
double raw_rate(db::Connection& conn, int round, int units) {
    const std::string now = "2024-02-05T10:00:00.000Z";
    struct Unit {
        std::string receipt, invoice, number, key, hash, resource;
        std::string entry[2], lines[4], audits[4], records[2], application;
    };
    std::vector<Unit> rows;
    // Each round takes its own range, so no invoice is paid twice and no key or number repeats.
    // With 1000 units, round 1 covers inv-1000 to inv-1999.
    for (int i = round * units; i < (round + 1) * units; ++i) {
        // Filled in declaration order: resource stays empty until the JSON is built below, the
        // four arrays start empty, and the last value is the application id.
        Unit unit{crypto::uuid_v4(), "inv-" + std::to_string(i), "RCPT-" + std::to_string(i), "r-" + std::to_string(i),
                  crypto::sha256_hex(std::to_string(i)), "", {}, {}, {}, {}, crypto::uuid_v4()};
        // The arrays decay to pointers here, which drops their length, so they are grouped by
        // size: two strings in this loop, four in the next.
        for (auto* group : {unit.entry, unit.records})
            for (int k = 0; k < 2; ++k) group[k] = crypto::uuid_v4();
        for (auto* group : {unit.lines, unit.audits})
            for (int k = 0; k < 4; ++k) group[k] = crypto::uuid_v4();
        // A receipt resource of the size the route stores and audits.
        unit.resource = json{{"id", unit.receipt}, {"book_id", "b"}, {"customer_id", "cu"},
                             {"customer_code", "CUS-0001"}, {"customer_name", "Kestrel Foods"},
                             {"journal_entry_id", unit.entry[0]}, {"ar_account_id", "ar"},
                             {"unapplied_account_id", "dep"}, {"receipt_number", unit.number},
                             {"receipt_date", "2024-02-05"}, {"currency", "USD"}, {"amount_total", "100.00"},
                             {"unapplied_amount", "100.00"}, {"status", "unapplied"}, {"deposit_account", "1000"},
                             {"description", nullptr}, {"created_at", now}, {"updated_at", now},
                             {"attachment_ids", json::array()}, {"linked_recognition_schedule_count", 0},
                             {"linked_recognition_schedules", json::array()}}
                            .dump();
        // Moved, as the unit holds many strings and is not used again in this pass.
        rows.push_back(std::move(unit));
    }
    // The new number is not read back; the numbers written come from the unit's index. The update
    // is there for its write cost.
    auto sequence = conn.prepare("UPDATE document_sequences SET current_no = current_no + 1, updated_at = ?1 "
                                 "WHERE book_id = 'b' AND doc_type = ?2");
    // ?2 fills entry number and document number, ?7 the three timestamps.
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, policy_id,
            source_ref, source_type, document_number, description, request_id, agent_id, posted_at, created_at, updated_at)
        VALUES (?1, 'b', ?2, 'posted', '2024-02-05', '2024-02-05', 'p', ?3, ?4, ?2, ?5, ?6, 'authorized-client',
                ?7, ?7, ?7))");
    // The last parameter is the dimension JSON, null except on the receivable line of the apply.
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional, dimension_json)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7))");
    auto receipt = conn.prepare(R"(
        INSERT INTO receipts (id, book_id, customer_id, journal_entry_id, ar_account_id, unapplied_account_id,
            receipt_number, receipt_date, currency, amount_total, unapplied_amount, status, deposit_account,
            description, created_at, updated_at)
        VALUES (?1, 'b', 'cu', ?2, 'ar', 'dep', ?3, '2024-02-05', 'USD', '100.00', '100.00', 'unapplied', '1000',
                NULL, ?4, ?4))");
    // Sets the final state directly, without arithmetic, because each receipt is applied whole.
    // The invoice update below does the same.
    auto receipt_update = conn.prepare(
        "UPDATE receipts SET unapplied_amount = '0.00', status = 'applied', updated_at = ?2 WHERE book_id = 'b' AND "
        "id = ?1");
    auto invoice_update = conn.prepare(
        "UPDATE invoices SET amount_due = '0.00', status = 'paid', updated_at = ?2 WHERE book_id = 'b' AND id = ?1");
    auto application = conn.prepare(R"(
        INSERT INTO receipt_applications (id, book_id, receipt_id, invoice_id, journal_entry_id, amount_applied,
            applied_at, created_at)
        VALUES (?1, 'b', ?2, ?3, ?4, '100.00', '2024-02-06', ?5))");
    // Before and after are both parameters: a create binds null for the first, a change binds text
    // for both.
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json,
                               request_id, agent_id, performed_by, performed_at)
        VALUES (?1, 'b', ?2, ?3, ?4, ?5, ?6, ?7, 'authorized-client', 'authorized-client', ?8))");
    auto touch_book = conn.prepare("UPDATE books SET updated_at = ?1 WHERE id = 'b'");
    auto record = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code,
                                      response_blob, created_at)
        VALUES (?1, 'b', ?2, ?3, ?4, ?5, ?6, ?7))");
    // Binds, runs and resets in one step, so a statement is ready for its next use. It accepts
    // differing argument lists, which lets one helper serve the inserts and updates alike.
    const auto run = [](db::Statement& statement, const auto&... values) {
        statement.bind_all(values...).run();
        statement.reset();
    };

    // Statements are already prepared and the rows built, so neither is in the measured time.
    const auto started = Clock::now();
    for (const Unit& unit : rows) {
        {
            // First request: create the receipt. The block ends this transaction's lifetime before
            // the next one begins, as SQLite does not nest BEGIN on one connection.
            db::Transaction tx(conn, db::Transaction::Mode::Immediate);
            // Two bumps, since a new receipt takes a receipt number and its entry a journal
            // number. The apply below takes only a journal number.
            run(sequence, now, "receipt");
            run(sequence, now, "journal_entry");
            run(entry, unit.entry[0], "JVN-" + unit.number, "receipt:" + unit.number, "receipt",
                "Receipt " + unit.number, "idem:" + unit.key, now);
            // Cash is debited and the money is parked on customer deposits, because at this point
            // the receipt is not tied to an invoice.
            run(line, unit.lines[0], unit.entry[0], 1, "cash", "100.00", "0.00", nullptr);
            run(line, unit.lines[1], unit.entry[0], 2, "dep", "0.00", "100.00", nullptr);
            // Comes after its entry, whose id it stores.
            run(receipt, unit.receipt, unit.entry[0], unit.number, now);
            run(audit, unit.audits[0], "receipt", unit.receipt, "create", nullptr, unit.resource, "idem:" + unit.key,
                now);
            run(touch_book, now);
            run(record, unit.records[0], "POST /v1/books/b/receipts", unit.key, unit.hash, 201, unit.resource, now);
            tx.commit();
        }
        // Second request: apply the receipt, in a transaction of its own because over HTTP it is a
        // separate commit.
        db::Transaction tx(conn, db::Transaction::Mode::Immediate);
        run(sequence, now, "journal_entry");
        // Both entries are numbered from the same receipt number, so the prefix JVA- keeps this
        // one apart from the JVN- entry above.
        run(entry, unit.entry[1], "JVA-" + unit.number, "receipt-application:" + unit.receipt,
            "receipt_application", "Apply receipt " + unit.number, "idem:" + unit.key + "a", now);
        // Moves the 100.00 from deposits to receivables. Over both entries deposits return to
        // zero, cash is up 100.00 and receivables are down 100.00.
        run(line, unit.lines[2], unit.entry[1], 1, "dep", "100.00", "0.00", nullptr);
        run(line, unit.lines[3], unit.entry[1], 2, "ar", "0.00", "100.00", "{\"refs\":{\"invoice_id\":\"" + unit.invoice + "\"}}");
        run(invoice_update, unit.invoice, now);
        // The receipt's JSON serves as before and after text here and in the other audit rows, so
        // the amount written is close to real without building more documents.
        run(audit, unit.audits[1], "invoice", unit.invoice, "apply_receipt", unit.resource, unit.resource,
            "idem:" + unit.key + "a", now);
        // Needs the receipt from the first transaction and the entry inserted just above, as it
        // stores both ids.
        run(application, unit.application, unit.receipt, unit.invoice, unit.entry[1], now);
        run(audit, unit.audits[2], "receipt_application", unit.application, "create", nullptr, unit.resource,
            "idem:" + unit.key + "a", now);
        run(receipt_update, unit.receipt, now);
        run(audit, unit.audits[3], "receipt", unit.receipt, "apply", unit.resource, unit.resource,
            "idem:" + unit.key + "a", now);
        run(touch_book, now);
        // The added "a" gives the apply its own idempotency key; the scope also names the receipt,
        // as the real path does.
        run(record, unit.records[1], "POST /v1/books/b/receipts/" + unit.receipt + ":apply", unit.key + "a",
            unit.hash, 200, unit.resource, now);
        tx.commit();
    }
    // A unit here is two transactions, matching the two requests counted as one unit in http_rate.
    return units / std::chrono::duration<double>(Clock::now() - started).count();
}

// The newest receipt and invoice asked for, over the open documents of one customer.
bool workspace_under_wrk(int port, const ReceiptBook& book, int open_documents, int connections, int seconds) {
    // These receipts are never applied, so they stay open. The amount of 75.00 differs from the
    // 100.00 of the timed receipts.
    std::vector<std::string> receipts(static_cast<size_t>(open_documents), receipt_body(book, "75.00"));
    // Key prefixes must differ between batches on one book: "open-r-" here, "open-i-" below and
    // "apply-i-" in main.
    bench::post_rate(port, book.base() + "/receipts", book.book.owner, "open-r-", receipts, connections);
    // Holds the ids of the whole book in creation order, so back() is the newest invoice even
    // though older batches are in the list.
    const std::vector<std::string> invoices = create_invoices(port, book, "open-i-", open_documents, connections);
    Client client(port);
    const json newest = json::parse(
        client.get(book.base() + "/receipts?limit=1&sort_by=created_at&sort_dir=desc", book.book.owner).second);
    // Assumes a non-empty list; the receipts posted just above and the warm-up provide it.
    const std::string receipt_id = newest["items"][0]["id"];
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + book.base() +
                            "/workspaces/apply-ar?receipt_id=" + receipt_id + "&invoice_id=" + invoices.back();
    // wrk needs the full address, the client only the path, so the text before "/v1/" is cut off.
    const json answer = json::parse(client.get(url.substr(url.find("/v1/")), book.book.owner).second);
    // Checks that the requested documents come first before any load is applied; otherwise the
    // timings would describe a different query.
    if (answer["receipts"][0]["id"] != receipt_id || answer["invoices"][0]["id"] != invoices.back())
        throw std::runtime_error("workspace did not select the newest receipt and invoice: " + answer.dump());
    const int fd = bench::connect_to(port);
    const std::string target = url.substr(url.find("/v1/"));
    // Reports how many receipts the answer holds, so a latency can be read next to the size of the
    // result.
    const auto sizes = [](const std::string& body) { return json::parse(body)["receipts"].size(); };
    // Single-connection latency first, with and without the two ids, to show what the selection
    // costs before wrk adds concurrency.
    bench::measure_get(fd, book.book.owner, "workspace, newest receipt and invoice", target, 200, sizes);
    bench::measure_get(fd, book.book.owner, "workspace, no parameters", book.base() + "/workspaces/apply-ar", 200,
                       sizes);
    close(fd);
    // The result is passed on to main, which turns false into exit status 1.
    return bench::report_get_under_wrk(url, book.book.owner, seconds,
                                       "GET /workspaces/apply-ar over " + std::to_string(open_documents) +
                                           " open receipts and invoices");
}

// Receipts written straight into the served file, created before every other receipt so
// the default order (oldest first) pages through them.
void fill_receipts(const bench::Server& server, const ReceiptBook& book, int count) {
    // Opens the database file of the running server directly, as creating this many receipts
    // through the API would take far longer.
    db::Connection conn(server.dir + "/data/corvane.db");
    conn.exec(kConnectionInitSql);
    // A negative cache_size is in KiB, so this is 256 MiB, which keeps more index pages in memory
    // during the bulk insert.
    conn.exec("PRAGMA cache_size = -262144");
    // One transaction for the full count. It holds the write lock throughout, so nothing else may
    // write at that time; the benchmark sends no requests while it runs.
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    // Seeded as already applied, with nothing left open and no journal entry, so they add to the
    // list but not to the open receipts.
    auto insert = conn.prepare(R"(
        INSERT INTO receipts (id, book_id, customer_id, journal_entry_id, receipt_number, receipt_date, currency,
            amount_total, unapplied_amount, status, deposit_account, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, NULL, ?4, ?5, 'USD', ?6, '0.00', 'applied', '1000', 'Seeded receipt', ?7, ?7))");
    for (int i = 0; i < count; ++i) {
        // Room for ten characters and the terminator; the pattern always gives ten. Example: i =
        // 25 becomes "2021-02-26", with years running from 2010 to 2023 and days stopping at 28.
        char date[11];
        std::snprintf(date, sizeof date, "20%02d-%02d-%02d", 10 + i % 14, 1 + i % 12, 1 + i % 28);
        char stamp[32];
        // Stamps are i milliseconds after midnight, so they rise with i and sort in insertion
        // order: i = 61234 gives 00:01:01.234. The hour is fixed, so values repeat from 3,600,000
        // receipts on.
        std::snprintf(stamp, sizeof stamp, "2023-01-01T00:%02d:%02d.%03dZ", (i / 60000) % 60, (i / 1000) % 60, i % 1000);
        insert.bind_all(crypto::uuid_v4(), book.book.book_id, book.customer, "SEED-" + std::to_string(i),
                        std::string(date), std::to_string(i % 997) + ".00", std::string(stamp))
            .run();
        insert.reset();
    }
    tx.commit();
}

// The first and a following page of the receipt list in its default order, and a first
// page of 20, over the seeded receipts.
void measure_receipt_list(const bench::Server& server, const ReceiptBook& book, int listed) {
    // The seeding time is printed by itself and is not part of the list figures.
    const auto started = Clock::now();
    fill_receipts(server, book, listed);
    std::printf("%d receipts seeded in %.1f s\n", listed, std::chrono::duration<double>(Clock::now() - started).count());
    // Connected only after the seed, so the connection has not been idle while the rows were
    // written.
    const int fd = bench::connect_to(server.port);
    const std::string base = book.base() + "/receipts";
    bench::measure_list_pages(fd, book.book.owner, "receipt list (default sort created_at)", base, 30);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are positional, so setting a later one means giving those before it as well.
    const int units = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 8;
    const int wrk_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const int open_documents = argc > 4 ? std::atoi(argv[4]) : 10000;
    const int listed = argc > 5 ? std::atoi(argv[5]) : 1000000;
    // Sizes both invoice sets and the number of alternating rounds, so the three uses below have
    // to stay on the same constant.
    constexpr int kRounds = 3;
    corvane::bench::Server server;
    // Returns before the try block, so stop_server is reached only when the start succeeded.
    if (!corvane::bench::start_server_or_report(server, kBootstrap)) return 1;
    int status = 0;
    try {
        // Declared inside the try block, so the raw connection is closed before the server is
        // stopped below.
        const std::unique_ptr<db::Connection> raw_db = corvane::bench::open_raw_database(server, kBootstrap);
        set_up_raw_book(*raw_db, kRounds * units);
        const ReceiptBook book = set_up_receipts(server.port);
        // Created up front for all rounds, which keeps invoice creation out of the timed part.
        const std::vector<std::string> invoices =
            create_invoices(server.port, book, "apply-i-", kRounds * units, connections);
        // Calls the two lambdas with a round number. Both use it to pick fresh invoices, so a
        // later round does the same work as the first.
        const bench::RateComparison rates = bench::best_rates(
            kRounds,
            [&](int round) {
                // Invoices of this round only: with 1000 units, round 2 takes positions 2000 to
                // 2999. The list is at least kRounds * units long, which create_invoices has
                // checked.
                const std::vector<std::string> slice(invoices.begin() + round * units,
                                                     invoices.begin() + (round + 1) * units);
                return http_rate(server.port, book, slice, round, connections);
            },
            [&](int round) { return raw_rate(*raw_db, round, units); });
        const std::string http_label = "receipt created and applied to one invoice over HTTP, " +
                                       std::to_string(connections) + " connections";
        bench::report_rates(rates, http_label.c_str(),
                            "raw SQLite, the rows of those two requests in one transaction each", "receipts", kRounds,
                            units);
        // Runs after the rates because it adds thousands of open documents to the book. A false
        // result sets the exit status but does not skip the list measurement.
        if (!workspace_under_wrk(server.port, book, open_documents, connections, wrk_seconds)) status = 1;
        // Last, since it makes the receipts table far larger and would change the conditions of
        // the earlier measurements.
        measure_receipt_list(server, book, listed);
    } catch (const std::exception& e) {
        // An exception from any phase ends the remaining ones, but control still reaches
        // stop_server, so the server process is not left running.
        std::fprintf(stderr, "receipt bench failed: %s\n", e.what());
        status = 1;
    }
    corvane::bench::stop_server(server);
    return status;
}
