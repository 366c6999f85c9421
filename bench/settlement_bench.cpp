// Processor settlements written through the service against raw SQLite writing the same
// rows. A book of the real binary gets its accounts through the routes; then, in process on
// the same file, CORVANE_BENCH_SETTLEMENTS settlements (default 2,000) of gross 100.00, tax
// 10.00, fee 2.50, refund 5.00 and reserve 10.00 are created by create_settlement_from_payload
// (validation, numbering, the six-line posted entry, the row, the read-back and the audit
// row) in one transaction, against raw inserts of the same entry, lines, settlement row and
// audit row in one transaction; best of 3 rounds each.
// Run: build/settlement_bench
#include "support/bench_book.h"
#include "support/bench_main.h"
#include "support/bench_server.h"
#include "support/command_output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/settlements/settlement_creation.h"

namespace {

using namespace corvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// run_against_binary and set_up_book must be given the same token: the first owner token is
// enrolled with it.
constexpr const char* kBootstrap = "settlement-bench-token";

// Both rates post to these same ids. The members are all strings and are filled by position in
// main, so a swapped pair would still compile.
struct Accounts {
    std::string bank, gross, tax, fee, refund, reserve;
};

// Returns settlements per second. The payload is built once before the clock starts, so the loop
// pays for the creation call alone and every round sends identical input.
double service_rate(db::Connection& conn, const std::string& book_id, const Accounts& a, int count) {
    const HeaderList headers{{"X-Request-Id", "bench"}};
    // The net has to agree with the parts: 100.00 + 10.00 - 2.50 - 5.00 - 10.00 = 92.50. The date
    // lies in fiscal year 2024, the one set_up_book opens.
    const json payload = {{"transaction_date", "2024-05-04"}, {"bank_account", a.bank},    {"gross_amount", "100.00"},
                          {"tax_amount", "10.00"},            {"fee_amount", "2.50"},      {"refund_amount", "5.00"},
                          {"reserve_amount", "10.00"},        {"net_amount", "92.50"},     {"gross_account_id", a.gross},
                          {"tax_account_id", a.tax},          {"fee_account_id", a.fee},   {"refund_account_id", a.refund},
                          {"reserve_account_id", a.reserve},  {"party_name", "Bench Payments"}};
    // The clock starts before the transaction opens and is read after the commit, so the commit's
    // writing is part of the rate, as it is in raw_rate.
    const auto started = Clock::now();
    db::Transaction tx(conn);
    for (int i = 0; i < count; ++i)
        create_settlement_from_payload(conn, book_id, payload, headers, std::nullopt, std::nullopt);
    tx.commit();
    return count / std::chrono::duration<double>(Clock::now() - started).count();
}

// The floor to compare with: the same rows with no validation, numbering or read-back. Statements,
// timestamp and audit image are prepared before the clock starts, which leaves binding, stepping,
// ids and the commit to be timed.
double raw_rate(db::Connection& conn, const std::string& book_id, const Accounts& a, int round, int count) {
    const std::string now = "2024-05-04T10:00:00.000Z";
    // ?3 is both entry number and document number, and ?5 fills all three timestamps.
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
                                     source_type, document_number, description, posted_at, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'posted', '2024-05-04', '2024-05-04', ?4, 'settlement', ?3, 'Settlement from Bench', ?5,
                ?5, ?5))");
    // At an exchange rate of 1 the source and functional amounts are equal, so ?5 and ?6 each fill
    // two columns.
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
                                   credit_source, debit_functional, credit_functional, dimension_json)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, '[]'))");
    auto settlement = conn.prepare(R"(
        INSERT INTO settlements (id, book_id, journal_entry_id, settlement_kind, party_kind, party_name, currency,
                                 gross_amount, tax_amount, fee_amount, refund_amount, reserve_amount, net_amount,
                                 bank_account_id, gross_account_id, tax_account_id, fee_account_id, refund_account_id,
                                 reserve_account_id, dimensions_json, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'external_net', 'external_counterparty', 'Bench Payments', 'USD', '100.00', '10.00', '2.50',
                '5.00', '10.00', '92.50', ?4, ?5, ?6, ?7, ?8, ?9, '[]', 'posted', ?10, ?10))");
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json, request_id,
                               agent_id, performed_by, performed_at)
        VALUES (?1, ?2, 'settlement', ?3, 'create', NULL, ?4, 'bench', 'authorized-client', 'authorized-client', ?5))");
    const std::string image = json{{"gross_amount", "100.00"}, {"net_amount", "92.50"}, {"status", "posted"}}.dump();
    // The lines must balance: debits 92.50 + 2.50 + 5.00 + 10.00 = 110.00, credits 100.00 + 10.00
    // = 110.00. The account pointers refer to the caller's strings, which outlive this table.
    const struct {
        const std::string* account;
        const char* debit;
        const char* credit;
    } lines[] = {{&a.bank, "92.50", "0"}, {&a.fee, "2.50", "0"},   {&a.refund, "5.00", "0"},
                 {&a.reserve, "10.00", "0"}, {&a.gross, "0", "100.00"}, {&a.tax, "0", "10.00"}};
    const auto started = Clock::now();
    db::Transaction tx(conn);
    for (int i = 0; i < count; ++i) {
        // Both ids are made up front because the entry's source_ref names the settlement, whose
        // row is inserted only later.
        const std::string entry_id = crypto::uuid_v4(), id = crypto::uuid_v4();
        // Rows of earlier rounds stay in the database, so the round is part of the number: RAW-0-7
        // and RAW-1-7 do not collide.
        const std::string number = "RAW-" + std::to_string(round) + "-" + std::to_string(i);
        // The entry goes in before the lines and the settlement that refer to it, since main turns
        // foreign keys on.
        entry.bind_all(entry_id, book_id, number, "settlement:" + id, now).run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // run here is followed by a reset.
        entry.reset();
        int line_no = 0;
        for (const auto& l : lines) {
            // The temporary id lives until the end of the full expression, which includes run().
            // Line numbers go from 1 to 6.
            line.bind_all(crypto::uuid_v4(), entry_id, ++line_no, *l.account, l.debit, l.credit).run();
            line.reset();
        }
        settlement.bind_all(id, book_id, entry_id, a.bank, a.gross, a.tax, a.fee, a.refund, a.reserve, now).run();
        settlement.reset();
        audit.bind_all(crypto::uuid_v4(), book_id, id, image, now).run();
        audit.reset();
    }
    tx.commit();
    return count / std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main() {
    // Settlements per round and per side, so the default leaves 3 * 2 * 2000 = 12,000 settlements
    // in the book at the end.
    const int count = bench::env_or("CORVANE_BENCH_SETTLEMENTS", 2000);
    constexpr int kRounds = 3;
    return bench::run_against_binary("settlement", kBootstrap, [&](bench::Server& server) {
        // Load is printed before and after the rounds, so a result taken on a busy machine can be
        // recognised.
        std::printf("load: %s", bench::run("uptime").c_str());
        bench::KeepAliveClient client(server.port);
        const bench::BenchBook book = bench::set_up_book(client, kBootstrap, {.code = "SET", .name = "Settlements"});
        const std::string base = "/v1/books/" + book.book_id;
        // Creates one account through the route and returns its id; created_id throws on any
        // answer but 201, which ends the run before anything is timed.
        auto account = [&](const char* name, const char* type, const char* balance, const char* category) {
            return bench::created_id(
                client.post(base + "/accounts", book.owner, std::string("acct-") + name,
                            json{{"name", name}, {"type", type}, {"normal_balance", balance}, {"report_category", category}}
                                .dump()),
                name);
        };
        // Order follows the members of Accounts. Indexes 1 and 3 are bank and sales in the order
        // set_up_book adds them: cash, bank, equity, sales.
        const Accounts accounts{book.accounts[1],
                                book.accounts[3],
                                account("Sales Tax", "liability", "credit", "current_liability"),
                                account("Processor Fees", "expense", "debit", "expense"),
                                account("Refunds", "expense", "debit", "expense"),
                                account("Reserve", "asset", "debit", "current_asset")};

        db::Connection conn(server.dir + "/data/corvane.db");
        // The running server has the same file open, so a held lock is waited for up to 60
        // seconds. SQLite's foreign key setting belongs to the connection, and both sides run on
        // this one.
        conn.exec("PRAGMA busy_timeout = 60000; PRAGMA foreign_keys = ON;");
        double service = 0, raw = 0;
        // The sides alternate, so the growth of the tables is spread over both instead of
        // burdening whichever ran last.
        for (int round = 0; round < kRounds; ++round) {
            service = std::max(service, service_rate(conn, book.book_id, accounts, count));
            raw = std::max(raw, raw_rate(conn, book.book_id, accounts, round, count));
        }
        std::printf("settlements created through the service: %.0f settlements/s\n", service);
        std::printf("raw SQLite, the same entry, six lines, row and audit row: %.0f settlements/s\n", raw);
        // A service rate of 3000 against a raw rate of 5000 prints 0.60. A missed target only
        // shows in the text; the exit code does not change.
        std::printf("service / raw: %.2f (target at least 0.50; best of %d rounds of %d, one transaction each)\n",
                    service / raw, kRounds, count);
        std::printf("load: %s", bench::run("uptime").c_str());
        return 0;
    });
}
