// Journal entries over HTTP against raw SQLite, and the read of one entry under wrk.
// Write: POST /v1/books/{book_id}/entries with a two-line draft on keep-alive loopback
// connections against the real binary, one request per entry, each with its own
// Idempotency-Key, from 1, 4 and 16 clients. Raw: the rows one such request commits (the
// entry, its two lines, its kept search text, the audit row, the book's time stamp, the
// token's last use, the idempotency row), with the same ids and keys, into a copy of the
// service's own database taken after its set-up, every trigger firing, with the service's
// pragmas (the same full sync of every commit, the same automatic checkpoint), one
// transaction per entry, from as many connections as clients.
// The sides alternate six times at each load; prints both median rates and the median and
// range of the rounds' ratios, with the machine's load. Read: GET
// /v1/books/{book_id}/entries/{entry_id} under wrk, 8 connections; prints requests per second
// and p99 latency. Prints the longest the write-ahead log got while posting, on both sides.
// Run: build/journal_post_bench [entries per round, 400] [rounds, 6] [wrk seconds, 10]
// JOURNAL_POST_BENCH_BINARY=<path> serves the HTTP side from another build of the service.
#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_compare.h"
#include "support/bench_http.h"
#include "support/bench_load.h"
#include "support/bench_log_peak.h"
#include "support/bench_main.h"
#include "support/bench_server.h"
#include "support/bench_wrk.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "state/entry_search_texts.h"

namespace {

using namespace corvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBootstrap = "journal-post-bench-token";

using Client = bench::KeepAliveClient;

using Ledger = bench::BenchBook;
using bench::created_id;

// One debit and one credit of an amount that depends on n, in January 2024.
json two_line_entry(const std::vector<std::string>& accounts, int n) {
    const std::string amount = std::to_string(100 + n % 900) + ".25";
    auto line = [&](const std::string& account, const char* side) {
        return json{{"account_id", account}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, amount}};
    };
    return json{{"transaction_date", "2024-01-15"},
                {"posting_date", "2024-01-15"},
                {"source_ref", "bench:" + std::to_string(n)},
                {"source_type", "manual"},
                {"description", "Bench entry " + std::to_string(n)},
                {"lines", {line(accounts[0], "debit_source"), line(accounts[2], "credit_source")}}};
}

// The book of bench_book.h; the server's pool and statement caches warmed with a few entries.
Ledger set_up_ledger(int port) {
    Client client(port);
    Ledger ledger = bench::set_up_book(client, kBootstrap);
    bench::warm_up(client, ledger, "/entries", 50, [&](int i) { return two_line_entry(ledger.accounts, -1 - i); });
    return ledger;
}

// Entries first .. first + requests - 1, each under the key "e-<n>".
double http_rate(int port, const Ledger& ledger, int first, int requests, int connections,
                 std::vector<double>& latencies) {
    std::vector<std::string> bodies;
    for (int i = 0; i < requests; ++i) bodies.push_back(two_line_entry(ledger.accounts, first + i).dump());
    return bench::post_rate(port, "/v1/books/" + ledger.book_id + "/entries", ledger.owner,
                            "e-" + std::to_string(first) + "-", bodies, connections, &latencies);
}

// The median and p99 of every POST of the rounds, and their ratio.
void report_latencies(std::vector<double> latencies, int connections) {
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    const double p50 = latencies[latencies.size() / 2];
    const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    std::printf("POST latency at %d connections over %zu entries: p50 %.2f ms, p99 %.2f ms, p99 / p50 %.1f "
                "(target under 5)\n",
                connections, latencies.size(), p50 / 1000, p99 / 1000, p99 / p50);
}

// The ids the raw side writes with: the service's own book, its policy, the two accounts the
// drafts use and the owner token's stored digest, read from the copy of the service's file.
struct RawIds {
    std::string book, policy, debit_account, credit_account, token_digest;
};

// The raw database is a copy of the service's own, taken once its book is set up and warmed:
// the same schema, rows and ids, so each raw entry writes rows of exactly the request's size.
RawIds copy_service_database(const bench::Server& server, const Ledger& ledger, const std::string& raw_path) {
    {
        db::Connection live(server.dir + "/data/corvane.db");
        db::copy_database_into(live, raw_path);
    }
    db::Connection copy(raw_path);
    auto text = [&](const std::string& sql, const std::string& value) {
        auto statement = copy.prepare(sql);
        statement.bind_all(value);
        if (!statement.step()) throw std::runtime_error("the copy of the service's file has no row for " + sql);
        return statement.column_text(0);
    };
    return RawIds{ledger.book_id,
                  text("SELECT id FROM book_policies WHERE book_id = ?1 ORDER BY effective_from LIMIT 1", ledger.book_id),
                  ledger.accounts[0], ledger.accounts[2],
                  text("SELECT token FROM api_tokens WHERE label = ?1", "bench owner")};
}

constexpr int kLines = 2;

struct RawEntry {
    int n = 0;
    std::string id, key, hash, audit_id, idempotency_id, amount, resource, search_text;
    std::int64_t search_digest = 0;
    std::string line_ids[kLines];
};

// Rows of the same shape and size as the requests of entries first .. first + requests - 1
// write, under the keys http_rate gives them.
std::vector<RawEntry> raw_entries(const RawIds& ids, int first, int requests, const std::string& now) {
    std::vector<RawEntry> rows;
    for (int i = first; i < first + requests; ++i) {
        RawEntry row{i,
                     crypto::uuid_v4(),
                     "e-" + std::to_string(first) + "-" + std::to_string(i - first),
                     crypto::sha256_hex(std::to_string(i)),
                     crypto::uuid_v4(),
                     crypto::uuid_v4(),
                     std::to_string(100 + i % 900) + ".25",
                     "",
                     "",
                     0,
                     {}};
        // The entry as the service answers it, audits it and keeps its search text.
        JournalEntryRows written;
        written.columns = {row.id, ids.book, std::nullopt, "draft", "2024-01-15", "2024-01-15", ids.policy,
                           "bench:" + std::to_string(i), "manual", std::nullopt, "Bench entry " + std::to_string(i),
                           std::nullopt, std::nullopt, "idem:" + row.key, "authorized-client", std::nullopt, now};
        for (int l = 0; l < kLines; ++l) {
            row.line_ids[l] = crypto::uuid_v4();
            const bool debit = l == 0;
            JournalLineRow line;
            line.id = row.line_ids[l];
            line.line_no = l + 1;
            line.account_id = debit ? ids.debit_account : ids.credit_account;
            line.source_currency = "USD";
            line.exchange_rate = "1";
            line.debit_source = line.debit_functional = debit ? row.amount : "0.00";
            line.credit_source = line.credit_functional = debit ? "0.00" : row.amount;
            written.lines.push_back(std::move(line));
        }
        row.resource = journal_entry_text(written);
        row.search_text = journal_entry_search_text(written);
        row.search_digest = entry_search_text_digest(row.id, ids.book, row.search_text);
        rows.push_back(std::move(row));
    }
    return rows;
}

// One connection of the raw side, its statements prepared before the clock starts.
class RawWriter {
public:
    RawWriter(const std::string& path, const RawIds& ids) : conn_(path), ids_(ids) {
        conn_.exec(kConnectionInitSql);
        entry_ = conn_.prepare(R"(
            INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, policy_id,
                source_ref, source_type, document_number, description, request_id, agent_id, created_at, updated_at)
            VALUES (?1, ?6, NULL, 'draft', '2024-01-15', '2024-01-15', ?7, ?2, 'manual', NULL, ?3, ?4,
                    'authorized-client', ?5, ?5))");
        line_ = conn_.prepare(R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                debit_source, credit_source, debit_functional, credit_functional)
            VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
        audit_ = conn_.prepare(R"(
            INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json,
                                   request_id, agent_id, performed_by, performed_at)
            VALUES (?1, ?6, 'journal_entry', ?2, 'create_draft', NULL, ?3, ?4, 'authorized-client',
                    'authorized-client', ?5))");
        search_text_ = conn_.prepare(R"(
            INSERT OR REPLACE INTO journal_entry_search_texts (entry_id, book_id, search_text, text_digest)
            VALUES (?1, ?4, ?2, ?3))");
        touch_book_ = conn_.prepare("UPDATE books SET updated_at = ?1 WHERE id = ?2");
        token_use_ = conn_.prepare("UPDATE api_tokens SET last_used_at = ?1 WHERE token = ?2");
        record_ = conn_.prepare(R"(
            INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code,
                                          response_blob, created_at)
            VALUES (?1, ?6, ?7, ?2, ?3, 201, ?4, ?5))");
        scope_ = "POST /v1/books/" + ids_.book + "/entries";
    }

    db::Connection& conn() { return conn_; }

    void write(const RawEntry& row, const std::string& now) {
        db::Transaction tx(conn_, db::Transaction::Mode::Immediate);
        token_use_.bind_all(now, ids_.token_digest).run();
        token_use_.reset();
        const std::string n = std::to_string(row.n);
        entry_.bind_all(row.id, "bench:" + n, "Bench entry " + n, "idem:" + row.key, now, ids_.book, ids_.policy).run();
        entry_.reset();
        for (int l = 0; l < kLines; ++l) {
            const bool debit = l == 0;
            line_.bind_all(row.line_ids[l], row.id, l + 1, debit ? ids_.debit_account : ids_.credit_account,
                           debit ? row.amount : "0.00", debit ? "0.00" : row.amount)
                .run();
            line_.reset();
        }
        search_text_.bind_all(row.id, row.search_text, row.search_digest, ids_.book).run();
        search_text_.reset();
        audit_.bind_all(row.audit_id, row.id, row.resource, "idem:" + row.key, now, ids_.book).run();
        audit_.reset();
        touch_book_.bind_all(now, ids_.book).run();
        touch_book_.reset();
        record_.bind_all(row.idempotency_id, row.key, row.hash, row.resource, now, ids_.book, scope_).run();
        record_.reset();
        tx.commit();
    }

private:
    db::Connection conn_;
    const RawIds ids_;
    std::string scope_;
    db::Statement entry_, line_, audit_, search_text_, touch_book_, token_use_, record_;
};

// CPU seconds a process's threads have run so far, from the scheduler's own count of each
// (/proc/<pid>/task/*/schedstat, in nanoseconds). The user and system times of /proc/<pid>/stat
// are sampled at the timer tick, which a thread that wakes for a moment at a time is charged
// with far above what it ran; the raw side's thread clock is exact too.
double process_cpu_seconds(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ran = 0;
        if (in >> ran) total += static_cast<double>(ran) / 1e9;
    }
    return total;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The raw side's rate with one connection per writer, each entry its own transaction; adds
// the writers' CPU seconds to `cpu`.
double raw_rate(std::vector<std::unique_ptr<RawWriter>>& writers, const RawIds& ids, int first, int requests,
                double& cpu) {
    const std::string now = "2024-01-15T10:00:00.000Z";
    const std::vector<RawEntry> rows = raw_entries(ids, first, requests, now);
    std::atomic<int> next = 0;
    std::atomic<int> failures = 0;
    std::mutex cpu_mutex;
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (auto& writer : writers)
        threads.emplace_back([&, w = writer.get()] {
            const double cpu_before = thread_cpu_seconds();
            for (int i = next++; i < requests; i = next++) {
                try {
                    w->write(rows[static_cast<size_t>(i)], now);
                } catch (const std::exception& e) {
                    if (failures++ == 0) std::fprintf(stderr, "raw write failed: %s\n", e.what());
                }
            }
            const double used = thread_cpu_seconds() - cpu_before;
            std::lock_guard lock(cpu_mutex);
            cpu += used;
        });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (failures) std::fprintf(stderr, "%d raw writes failed\n", failures.load());
    return requests / seconds;
}

// p99 of one entry read by id under wrk; false when wrk did not run.
bool read_under_wrk(int port, const Ledger& ledger, int seconds) {
    Client client(port);
    const std::string id = created_id(client.post("/v1/books/" + ledger.book_id + "/entries", ledger.owner, "read-me",
                                                  two_line_entry(ledger.accounts, 7).dump()),
                                      "entry to read");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/v1/books/" + ledger.book_id + "/entries/" + id;
    return bench::report_get_under_wrk(url, ledger.owner, seconds, "GET one entry by id");
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = bench::arg_or(argc, argv, 1, 400);
    const int rounds = bench::arg_or(argc, argv, 2, 6);
    const int wrk_seconds = bench::arg_or(argc, argv, 3, 10);
    return bench::run_against_binary("journal post", kBootstrap, [&](bench::Server& server) {
        const Ledger ledger = set_up_ledger(server.port);
        const RawIds raw_ids = copy_service_database(server, ledger, server.dir + "/raw.db");
        std::printf("load before: %s\n", bench::machine_load().c_str());
        double http_log_peak = 0;
        double raw_log_peak = 0;
        int first = 0;
        std::vector<int> client_counts = {1, 4, 16};
        if (const char* only = std::getenv("JOURNAL_POST_BENCH_CLIENTS"); only && std::atoi(only) > 0)
            client_counts = {std::atoi(only)};
        for (const int clients : client_counts) {
            std::vector<std::unique_ptr<RawWriter>> writers;
            for (int c = 0; c < clients; ++c) writers.push_back(std::make_unique<RawWriter>(server.dir + "/raw.db", raw_ids));
            std::vector<double> latencies;
            std::vector<double> http_cpu, raw_cpu;
            const bench::AlternatedRates rates = bench::alternate_rates(
                rounds,
                [&](int) {
                    bench::LogPeak peak(server.dir + "/data/corvane.db");
                    const double cpu_before = process_cpu_seconds(server.pid);
                    const double rate = http_rate(server.port, ledger, first, requests, clients, latencies);
                    http_cpu.push_back((process_cpu_seconds(server.pid) - cpu_before) / requests);
                    http_log_peak = std::max(http_log_peak, peak.mebibytes());
                    return rate;
                },
                [&](int) {
                    bench::LogPeak peak(server.dir + "/raw.db");
                    double cpu = 0;
                    const double rate = raw_rate(writers, raw_ids, first, requests, cpu);
                    raw_cpu.push_back(cpu / requests);
                    raw_log_peak = std::max(raw_log_peak, peak.mebibytes());
                    first += requests;
                    return rate;
                });
            const std::string label = "two-line drafts, " + std::to_string(clients) + (clients == 1 ? " client" : " clients") +
                                      " / " + std::to_string(clients) + (clients == 1 ? " connection" : " connections");
            bench::report_alternated_rates(rates, label, "entries", clients == 1 ? 0.80 : clients == 16 ? 1.20 : 1.00);
            report_latencies(std::move(latencies), clients);
            std::printf("CPU per entry at %d connections: service %.2f ms (the whole process), raw SQLite %.2f ms "
                        "(medians)\n",
                        clients, bench::median_of(http_cpu) * 1000, bench::median_of(raw_cpu) * 1000);
        }
        std::printf("write-ahead log at its longest while posting: service %.1f MiB, raw SQLite %.1f MiB "
                    "(bound: the 16 MiB journal size limit)\n",
                    http_log_peak, raw_log_peak);
        return read_under_wrk(server.port, ledger, wrk_seconds) ? 0 : 1;
    }, "JOURNAL_POST_BENCH_BINARY");
}
