// Vendor payments over HTTP against raw SQLite, and the apply-AP workspace under wrk.
// Write: one unit is POST /v1/books/{book_id}/payments (a wholly unapplied payment) and
// then POST .../payments/{id}:apply settling part of one open bill, on keep-alive loopback
// connections against the real binary, each request with its own Idempotency-Key. Raw:
// the rows those two requests commit, one transaction per request, on one connection with
// the service's pragmas. Three alternating rounds; prints the best rate of each and their
// ratio. Read: 10,000 open payments and 10,000 open bills (100 vendors) seeded beside the
// service, then GET /workspaces/apply-ap?payment_id= the newest payment under wrk.
// List: 100,000 payments written straight into the served file, then the first and a
// following page of GET /v1/books/{book_id}/payments (default sort) and a first page of 20.
// Run: build/payment_bench [units per round, 500] [connections, 8] [wrk seconds, 10]
//      [listed payments, 100000]
#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_compare.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_seed.h"
#include "support/bench_server.h"
#include "support/bench_wrk.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"

namespace payment_bench {

using namespace corvane;
using corvane::bench::created_id;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Client = bench::KeepAliveClient;

// The same token goes to the server run, the book setup and the opening of the raw database, so it
// is kept in one place.
constexpr const char* kBootstrap = "payment-bench-token";

// Filled once by `set_up_payments` and passed on as const, which lets the worker threads in
// `http_rate` read it without a lock. The account fields hold the ids the service assigned, not
// the account codes.
struct PaymentBook {
    bench::BenchBook book;
    std::string vendor;
    std::vector<std::string> bills;  // one open bill per connection
    std::string ap, advances, cash, expense;
};

// Names no bill, so the whole 25.00 starts out unapplied. `raw_rate` writes the same amount as
// literals in its SQL and journal lines; change both together or the two rates stop describing the
// same work.
json payment_body(const PaymentBook& book) {
    return {{"vendor_id", book.vendor}, {"payment_date", "2024-03-01"}, {"currency", "USD"}, {"amount_total", "25.00"}};
}

// Settles 10.00 of the 25.00 payment and leaves 15.00, which is the balance `raw_rate` stores with
// status 'partial'.
json apply_body(const std::string& bill) {
    return {{"application_date", "2024-03-02"}, {"applications", json::array({{{"bill_id", bill}, {"amount", "10.00"}}})}};
}

// Order matters: the book gives the owner credentials and base path, the vendor must exist before
// its bills, and the bills before the warm-up applies. `connections` must be at least 1, since the
// warm-up uses `bills[0]`.
PaymentBook set_up_payments(int port, int connections) {
    Client client(port);
    PaymentBook book{bench::set_up_book(client, kBootstrap), "", {}, "", "", "", ""};
    const std::string base = bench::book_base(book.book);
    book.vendor = bench::create_counterparty(client, book.book, "vendors", "Bench Vendor");
    // Each bill is large enough to stay open through a run: at 10.00 per apply, 1000000.00 lasts
    // for 100,000 units. Index c belongs to connection c in `http_rate`.
    for (int c = 0; c < connections; ++c)
        book.bills.push_back(created_id(
            client.post(base + "/bills", book.book.owner, "bill-" + std::to_string(c),
                        json{{"vendor_id", book.vendor},
                             {"issue_date", "2024-02-01"},
                             {"due_date", "2024-12-31"},
                             {"currency", "USD"},
                             {"lines", json::array({{{"description", "Supplies"}, {"amount_total", "1000000.00"}}})}}
                            .dump()),
            "bill"));
    // Twenty untimed units exercise both routes before any rate is taken. They all settle the
    // first bill, which therefore enters round one 200.00 lower than the others. The "warm-" keys
    // cannot collide with the "p-" and "a-" keys of the timed rounds.
    for (int i = 0; i < 20; ++i) {
        const std::string id = created_id(
            client.post(base + "/payments", book.book.owner, "warm-" + std::to_string(i), payment_body(book).dump()),
            "warm-up payment");
        const auto applied = client.post(base + "/payments/" + id + ":apply", book.book.owner,
                                         "warm-apply-" + std::to_string(i), apply_body(book.bills[0]).dump());
        if (applied.first != 200) throw std::runtime_error("warm-up apply failed: " + applied.second);
    }
    // The chart of accounts must contain these four codes. Only `seed_open_documents` uses the
    // ids, because it writes journal lines directly instead of going through the service.
    book.ap = bench::account_id_by_code(client, book.book, "2000");
    book.advances = bench::account_id_by_code(client, book.book, "1305");
    book.cash = bench::account_id_by_code(client, book.book, "1000");
    book.expense = bench::account_id_by_code(client, book.book, "5000");
    return book;
}

// Units (payment, then its :apply) per second over `connections` connections; connection
// c settles its own bill, so no two requests wait on one bill row more than the lock does.
double http_rate(int port, const PaymentBook& book, int round, int units, int connections) {
    const std::string base = bench::book_base(book.book);
    const std::string body = payment_body(book).dump();
    // Threads draw unit numbers from this one counter, so a fast connection takes more units and
    // none is done twice. Every thread stops on its first number at or above `units`: with 500
    // units and 8 connections the counter ends at 508.
    std::atomic<int> next = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&, c] {
            Client client(port);
            // Built once per connection, outside the unit loop, because the bill never changes for
            // that connection.
            const std::string apply = apply_body(book.bills[static_cast<size_t>(c)]).dump();
            for (int i = next++; i < units; i = next++) {
                // Round and unit together make the key unique over the whole run: unit 7 of round
                // 2 sends "p-2-7" and then "a-2-7". A repeated idempotency key would stand for the
                // same request instead of a new payment.
                const std::string key = std::to_string(round) + "-" + std::to_string(i);
                const auto created = client.post(base + "/payments", book.book.owner, "p-" + key, body);
                if (created.first != 201) {
                    ++failures;
                    continue;
                }
                // The apply path needs the id from the create answer, so the two requests of a
                // unit run strictly one after the other on the same connection.
                const std::string id = json::parse(created.second)["id"];
                if (client.post(base + "/payments/" + id + ":apply", book.book.owner, "a-" + key, apply).first != 200)
                    ++failures;
            }
        });
    // Joining first means `failures` is final when it is read and the clock covers the slowest
    // connection.
    for (auto& thread : threads) thread.join();
    if (failures) std::fprintf(stderr, "%d units failed\n", failures.load());
    return units / std::chrono::duration<double>(Clock::now() - started).count();
}

// Writes the fixed parent rows that `raw_rate` refers to by literal id: accounts 'cash', 'adv' and
// 'ap', vendor 'v' and bill 'bill'. Accounts and vendor go in before the bill that points at them.
// Both sequence rows must exist, because an UPDATE that matches no row succeeds in SQLite and
// would quietly leave that write out of the comparison.
void set_up_raw_book(db::Connection& conn) {
    bench::insert_raw_book(conn);
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('cash', 'b', '1000', 'Operating Cash', 'asset', 'debit', 'cash', 't', 't'),
               ('adv', 'b', '1305', 'Vendor Advances', 'asset', 'debit', 'current_asset', 't', 't'),
               ('ap', 'b', '2000', 'Accounts Payable', 'liability', 'credit', 'current_liability', 't', 't');
        INSERT INTO vendors (id, book_id, code, name, status, created_at, updated_at)
        VALUES ('v', 'b', 'VEN-0001', 'Bench Vendor', 'active', 't', 't');
        INSERT INTO bills (id, book_id, vendor_id, ap_account_id, bill_number, issue_date, due_date, currency,
                           amount_total, amount_due, status, created_at, updated_at)
        VALUES ('bill', 'b', 'v', 'ap', 'BILL-0001', '2024-02-01', '2024-12-31', 'USD', '1000000.00', '1000000.00',
                'open', 't', 't');
        INSERT INTO document_sequences (id, book_id, doc_type, prefix, current_no, updated_at)
        VALUES ('s1', 'b', 'payment', 'PMT', 0, 't'), ('s2', 'b', 'journal_entry', 'JVN', 0, 't');)");
}

// The rows of `units` payments and their applications, one transaction per request.
double raw_rate(db::Connection& conn, int round, int units) {
    // One fixed timestamp serves all rows, so formatting the time is not part of the raw cost.
    const std::string now = "2024-03-01T10:00:00.000Z";
    // A payment resource of the size the routes store and audit.
    const std::string payment_json(900, 'x'), bill_json(1100, 'x');
    // Only the write is reproduced: `current_no` is never read back, and the document numbers
    // below come from the loop index.
    auto sequence = conn.prepare("UPDATE document_sequences SET current_no = current_no + 1, updated_at = ?1 "
                                 "WHERE book_id = 'b' AND doc_type = ?2");
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, policy_id,
            source_ref, source_type, document_number, description, request_id, agent_id, posted_at, created_at, updated_at)
        VALUES (?1, 'b', ?2, 'posted', '2024-03-01', '2024-03-01', 'p', ?3, ?4, ?2, ?5, ?6, 'authorized-client', ?7, ?7,
                ?7))");
    // The rate is 1, so the same two parameters fill both the source and the functional amounts.
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
    auto payment = conn.prepare(R"(
        INSERT INTO payments (id, book_id, vendor_id, journal_entry_id, ap_account_id, unapplied_account_id,
            payment_number, payment_date, currency, amount_total, unapplied_amount, status, funding_account,
            description, created_at, updated_at)
        VALUES (?1, 'b', 'v', ?2, 'ap', 'adv', ?3, '2024-03-01', 'USD', '25.00', '25.00', 'unapplied', NULL, NULL, ?4,
                ?4))");
    auto bill = conn.prepare(
        "UPDATE bills SET amount_due = ?1, status = 'partial', updated_at = ?2 WHERE book_id = 'b' AND id = 'bill'");
    auto application = conn.prepare(R"(
        INSERT INTO payment_applications (id, book_id, payment_id, bill_id, journal_entry_id, amount_applied,
                                          applied_at, created_at)
        VALUES (?1, 'b', ?2, 'bill', ?3, '10.00', '2024-03-02', ?4))");
    auto paid = conn.prepare(
        "UPDATE payments SET unapplied_amount = '15.00', status = 'partial', updated_at = ?1 WHERE book_id = 'b' AND "
        "id = ?2");
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json,
                               request_id, agent_id, performed_by, performed_at)
        VALUES (?1, 'b', ?2, ?3, ?4, ?5, ?6, ?7, 'authorized-client', 'authorized-client', ?8))");
    auto touch_book = conn.prepare("UPDATE books SET updated_at = ?1 WHERE id = 'b'");
    auto record = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code,
                                      response_blob, created_at)
        VALUES (?1, 'b', ?2, ?3, ?4, ?5, ?6, ?7))");
    // Ids are generated inside the timed loop, so the raw figure includes that cost as well as the
    // SQL.
    const auto uuid = [] { return crypto::uuid_v4(); };
    // Exactly one of `debit` and `credit` is non-zero in each call, and the calls for an entry
    // come in pairs that balance. The reset after each run is needed because SQLite refuses new
    // bindings on a statement that was stepped and not reset; the other statements here follow the
    // same pattern.
    const auto write_line = [&](const std::string& entry_id, int no, const char* account, const char* debit,
                                const char* credit) {
        line.bind_all(uuid(), entry_id, no, account, debit, credit).run();
        line.reset();
    };
    // `before` is `std::nullopt` for a newly created entity, which has no earlier state, and holds
    // the earlier JSON for a changed one.
    const auto write_audit_row = [&](const char* type, const std::string& id, const char* action,
                                     const std::optional<std::string>& before, const std::string& after,
                                     const std::string& request) {
        audit.bind_all(uuid(), type, id, action, before, after, request, now).run();
        audit.reset();
    };
    // Last writes of both transactions: the book's timestamp and the stored answer for the
    // idempotency key. They must come before the commit so that they land together with the rows
    // of the request. The hash is taken over the short key, and the stored answer is the
    // 900-character filler in both cases.
    const auto finish = [&](const std::string& scope, const std::string& key, int status) {
        touch_book.bind_all(now).run();
        touch_book.reset();
        record.bind_all(uuid(), scope, key, crypto::sha256_hex(key), status, payment_json, now).run();
        record.reset();
    };
    // Whole currency units are enough because each apply takes exactly 10.00: the first one stores
    // "999990.00".
    int due = 1000000;
    // Started after the statements are prepared, so only binding, running and committing are
    // timed.
    const auto started = Clock::now();
    // Rounds use consecutive ranges, so numbers and keys do not repeat on the same database: with
    // 500 units, round 1 covers 500 to 999. This relies on `units` being the same in every round.
    for (int i = round * units; i < (round + 1) * units; ++i) {
        const std::string id = uuid(), number = "PMT-" + std::to_string(i), key = "p-" + std::to_string(i);
        const std::string payment_entry = uuid(), apply_entry = uuid();
        {
            // Immediate mode takes the write lock at the start rather than at the first write. The
            // surrounding block ends this transaction object before the next one begins, as SQLite
            // does not nest transactions. Nine statements run in it, twelve in the second.
            db::Transaction tx(conn, db::Transaction::Mode::Immediate);
            // A payment advances its own sequence and the journal's; the apply below advances only
            // the journal's.
            for (const char* type : {"payment", "journal_entry"}) {
                sequence.bind_all(now, type).run();
                sequence.reset();
            }
            entry.bind_all(payment_entry, number, "payment:" + number, "payment", "Payment " + number, "idem:" + key,
                           now)
                .run();
            entry.reset();
            // Money leaves cash and is held as a vendor advance, because no bill has been settled
            // yet.
            write_line(payment_entry, 1, "adv", "25.00", "0.00");
            write_line(payment_entry, 2, "cash", "0.00", "25.00");
            payment.bind_all(id, payment_entry, number, now).run();
            payment.reset();
            write_audit_row("payment", id, "create", std::nullopt, payment_json, "idem:" + key);
            finish("POST /v1/books/b/payments", key, 201);
            tx.commit();
        }
        {
            const std::string apply_key = "a-" + std::to_string(i);
            db::Transaction tx(conn, db::Transaction::Mode::Immediate);
            sequence.bind_all(now, "journal_entry").run();
            sequence.reset();
            entry.bind_all(apply_entry, "JVN-" + std::to_string(i), "payment-application:" + id, "payment_application",
                           "Apply payment " + number, "idem:" + apply_key, now)
                .run();
            entry.reset();
            // Moves 10.00 from the advance to the payable, so 15.00 of the 25.00 advance remains,
            // matching the unapplied amount set further down.
            write_line(apply_entry, 1, "ap", "10.00", "0.00");
            write_line(apply_entry, 2, "adv", "0.00", "10.00");
            due -= 10;
            bill.bind_all(std::to_string(due) + ".00", now).run();
            bill.reset();
            // An apply touches three entities and writes an audit row for each: the bill, the new
            // application and the payment. Creating the payment writes just one.
            write_audit_row("bill", "bill", "apply_payment", bill_json, bill_json, "idem:" + apply_key);
            // Kept in a variable because the audit row has to name the same application.
            const std::string row = uuid();
            application.bind_all(row, id, apply_entry, now).run();
            application.reset();
            write_audit_row("payment_application", row, "create", std::nullopt, std::string(240, 'x'),
                            "idem:" + apply_key);
            paid.bind_all(now, id).run();
            paid.reset();
            write_audit_row("payment", id, "apply", payment_json, payment_json, "idem:" + apply_key);
            finish("POST /v1/books/b/payments/" + id + ":apply", apply_key, 200);
            tx.commit();
        }
    }
    return units / std::chrono::duration<double>(Clock::now() - started).count();
}

// `count` open payments and `count` open bills over 100 vendors, each with its posted
// entry, written beside the running service in one transaction; the newest payment's id.
std::string seed_open_documents(const std::string& db_path, const PaymentBook& book, int count) {
    db::Connection conn(db_path);
    // Both settings belong to the connection, so the server's own do not carry over. The timeout
    // makes this writer wait up to 5000 ms for a lock the server holds. `foreign_keys` has no
    // effect inside a transaction, so this line must stay ahead of `tx`.
    conn.exec("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;");
    db::Transaction tx(conn);
    const std::string& book_id = book.book.book_id;
    auto vendor = conn.prepare(R"(
        INSERT INTO vendors (id, book_id, code, name, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, 'active', 't', 't'))");
    // `?3` serves as entry number, document number and description, and `?6` as all three
    // timestamps.
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, policy_id,
            source_ref, source_type, document_number, description, request_id, agent_id, posted_at, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'posted', '2024-04-01', '2024-04-01', NULL, ?4, ?5, ?3, ?3, 'seed', 'seed', ?6, ?6, ?6))");
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
    auto bill = conn.prepare(R"(
        INSERT INTO bills (id, book_id, vendor_id, journal_entry_id, ap_account_id, bill_number, issue_date, due_date,
                           currency, amount_total, amount_due, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2024-04-01', '2024-12-31', 'USD', '40.00', '40.00', 'open', ?7, ?7))");
    auto payment = conn.prepare(R"(
        INSERT INTO payments (id, book_id, vendor_id, journal_entry_id, ap_account_id, unapplied_account_id,
            payment_number, payment_date, currency, amount_total, unapplied_amount, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '2024-04-01', 'USD', '30.00', '30.00', 'unapplied', ?8, ?8))");
    // The vendors are inserted first because every bill and payment below refers to one of them.
    std::vector<std::string> vendors;
    for (int v = 0; v < 100; ++v) {
        vendors.push_back(crypto::uuid_v4());
        vendor.bind_all(vendors.back(), book_id, "SEED-" + std::to_string(v), "Seed Vendor " + std::to_string(v)).run();
        vendor.reset();
    }
    std::string newest;
    for (int i = 0; i < count; ++i) {
        char created[40];
        // Each step of `i` is one second later: 0 gives 2024-04-01T00:00:00.000Z and 9999 gives
        // 2024-04-01T02:46:39.000Z. The day wraps after 28, so the times rise without repeating
        // only for counts up to 2,419,200.
        std::snprintf(created, sizeof created, "2024-04-%02dT%02d:%02d:%02d.000Z", 1 + i / 86400 % 28, i / 3600 % 24,
                      i / 60 % 60, i % 60);
        // Vendors are used in turn, so 10,000 documents of each kind give every vendor 100 bills
        // and 100 payments. The bill and the payment of one `i` share a vendor.
        const std::string& vendor_id = vendors[static_cast<size_t>(i % 100)];
        for (int kind = 0; kind < 2; ++kind) {
            // The first pass writes the bill and the second the payment. Their prefixes keep the
            // entry numbers apart: `i` = 7 gives "SB-7" and "SP-7".
            const bool is_bill = kind == 0;
            const std::string id = crypto::uuid_v4(), entry_id = crypto::uuid_v4();
            const std::string number = (is_bill ? "SB-" : "SP-") + std::to_string(i);
            // The entry goes in before its lines and its document, since both refer to it by id.
            entry.bind_all(entry_id, book_id, number, (is_bill ? "bill:" : "payment:") + number,
                           std::string(is_bill ? "bill" : "payment"), std::string(created))
                .run();
            entry.reset();
            const char* amount = is_bill ? "40.00" : "30.00";
            // A bill debits expense and credits payables with 40.00; a payment debits advances and
            // credits cash with 30.00. Both lines take the same `amount`, so each entry balances.
            const std::string& debit = is_bill ? book.expense : book.advances;
            const std::string& credit = is_bill ? book.ap : book.cash;
            line.bind_all(crypto::uuid_v4(), entry_id, 1, debit, amount, "0.00").run();
            line.reset();
            line.bind_all(crypto::uuid_v4(), entry_id, 2, credit, "0.00", amount).run();
            line.reset();
            if (is_bill) {
                bill.bind_all(id, book_id, vendor_id, entry_id, book.ap, number, std::string(created)).run();
                bill.reset();
            } else {
                payment.bind_all(id, book_id, vendor_id, entry_id, book.ap, book.advances, number,
                                 std::string(created))
                    .run();
                payment.reset();
                // Overwritten on each pass, so it ends as the payment with the latest timestamp.
                // It stays empty when `count` is 0.
                newest = id;
            }
        }
    }
    // Until this commit the server sees none of the seeded rows, so the id returned afterwards
    // refers to a payment it can read.
    tx.commit();
    return newest;
}

// Payments written straight into the served file, created before every other payment so
// the default order (oldest first) pages through them.
void fill_payments(const std::string& db_path, const PaymentBook& book, int count) {
    // These payments are stored as fully applied with no journal entry, so they lengthen the list
    // without adding open balances. Amounts cycle from 0.00 to 996.00: document 1000 gets "3.00".
    bench::seed_documents(db_path, R"(
        INSERT INTO payments (id, book_id, vendor_id, journal_entry_id, payment_number, payment_date, currency,
            amount_total, unapplied_amount, status, funding_account, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, NULL, ?4, ?5, 'USD', ?6, '0.00', 'applied', '1000', 'Seeded payment', ?7, ?7))",
                          count, 10, [&](db::Statement& insert, const bench::SeededDocument& seeded) {
                              insert.bind_all(crypto::uuid_v4(), book.book.book_id, book.vendor,
                                              "SEED-" + std::to_string(seeded.n), seeded.date,
                                              std::to_string(seeded.n % 997) + ".00", seeded.created_at);
                          });
}

// The first and a following page of the payment list in its default order, and a first
// page of 20, over the seeded payments.
void measure_payment_list(const bench::Server& server, const PaymentBook& book, int listed) {
    // The rows must be in place before the first page is requested, and they go into the same
    // database file the server is using.
    fill_payments(server.dir + "/data/corvane.db", book, listed);
    const int fd = bench::connect_to(server.port);
    bench::measure_list_pages(fd, book.book.owner, "payment list (default sort created_at)",
                              bench::book_base(book.book) + "/payments", 30);
    close(fd);
}

}  // namespace payment_bench

int main(int argc, char** argv) {
    namespace pb = payment_bench;
    // Arguments are positional, so setting a later one means giving those before it as well.
    const int units = corvane::bench::arg_or(argc, argv, 1, 500);
    const int connections = corvane::bench::arg_or(argc, argv, 2, 8);
    const int wrk_seconds = corvane::bench::arg_or(argc, argv, 3, 10);
    const int listed = corvane::bench::arg_or(argc, argv, 4, 100000);
    constexpr int kRounds = 3;
    return corvane::bench::run_against_binary("payment", pb::kBootstrap, [&](corvane::bench::Server& server) {
        // Held here for the whole callback, because the raw rounds borrow the connection by
        // reference and all write to the same database.
        const std::unique_ptr<corvane::db::Connection> raw_db =
            corvane::bench::open_raw_database(server, pb::kBootstrap);
        pb::set_up_raw_book(*raw_db);
        const pb::PaymentBook book = pb::set_up_payments(server.port, connections);
        // Both sides get the same `units`, and the round number keeps their keys and document
        // numbers distinct from one round to the next.
        const corvane::bench::RateComparison rates = corvane::bench::best_rates(
            kRounds, [&](int round) { return pb::http_rate(server.port, book, round, units, connections); },
            [&](int round) { return pb::raw_rate(*raw_db, round, units); });
        const std::string http_label =
            "payment + one-bill :apply over HTTP, " + std::to_string(connections) + " connections";
        corvane::bench::report_rates(rates, http_label.c_str(),
                                     "raw SQLite, the rows of both requests, one transaction per request", "units",
                                     kRounds, units);
        // Seeding comes after the rate comparison, so the timed payments run against a small book
        // and only the reads meet the 20,000 documents.
        const auto seed_started = pb::Clock::now();
        const std::string selected = pb::seed_open_documents(server.dir + "/data/corvane.db", book, 10000);
        std::printf("10000 open payments and 10000 open bills seeded in %.1f s\n",
                    std::chrono::duration<double>(pb::Clock::now() - seed_started).count());
        // The path alone is for requests on the open socket; wrk connects by itself and needs the
        // full URL with host and port.
        const std::string target = "/v1/books/" + book.book.book_id + "/workspaces/apply-ap";
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + target + "?payment_id=" + selected;
        const int fd = corvane::bench::connect_to(server.port);
        // Gives the number of bills in an answer as its size. It expects a JSON object with a
        // "bills" member.
        const auto sizes = [](const std::string& body) { return nlohmann::json::parse(body)["bills"].size(); };
        corvane::bench::measure_get(fd, book.book.owner, "workspace, newest payment", target + "?payment_id=" + selected,
                                    200, sizes);
        corvane::bench::measure_get(fd, book.book.owner, "workspace, no parameters", target, 200, sizes);
        close(fd);
        const bool workspace =
            corvane::bench::report_get_under_wrk(url, book.book.owner, wrk_seconds, "GET apply-AP workspace");
        // Runs last because it adds `listed` more payments to the served file, which would
        // otherwise change the workspace figures above.
        pb::measure_payment_list(server, book, listed);
        // Only the wrk result decides the exit code; the list figures are printed either way.
        return workspace ? 0 : 1;
    });
}
