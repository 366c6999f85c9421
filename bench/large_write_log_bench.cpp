// The longest the write-ahead log gets under large writes sent at once, against the real
// binary on a fresh book: 1, 8 and 16 invoices of 5,000 lines (one amount line each,
// about 240 KB a body) from as many keep-alive clients at once, each after the log was
// emptied (POST /api/admin/database:maintain with checkpoint_truncate); then a book of
// drafts built by 8 clients, each POSTing entries:batchCreate with 100 ten-line entries and
// entries:batchPost with their ids, until the book holds the lines asked for. Prints each
// peak with the time the writes took and the machine's load, and its bound: the 16 MiB
// journal size limit plus one write's own pages (the log of the single invoice; of one more
// batch's drafts or their posting, each alone, for the build). Between them, when four of
// those invoices sent at once and a two-line entry sent 60 ms later are each answered.
// Then, with reports: the log's peak while clients read the income statement on the cash
// basis back to back beside writers (one reader beside one writer of two-line entries for
// 20 s; three readers beside four writers of those invoices and four of two-line entries for
// 30 s), against the same bound. Small writes beside large ones: twelve writers of two-line
// entries for 20 s beside three writers of those invoices, then beside three writers of
// batches of 100 ten-line drafts (the entries' answers, median and 90th percentile, and
// their rate). And six times, a two-line entry sent 30 ms after one of those invoices and
// 30 ms before one eight times as large: when each is answered.
// Run: build/large_write_log_bench [invoice lines, 5000] [batch-build lines, 200000]
// LARGE_WRITE_LOG_BENCH_BINARY=<path> serves from another build of the service.
// LARGE_WRITE_LOG_BENCH_PARTS=peaks,behind,readers,beside,between,build runs only those named.
#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_compare.h"
#include "support/bench_http.h"
#include "support/bench_log_peak.h"
#include "support/bench_main.h"
#include "support/bench_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBootstrap = "large-write-log-bench-token";
constexpr int kBatchClients = 8;
constexpr int kEntriesPerBatch = 100;
constexpr int kLinesPerEntry = 10;

// Runs `send(client)` once on each of `clients` threads, started together; the seconds it took.
double at_once(int port, int clients, const std::function<void(bench::KeepAliveClient&, int)>& send) {
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    Clock::time_point start;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            bench::KeepAliveClient client(port);
            if (++ready == clients) start = Clock::now();
            while (ready < clients) std::this_thread::yield();
            try {
                send(client, c);
            } catch (const std::exception& e) {
                if (failures++ == 0) std::fprintf(stderr, "%s\n", e.what());
            }
        });
    for (auto& thread : threads) thread.join();
    if (failures > 0) throw std::runtime_error(std::to_string(failures.load()) + " clients failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void empty_the_log(bench::KeepAliveClient& client, const bench::BenchBook& book) {
    static int emptied = 0;
    const auto [status, body] = client.post("/api/admin/database:maintain", book.owner,
                                            "maintain-" + std::to_string(++emptied), R"({"checkpoint_truncate":true})");
    if (status != 200) throw std::runtime_error("maintain: " + body);
}

// Ten lines of an amount that depends on n: five debits and five credits.
json ten_line_entry(const bench::BenchBook& book, int n) {
    const std::string amount = std::to_string(1 + n % 97) + ".50";
    json lines = json::array();
    for (int i = 0; i < kLinesPerEntry; ++i)
        lines.push_back({{"account_id", book.accounts[i % 2 == 0 ? 0 : 2]},
                         {"source_currency", "USD"},
                         {"exchange_rate", "1"},
                         {i % 2 == 0 ? "debit_source" : "credit_source", amount}});
    return {{"transaction_date", "2024-02-01"},
            {"posting_date", "2024-02-01"},
            {"source_ref", "batch:" + std::to_string(n)},
            {"source_type", "manual"},
            {"description", "Batch entry " + std::to_string(n)},
            {"lines", lines}};
}

// Whether the part is among those LARGE_WRITE_LOG_BENCH_PARTS names (all when it is unset).
bool part_runs(const char* part) {
    const char* parts = std::getenv("LARGE_WRITE_LOG_BENCH_PARTS");
    if (parts == nullptr || *parts == '\0') return true;
    const std::string list = std::string(",") + parts + ",";
    return list.find(std::string(",") + part + ",") != std::string::npos;
}

// Threads that each call `work(client, thread, n)` on a client of their own until `seconds`
// have passed; the seconds each call took, by the kind of its thread.
struct Crowd {
    int threads = 0;
    std::function<int(int)> kind_of;  // the kind of each thread's writes
    std::function<void(bench::KeepAliveClient&, int thread, int n)> work;
};
std::vector<std::vector<double>> run_for(int port, double seconds, const Crowd& crowd, int kinds) {
    std::vector<std::vector<double>> times(static_cast<std::size_t>(kinds));
    std::mutex mutex;
    std::atomic<int> failures{0};
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < crowd.threads; ++t)
        threads.emplace_back([&, t] {
            bench::KeepAliveClient client(port);
            for (int n = 0; Clock::now() < until && failures == 0; ++n) {
                const auto start = Clock::now();
                try {
                    crowd.work(client, t, n);
                } catch (const std::exception& e) {
                    if (failures++ == 0) std::fprintf(stderr, "%s\n", e.what());
                    return;
                }
                std::lock_guard lock(mutex);
                times[static_cast<std::size_t>(crowd.kind_of(t))].push_back(
                    std::chrono::duration<double>(Clock::now() - start).count());
            }
        });
    for (auto& thread : threads) thread.join();
    if (failures > 0) throw std::runtime_error(std::to_string(failures.load()) + " clients failed");
    return times;
}

double at_fraction(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int invoice_lines = bench::arg_or(argc, argv, 1, 5000);
    const int build_lines = bench::arg_or(argc, argv, 2, 200000);
    return bench::run_against_binary("large write log", kBootstrap, [&](bench::Server& server) {
        const std::string database = server.dir + "/data/corvane.db";
        bench::KeepAliveClient client(server.port);
        const bench::BenchBook book = bench::set_up_book(client, kBootstrap);
        const std::string base = bench::book_base(book);
        const std::string customer = bench::create_counterparty(client, book, "customers", "Large Buyer");
        json lines = json::array();
        for (int k = 0; k < invoice_lines; ++k) lines.push_back({{"description", "L" + std::to_string(k)}, {"amount_total", "1.00"}});
        const std::string invoice = json{{"customer_id", customer},
                                         {"issue_date", "2024-03-01"},
                                         {"due_date", "2024-03-31"},
                                         {"currency", "USD"},
                                         {"lines", lines}}
                                        .dump();
        std::printf("load before: %s\n", bench::machine_load().c_str());
        double one_write = 0;
        int sent = 0;
        for (const int clients : {1, 8, 16}) {
            if (!part_runs("peaks")) break;
            empty_the_log(client, book);
            bench::LogPeak peak(database);
            const double seconds = at_once(server.port, clients, [&](bench::KeepAliveClient& own, int c) {
                const auto [status, body] = own.post(base + "/invoices", book.owner,
                                                     "invoice-" + std::to_string(sent + c), invoice);
                if (status != 201) throw std::runtime_error("invoice: " + std::to_string(status) + " " + body.substr(0, 200));
            });
            sent += clients;
            const double mib = peak.mebibytes();
            if (clients == 1) one_write = mib;
            std::printf("%d-line invoices, %2d at once: log at its longest %.1f MiB (bound %.1f MiB), %.2f s; load %s\n",
                        invoice_lines, clients, mib, 16.0 + one_write, seconds, bench::machine_load().c_str());
        }

        // Four invoices at once and a two-line entry 60 ms later: when each is answered.
        if (part_runs("behind")) {
            json entry = ten_line_entry(book, -1);
            entry["lines"] = json::array({entry["lines"][0], entry["lines"][1]});
            std::vector<double> answered(5, 0);
            const auto start = Clock::now();
            at_once(server.port, 5, [&](bench::KeepAliveClient& own, int c) {
                const bool small = c == 4;
                if (small) std::this_thread::sleep_for(std::chrono::milliseconds(60));
                const auto [status, body] =
                    small ? own.post(base + "/entries", book.owner, "behind", entry.dump())
                          : own.post(base + "/invoices", book.owner, "ahead-" + std::to_string(c), invoice);
                if (status != 201) throw std::runtime_error("write: " + std::to_string(status) + " " + body.substr(0, 200));
                answered[static_cast<std::size_t>(c)] = std::chrono::duration<double>(Clock::now() - start).count();
            });
            std::sort(answered.begin(), answered.begin() + 4);
            std::printf("4 invoices at once and a two-line entry 60 ms later: invoices answered at %.2f, %.2f, %.2f and "
                        "%.2f s, the entry at %.2f s; load %s\n",
                        answered[0], answered[1], answered[2], answered[3], answered[4], bench::machine_load().c_str());
        }

        json two_line = ten_line_entry(book, -1);
        two_line["lines"] = json::array({two_line["lines"][0], two_line["lines"][1]});
        std::atomic<int> keys{0};
        const auto post_invoice = [&](bench::KeepAliveClient& own, const std::string& body) {
            const auto [status, answer] = own.post(base + "/invoices", book.owner, "invoice-k" + std::to_string(keys++), body);
            if (status != 201) throw std::runtime_error("invoice: " + std::to_string(status) + " " + answer.substr(0, 200));
        };
        const auto post_entry = [&](bench::KeepAliveClient& own) {
            const auto [status, answer] = own.post(base + "/entries", book.owner, "entry-k" + std::to_string(keys++),
                                                   two_line.dump());
            if (status != 201) throw std::runtime_error("entry: " + std::to_string(status) + " " + answer.substr(0, 200));
        };
        // The log's peak while reports are read back to back beside writers.
        if (part_runs("readers")) {
            // The book the reports read: eight of the invoices at least.
            for (; sent < 8; ++sent) post_invoice(client, invoice);
            const std::string report =
                base + "/reports/income-statement?date_from=2024-01-01&date_to=2024-12-31&basis=cash";
            struct Case {
                int readers, large, small;
                double seconds;
            };
            for (const Case c : {Case{1, 0, 1, 20}, Case{3, 4, 4, 30}}) {
                empty_the_log(client, book);
                bench::LogPeak peak(database);
                const Crowd crowd{c.readers + c.large + c.small,
                                  [&](int t) { return t < c.readers ? 0 : t < c.readers + c.large ? 1 : 2; },
                                  [&](bench::KeepAliveClient& own, int t, int) {
                                      if (t < c.readers) {
                                          const auto [status, answer] = own.get(report, book.owner);
                                          if (status != 200)
                                              throw std::runtime_error("report: " + std::to_string(status) + " " +
                                                                       answer.substr(0, 200));
                                      } else if (t < c.readers + c.large) {
                                          post_invoice(own, invoice);
                                      } else {
                                          post_entry(own);
                                      }
                                  }};
                const auto times = run_for(server.port, c.seconds, crowd, 3);
                std::printf("%d report reader%s beside %d invoice and %d entry writers for %.0f s: log at its longest "
                            "%.1f MiB (bound %.1f MiB); %zu reports (median %.2f s), %zu invoices, %zu entries; load %s\n",
                            c.readers, c.readers == 1 ? "" : "s", c.large, c.small, c.seconds, peak.mebibytes(),
                            16.0 + one_write, times[0].size(), at_fraction(times[0], 0.5), times[1].size(),
                            times[2].size(), bench::machine_load().c_str());
            }
        }

        // One batch's two writes: the drafts, and their posting.
        const auto batch_writes = [&](bench::KeepAliveClient& own, int batch) {
            json items = json::array();
            for (int e = 0; e < kEntriesPerBatch; ++e) items.push_back(ten_line_entry(book, batch * kEntriesPerBatch + e));
            const auto [status, body] = own.post(base + "/entries:batchCreate", book.owner,
                                                 "create-" + std::to_string(batch), json{{"items", items}}.dump());
            if (status != 201) throw std::runtime_error("batchCreate: " + std::to_string(status) + " " + body.substr(0, 200));
            const json created = json::parse(body);
            json ids = json::array();
            for (const json& item : created["items"]) ids.push_back(item["id"]);
            return ids;
        };
        const auto post_batch = [&](bench::KeepAliveClient& own, int batch, const json& ids) {
            const auto [status, body] = own.post(base + "/entries:batchPost", book.owner, "post-" + std::to_string(batch),
                                                 json{{"entry_ids", ids}}.dump());
            if (status / 100 != 2) throw std::runtime_error("batchPost: " + std::to_string(status) + " " + body.substr(0, 200));
        };
        // Small writes beside large ones.
        if (part_runs("beside")) {
            for (const bool batches_beside : {false, true}) {
                std::atomic<int> batch_number{1000000};
                const Crowd crowd{15, [](int t) { return t < 12 ? 0 : 1; },
                                  [&](bench::KeepAliveClient& own, int t, int) {
                                      if (t < 12)
                                          post_entry(own);
                                      else if (!batches_beside)
                                          post_invoice(own, invoice);
                                      else
                                          batch_writes(own, batch_number++);
                                  }};
                constexpr double kSeconds = 20;
                const auto times = run_for(server.port, kSeconds, crowd, 2);
                std::printf("12 entry writers beside 3 writers of %s for %.0f s: entries answered in %.3f s (median), "
                            "%.3f s (90th percentile), %.1f a second; %zu large writes; load %s\n",
                            batches_beside ? "batches of 100 ten-line drafts" : "those invoices", kSeconds,
                            at_fraction(times[0], 0.5), at_fraction(times[0], 0.9),
                            static_cast<double>(times[0].size()) / kSeconds, times[1].size(), bench::machine_load().c_str());
            }
        }

        // A two-line entry between an invoice and one eight times as large, 30 ms from each.
        if (part_runs("between")) {
            json larger_lines = json::array();
            for (int k = 0; k < 8 * invoice_lines; ++k)
                larger_lines.push_back({{"description", "L" + std::to_string(k)}, {"amount_total", "1.00"}});
            json larger = json::parse(invoice);
            larger["lines"] = std::move(larger_lines);
            const std::string larger_body = larger.dump();
            for (int round = 0; round < 6; ++round) {
                std::vector<double> answered(3, 0);
                const auto start = Clock::now();
                at_once(server.port, 3, [&](bench::KeepAliveClient& own, int c) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30 * c));
                    if (c == 0)
                        post_invoice(own, invoice);
                    else if (c == 1)
                        post_entry(own);
                    else
                        post_invoice(own, larger_body);
                    answered[static_cast<std::size_t>(c)] = std::chrono::duration<double>(Clock::now() - start).count();
                });
                std::printf("an entry 30 ms after a %d-line invoice and 30 ms before a %d-line one: the invoices "
                            "answered at %.2f and %.2f s, the entry at %.2f s (%.2f s after it was sent); load %s\n",
                            invoice_lines, 8 * invoice_lines, answered[0], answered[2], answered[1], answered[1] - 0.03,
                            bench::machine_load().c_str());
            }
        }

        if (!part_runs("build")) return 0;
        const int batches = (build_lines + kEntriesPerBatch * kLinesPerEntry - 1) / (kEntriesPerBatch * kLinesPerEntry);
        empty_the_log(client, book);
        std::atomic<int> next_batch{0};
        bench::LogPeak peak(database);
        const double seconds = at_once(server.port, kBatchClients, [&](bench::KeepAliveClient& own, int) {
            for (int batch = next_batch++; batch < batches; batch = next_batch++) post_batch(own, batch, batch_writes(own, batch));
        });
        const double build_peak = peak.mebibytes();
        // Each of the two writes of one more batch alone, after an emptied log: the largest
        // write of the build, as the book has grown. A connection of its own: the first one
        // has been idle for as long as the build took.
        bench::KeepAliveClient alone(server.port);
        empty_the_log(alone, book);
        bench::LogPeak create_alone(database);
        const json ids = batch_writes(alone, batches);
        const double create_mib = create_alone.mebibytes();
        empty_the_log(alone, book);
        bench::LogPeak post_alone(database);
        post_batch(alone, batches, ids);
        const double post_mib = post_alone.mebibytes();
        std::printf("batch build, %d clients, %d lines (%d batches of %d %d-line entries): log at its longest %.1f MiB "
                    "(bound %.1f MiB: one more batch alone writes %.1f MiB of log creating its drafts, %.1f MiB "
                    "posting them), %.1f s; load %s\n",
                    kBatchClients, batches * kEntriesPerBatch * kLinesPerEntry, batches, kEntriesPerBatch, kLinesPerEntry,
                    build_peak, 16.0 + std::max(create_mib, post_mib), create_mib, post_mib, seconds,
                    bench::machine_load().c_str());
        return 0;
    }, "LARGE_WRITE_LOG_BENCH_BINARY");
}
