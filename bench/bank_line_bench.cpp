// Statement lines at scale. A book of the real binary is filled (raw SQLite, beside the
// running server) with posted entries on its bank account and CORVANE_BENCH_BANK_LINES
// statement lines (default 1,000,000; 90% on the bank account, 80% matched with a link
// each). Reads over HTTP: the first and a following page of 100 lines, the first and a
// following activity page of the bank account, and a reconciliation run of the bank
// account (median of 20, 5 runs). Writes in process, on the same file: creating a line
// matched at once to a fresh posted entry through the service (read-backs and audit row
// included), against raw SQLite inserting the same line, link and audit rows, each side
// CORVANE_BENCH_BANK_WRITES lines (default 2,000) in one transaction; best of 3 rounds.
// Run: build/bank_line_bench
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_server.h"
#include "support/command_output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/bank_reconciliation/statement_line_service.h"

namespace {

using namespace corvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBootstrap = "bank-line-bench-token";

// Maps an index to a date, 28 days to a month, so that each result is a valid date. n = 30 gives
// 2024-02-03, and the dates repeat after 336 indexes.
std::string day_of(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "2024-%02d-%02d", 1 + (n / 28) % 12, 1 + n % 28);
    return text;
}

std::string stamp(long long n) {
    // Distinct creation times, one millisecond apart, from 2024-01-01.
    const long long seconds = n / 1000, millis = n % 1000;
    // n = 100,000,000 is 100,000 seconds, which gives 2024-01-02T03:46:40.000Z. The month is
    // fixed, so n has to stay below 2,678,400,000, the milliseconds of 31 days; above that the day
    // would pass 31.
    char text[40];
    std::snprintf(text, sizeof text, "2024-01-%02lldT%02lld:%02lld:%02lld.%03lldZ", 1 + seconds / 86400,
                  seconds / 3600 % 24, seconds / 60 % 60, seconds % 60, millis);
    return text;
}

// The owner token and the ids that the fill, the reads and both write sides share.
struct Book {
    std::string owner, book_id, cash, bank, sales;
};

// Posted entries moving `amount` into the bank account against sales, dated by index.
std::vector<std::string> insert_entries(db::Connection& conn, const Book& book, int first, int count,
                                        const std::string& amount) {
    // Numbered parameters are used more than once: the id doubles as source_ref, one date serves
    // both date columns, and one time serves the three time columns.
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                     description, posted_at, created_at, updated_at)
        VALUES (?1, ?2, 'posted', ?3, ?3, ?1, 'manual', 'bench deposit', ?4, ?4, ?4))");
    // The source and functional amounts share a parameter, which is right because the currency is
    // USD at rate 1.
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                   debit_source, credit_source, debit_functional, credit_functional)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
    std::vector<std::string> ids;
    db::Transaction tx(conn);
    // The index only drives the date and the time; the ids are fresh uuids. A later batch may
    // therefore reuse an index without a key clash.
    for (int i = first; i < first + count; ++i) {
        const std::string id = crypto::uuid_v4();
        entry.bind_all(id, book.book_id, day_of(i), stamp(i)).run();
        entry.reset();
        line.bind_all(crypto::uuid_v4(), id, 1, book.bank, amount, "0").run();
        line.reset();
        line.bind_all(crypto::uuid_v4(), id, 2, book.sales, "0", amount).run();
        line.reset();
        ids.push_back(id);
    }
    tx.commit();
    return ids;
}

// Spreads the statement lines over the given entries and links the matched ones. The list of
// entries must not be empty, because its size is the divisor that picks the entry.
void fill_lines(db::Connection& conn, const Book& book, const std::vector<std::string>& entries, int lines) {
    auto insert = conn.prepare(R"(
        INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency, description,
                                          source, reference, status, matched_entry_id, matched_at, created_at,
                                          updated_at)
        VALUES (?1, ?2, ?3, ?4, '25.00', 'USD', ?5, 'bench', ?6, ?7, ?8, ?9, ?10, ?10))");
    auto link = conn.prepare(R"(
        INSERT INTO bank_line_matches (id, book_id, bank_line_id, entry_id, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?5))");
    // A million lines are committed in 20 batches, which frees the write lock for the running
    // server between them.
    constexpr int kPerTransaction = 50000;
    for (int start = 0; start < lines; start += kPerTransaction) {
        db::Transaction tx(conn);
        for (int i = start; i < std::min(lines, start + kPerTransaction); ++i) {
            const std::string id = crypto::uuid_v4();
            // One line in five stays unmatched, which gives the 80% share.
            const bool matched = i % 5 != 0;
            // Wraps around the list. With the default 10,000 entries and a million lines, the
            // entries whose index is a multiple of 5 meet unmatched lines alone, and each of the
            // other 8,000 gets 100 links.
            const int entry = i % static_cast<int>(entries.size());
            // The offset is a little over a day, so the first line is stamped
            // 2024-01-02T03:46:40.000Z. Consecutive lines are one millisecond apart, which gives
            // the paged list distinct creation times.
            const std::string created = stamp(100000000LL + i);
            // Status, entry id and match time have to agree: an unmatched line carries neither an
            // entry nor a time, and gets no link row below.
            const std::optional<std::string> entry_id = matched ? std::optional(entries[entry]) : std::nullopt;
            // The line takes the date of its entry, and its fixed 25.00 equals the amount main
            // passes for these entries. Indexes ending in 9 go to cash; as these are never
            // multiples of 5, the cash lines are all matched and the unmatched ones all lie on the
            // bank account.
            insert
                .bind_all(id, book.book_id, i % 10 == 9 ? book.cash : book.bank, day_of(entry),
                          "card payment " + std::to_string(i), "ref-" + std::to_string(i),
                          matched ? "matched" : "unmatched", entry_id, matched ? std::optional(created) : std::nullopt,
                          created)
                .run();
            insert.reset();
            if (matched) {
                link.bind_all(crypto::uuid_v4(), book.book_id, id, entries[entry], created).run();
                link.reset();
            }
        }
        tx.commit();
    }
}

// Times one request repeated on a single connection. Any method other than GET is sent as a POST
// with the payload.
double median_ms(int port, const std::string& token, const std::string& target, int rounds, std::string* body,
                 const std::string& method = "GET", const std::string& payload = "") {
    bench::KeepAliveClient client(port);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto started = Clock::now();
        // The key of a POST contains a new uuid each time, so each round is a request of its own
        // and not a repeat answered from a stored response.
        const auto [status, answer] = method == "GET"
                                          ? client.get(target, token)
                                          : client.post(target, token, "run-" + std::to_string(i) + crypto::uuid_v4(),
                                                        payload);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        // Any 2xx status passes, as a POST that creates something may answer 201. Otherwise the
        // body goes into the message, since it is the best hint at the cause.
        if (status / 100 != 2) throw std::runtime_error(target + " answered " + std::to_string(status) + ": " + answer);
        // Keeps the first answer, so counts printed from it describe the first run and not a later
        // one.
        if (body && i == 0) *body = answer;
    }
    std::sort(times.begin(), times.end());
    // The true middle for 5 rounds, index 2; for 20 rounds it is index 10, the upper of the two
    // middle values.
    return times[times.size() / 2];
}

// Lines created matched at once through the service, in one transaction; lines per second.
double service_rate(db::Connection& conn, const Book& book, const std::vector<std::string>& entries, int first) {
    const HeaderList headers{{"X-Request-Id", "bench"}};
    const auto started = Clock::now();
    // The transaction is opened here, around the loop, so that both sides pay for one commit per
    // round and the ratio compares the work per line.
    db::Transaction tx(conn);
    // The date uses the same index as insert_entries did, and 40.00 is the amount of the fresh
    // entries, so each line agrees with the entry it is matched to.
    for (size_t i = 0; i < entries.size(); ++i)
        create_bank_line_record(conn, book.book_id, headers,
                                {{"account_id", book.bank},
                                 {"statement_date", day_of(first + static_cast<int>(i))},
                                 {"amount", "40.00"},
                                 {"currency", "USD"},
                                 {"description", "deposit " + std::to_string(i)},
                                 {"source", "bench"},
                                 {"status", "matched"},
                                 {"entry_id", entries[i]}});
    tx.commit();
    return static_cast<double>(entries.size()) / std::chrono::duration<double>(Clock::now() - started).count();
}

// The same rows written raw: the line, its link and its audit row.
double raw_rate(db::Connection& conn, const Book& book, const std::vector<std::string>& entries) {
    // One fixed time serves every row, so formatting times is no part of the raw figure.
    const std::string now = "2024-06-01T00:00:00.000Z";
    std::vector<std::string> images;
    // The JSON for the audit rows is built before the clock starts, leaving the loop with ids,
    // dates, descriptions and inserts.
    for (size_t i = 0; i < entries.size(); ++i)
        images.push_back(json{{"account_id", book.bank}, {"amount", "40.00"}, {"entry", entries[i]}}.dump());
    const auto started = Clock::now();
    db::Transaction tx(conn);
    // The three statements are prepared after the clock has started, so their one-time cost is
    // spread over the round.
    auto line = conn.prepare(R"(
        INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency, description,
                                          source, status, matched_entry_id, matched_at, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, '40.00', 'USD', ?5, 'bench', 'matched', ?6, ?7, ?7, ?7))");
    auto link = conn.prepare(R"(
        INSERT INTO bank_line_matches (id, book_id, bank_line_id, entry_id, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?5))");
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json,
                               request_id, agent_id, performed_by, performed_at)
        VALUES (?1, ?2, 'bank_line', ?3, 'create', NULL, ?4, 'bench', 'authorized-client', 'authorized-client', ?5))");
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string id = crypto::uuid_v4();
        // The line goes in before its link, because main turns foreign keys on for this connection
        // and a reference to a row not yet there could be refused.
        line.bind_all(id, book.book_id, book.bank, day_of(static_cast<int>(i)), "deposit " + std::to_string(i),
                      entries[i], now)
            .run();
        line.reset();
        link.bind_all(crypto::uuid_v4(), book.book_id, id, entries[i], now).run();
        link.reset();
        audit.bind_all(crypto::uuid_v4(), book.book_id, id, images[i], now).run();
        audit.reset();
    }
    tx.commit();
    return static_cast<double>(entries.size()) / std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main() {
    const int lines = bench::env_or("CORVANE_BENCH_BANK_LINES", 1000000);
    const int writes = bench::env_or("CORVANE_BENCH_BANK_WRITES", 2000);
    constexpr int kRounds = 3;
    return bench::run_against_binary("bank_line", kBootstrap, [&](bench::Server& server) {
        // The machine's load is printed here and again at the end, so that figures taken on a busy
        // machine can be recognised.
        std::printf("load: %s", bench::run("uptime").c_str());
        bench::KeepAliveClient client(server.port);
        const bench::BenchBook made = bench::set_up_book(client, kBootstrap, {.code = "BANK", .name = "Bank"});
        // Picks accounts by position: 0 is used as cash, 1 as bank and 3 as sales. A change in the
        // order of the created accounts would silently move the benchmark to others.
        const Book book{made.owner, made.book_id, made.accounts[0], made.accounts[1], made.accounts[3]};

        db::Connection conn(server.dir + "/data/corvane.db");
        // Both settings belong to this connection. The timeout makes it wait up to a minute for a
        // lock held by the running server.
        conn.exec("PRAGMA busy_timeout = 60000; PRAGMA foreign_keys = ON;");
        auto started = Clock::now();
        // One entry per 100 lines, but never fewer than 1,000, so that fill_lines has entries to
        // choose from even for a small line count.
        const std::vector<std::string> entries = insert_entries(conn, book, 0, std::max(1000, lines / 100), "25.00");
        fill_lines(conn, book, entries, lines);
        std::printf("filled %zu posted entries and %d statement lines in %.1f s\n", entries.size(), lines,
                    std::chrono::duration<double>(Clock::now() - started).count());

        const std::string base = "/v1/books/" + book.book_id;
        std::string page;
        const double first = median_ms(server.port, book.owner, base + "/bank-lines?limit=100", 20, &page);
        // A null cursor would throw here, so the list needs more than one page of 100 lines. The
        // page text is reused by the reads below, so it must be parsed before the next call
        // overwrites it.
        const std::string cursor = json::parse(page)["page"]["next_cursor"];
        const double next = median_ms(server.port, book.owner, base + "/bank-lines?limit=100&cursor=" + cursor, 20, nullptr);
        std::printf("statement line list, page of 100: first %.2f ms, following %.2f ms (median of 20)\n", first, next);

        const std::string activity = base + "/bank-account-activity?limit=100&account_id=" + book.bank;
        const double activity_first = median_ms(server.port, book.owner, activity, 20, &page);
        const std::string activity_cursor = json::parse(page)["page"]["next_cursor"];
        const double activity_next =
            median_ms(server.port, book.owner, activity + "&cursor=" + activity_cursor, 20, nullptr);
        std::printf("bank account activity of the bank account (%zu lines), page of 100: first %.2f ms, following "
                    "%.2f ms (median of 20)\n",
                    entries.size(), activity_first, activity_next);

        // Each of the 5 POSTs is a new reconciliation run at the end of the year, after the last
        // date the fill can produce, 2024-12-28.
        const double run_ms = median_ms(server.port, book.owner, base + "/reconciliations", 5, &page, "POST",
                                        json{{"account_id", book.bank}, {"statement_date", "2024-12-31"}}.dump());
        const json run = json::parse(page);
        std::printf("reconciliation run of the bank account: %.1f ms (median of 5; %lld matched, %lld unmatched "
                    "lines; target under 200 ms)\n",
                    run_ms, run["matched_count"].get<long long>(), run["unmatched_count"].get<long long>());

        double best_service = 0, best_raw = 0;
        for (int round = 0; round < kRounds; ++round) {
            // Gives each round its own range of indexes: with 2,000 writes the rounds start at
            // 1000, 3000 and 5000. service_rate must get the same start, or its dates would no
            // longer match those of the entries.
            const int first_entry = 1000 + round * writes;
            // The entries are inserted outside both timings. Their 40.00 sets them apart from the
            // 25.00 of the fill.
            const std::vector<std::string> fresh = insert_entries(conn, book, first_entry, writes, "40.00");
            // Both sides match the same fresh entries, the service first, so after a round each
            // entry has one line from either side.
            best_service = std::max(best_service, service_rate(conn, book, fresh, first_entry));
            best_raw = std::max(best_raw, raw_rate(conn, book, fresh));
        }
        std::printf("create a line matched at once, through the service: %.0f lines/s\n", best_service);
        std::printf("raw SQLite, the same line, link and audit rows: %.0f lines/s\n", best_raw);
        // The ratio sets the best round of one side against the best of the other, which need not
        // be the same round.
        std::printf("service / raw: %.2f (target at least 0.50; best of %d rounds of %d lines, one transaction "
                    "each)\n",
                    best_service / best_raw, kRounds, writes);
        std::printf("load: %s", bench::run("uptime").c_str());
        return 0;
    });
}
