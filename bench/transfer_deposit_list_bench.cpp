// The transfer and bank deposit lists in a large book: CORVANE_BENCH_LISTED transfers
// (default 100,000; a debit on a card account, a credit on a bank account) and as many
// deposits (a debit on the bank account, credits on two revenue accounts) written straight
// into the served file, posting dates spread over 2024, then the first and a following page
// of 100 of each list (default sort, newest posting date first), then of each list scoped
// to an account all of its documents touch, timed over HTTP against the real binary;
// before them, transfers and deposits created one by one through their routes in that
// book (CORVANE_BENCH_CREATED of each, default 200). With DOCUMENT_LIST_BENCH_BASELINE beside another build (bench/support/bench_document_list.h).
// Run: build/transfer_deposit_list_bench
#include "support/bench_book.h"
#include "support/bench_document_list.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.h"

namespace transfer_deposit_list_bench {

using corvane::bench::seed_rows;
using corvane::bench::seeded_created_at;

constexpr const char* kBootstrap = "transfer-deposit-list-bench-token";

// The posting date of seeded document i: one of the 365 days of 2024.
std::string posting_date(int i) {
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int day = i % 366;
    int month = 0;
    while (day >= kDays[month]) day -= kDays[month++];
    char text[32];
    std::snprintf(text, sizeof text, "2024-%02d-%02d", month + 1, day + 1);
    return text;
}

// Entries of `source_type` with ids "{prefix}-{i}", and their lines, one pass per line number.
void seed_entries(const corvane::bench::Server& server, const std::string& book_id, const char* source_type,
                  const char* prefix, int count, const std::vector<std::pair<const char*, std::pair<const char*, const char*>>>& lines) {
    seed_rows(server, R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
            source_type, document_number, description, posted_at, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'posted', ?4, ?4, ?5, ?6, ?3, 'Seeded', ?7, ?7, ?7))",
              count, [&](corvane::db::Statement& insert, int i) {
                  const std::string id = std::string(prefix) + "-" + std::to_string(i);
                  insert.bind_all(id, book_id, std::string(prefix) + "-" + std::to_string(100000 + i), posting_date(i),
                                  "seed:" + id, std::string(source_type), seeded_created_at(i));
              });
    int line_no = 1;
    for (const auto& [account, amounts] : lines) {
        seed_rows(server, R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                debit_source, credit_source, debit_functional, credit_functional)
            VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))",
                  count, [&, line_no, account = std::string(account), debit = std::string(amounts.first),
                          credit = std::string(amounts.second)](corvane::db::Statement& insert, int i) {
                      const std::string entry = std::string(prefix) + "-" + std::to_string(i);
                      insert.bind_all(entry + "-" + std::to_string(line_no), entry, line_no, account, debit, credit);
                  });
        ++line_no;
    }
}

// Medians of `count` creations through the route, each its own request, in the large book:
// what the triggers keeping the lists' counts add to a write.
void time_creations(corvane::bench::KeepAliveClient& client, const std::string& token, const std::string& label,
                    const std::string& target, const std::string& body, int count) {
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = client.post(target, token, label + "-" + std::to_string(i), body);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (answer.first != 201) throw std::runtime_error(label + " failed: " + answer.second);
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%s, %d created one by one: median %7.0f us  p90 %7.0f us\n", label.c_str(), count,
                micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
}

}  // namespace transfer_deposit_list_bench

int main() {
    using namespace transfer_deposit_list_bench;
    const int listed = corvane::bench::env_or("CORVANE_BENCH_LISTED", 100000);
    return corvane::bench::run_against_binary("transfer_deposit_list", kBootstrap, [&](corvane::bench::Server& server) {
        corvane::bench::KeepAliveClient client(server.port);
        const corvane::bench::BenchBook book = corvane::bench::set_up_book(client, kBootstrap);
        const std::string base = "/v1/books/" + book.book_id;
        seed_rows(server, R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category,
                statement_account_kind, status, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'active', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'))",
                  4, [&](corvane::db::Statement& insert, int i) {
                      const char* rows[][7] = {
                          {"bench-bank", "1010", "Operating Bank", "asset", "debit", "cash", "bank_asset"},
                          {"bench-card", "2100", "Company Card", "liability", "credit", "current_liability",
                           "credit_card_liability"},
                          {"bench-sales", "4010", "Counter Sales", "revenue", "credit", "revenue", "none"},
                          {"bench-fees", "4020", "Service Fees", "revenue", "credit", "revenue", "none"}};
                      const auto& r = rows[i];
                      insert.bind_all(std::string(r[0]), book.book_id, std::string(r[1]), std::string(r[2]),
                                      std::string(r[3]), std::string(r[4]), std::string(r[5]), std::string(r[6]));
                  });
        seed_entries(server, book.book_id, "transfer", "XFER", listed,
                     {{"bench-card", {"250.00", "0"}}, {"bench-bank", {"0", "250.00"}}});
        seed_entries(server, book.book_id, "bank_deposit", "DEP", listed,
                     {{"bench-bank", {"150.25", "0"}}, {"bench-sales", {"0", "100.00"}}, {"bench-fees", {"0", "50.25"}}});
        const std::string count = std::to_string(listed);
        const int created = corvane::bench::env_or("CORVANE_BENCH_CREATED", 200);
        std::printf("(load average %s)\n", corvane::bench::load_averages().c_str());
        // A fresh connection: the first one idled through the seeding.
        corvane::bench::KeepAliveClient writer(server.port);
        time_creations(writer, book.owner, "transfer", base + "/transfers",
                       R"({"transfer_date":"2024-06-01","from_account":"bench-bank","to_account":"bench-card","amount":"12.50"})",
                       created);
        time_creations(writer, book.owner, "bank deposit", base + "/bank-deposits",
                       R"({"deposit_date":"2024-06-01","bank_account":"bench-bank","lines":[{"account_id":"bench-sales","amount":"10"},{"account_id":"bench-fees","amount":"2.50"}]})",
                       created);
        std::printf("(load average %s)\n", corvane::bench::load_averages().c_str());
        corvane::bench::measure_document_list(server, kBootstrap, book.owner, "transfer list at " + count,
                                              base + "/transfers");
        corvane::bench::measure_document_list(server, kBootstrap, book.owner, "bank deposit list at " + count,
                                              base + "/bank-deposits");
        corvane::bench::measure_document_list(server, kBootstrap, book.owner,
                                              "transfer list of the card account at " + count,
                                              base + "/transfers?account_id=bench-card");
        corvane::bench::measure_document_list(server, kBootstrap, book.owner,
                                              "bank deposit list of the bank account at " + count,
                                              base + "/bank-deposits?account_id=bench-bank");
        return 0;
    });
}
