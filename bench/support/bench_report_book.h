#pragma once

// The book of the report benchmarks: 1,000,000 posted lines by default (250,000 four-line
// entries over 2024 on 300 accounts), seeded with raw SQLite behind a book made through the
// routes, with a project dimension of ten values on every line. Built once in the server's
// folder and found there by later runs.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "routes/native_v1/request_frame/dates.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_server.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kAccounts = 300;

struct SeedAccount {
    std::string id;
    std::string type;
    bool cash;
};

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ProjectDimension {
    std::string dimension_id;
    std::string value_id;  // the first of its values
};

// The kept tables' triggers work each row out on its own, milliseconds an entry; without
// them the next start builds every kept table from all rows in one pass, as it does for a
// file an older build wrote.
inline void drop_kept_table_triggers(corvane::db::Connection& conn) {
    for (const corvane::DerivedTables* set : corvane::kept_table_sets())
        for (const std::string& name : set->required)
            if (name.starts_with("trg_")) conn.exec("DROP TRIGGER IF EXISTS " + name);
}

// Raw inserts of a posted manual entry (id, book, number, date, source ref) and of a line
// (id, entry, line number, account, debit, credit, dimension text) in USD at rate 1.
struct RawJournalStatements {
    explicit RawJournalStatements(corvane::db::Connection& conn)
        : entry(conn.prepare(R"(
            INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
                source_type, document_number, description, created_at, updated_at)
            VALUES (?1, ?2, ?3, 'posted', ?4, ?4, ?5, 'manual', ?3, 'Bench entry', 't', 't'))")),
          line(conn.prepare(R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                debit_source, credit_source, debit_functional, credit_functional, dimension_json)
            VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7))")) {}
    corvane::db::Statement entry;
    corvane::db::Statement line;
};

// Entry i falls on day i % 366 of 2024; its four lines move one amount between two pairs of
// accounts, with six fractional digits on every third entry; the first line of the others
// is on the first account, a bank account that no other line touches. Also writes the same postings
// as a ledger journal. With `some_untagged`, every fiftieth entry carries no project, and the
// last line of every third entry none either.
inline ProjectDimension fill_book(const std::string& db_path, const std::string& book_id, int count,
                                  const std::string& journal_path, bool some_untagged = false) {
    ProjectDimension project;
    corvane::db::Connection conn(db_path);
    conn.exec("PRAGMA busy_timeout = 5000");
    std::ofstream journal(journal_path);
    corvane::db::Transaction tx(conn);
    const char* types[] = {"asset", "liability", "equity", "revenue", "expense"};
    std::vector<SeedAccount> accounts;
    auto account = conn.prepare(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at,
                              updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, 'debit', ?6, 'active', 't', 't'))");
    // The busiest account is a bank account, whose detail carries its balance.
    auto statement_account = conn.prepare("UPDATE accounts SET statement_account_kind = 'bank_asset' WHERE id = ?1");
    for (int a = 0; a < kAccounts; ++a) {
        const std::string id = corvane::crypto::uuid_v4(), type = types[a % 5];
        const bool cash = a == 0;  // the only cash account: its amounts have two places, so the cash flow reconciles
        account.bind_all(id, book_id, std::to_string(10000 + a), "Account " + std::to_string(a), type,
                         std::string(cash ? "cash" : "general"));
        account.run();
        account.reset();
        accounts.push_back({id, type, cash});
        if (a == 0) statement_account.bind(1, id).run();
    }
    // One project dimension of ten values; every line of entry i carries value i % 10.
    project.dimension_id = corvane::crypto::uuid_v4();
    conn.prepare("INSERT INTO dimensions (id, book_id, code, name, created_at, updated_at) "
                 "VALUES (?1, ?2, 'PROJ', 'Project', 't', 't')")
        .bind_all(project.dimension_id, book_id)
        .run();
    std::vector<std::string> links;
    for (int v = 0; v < 10; ++v) {
        const std::string value_id = corvane::crypto::uuid_v4();
        if (v == 0) project.value_id = value_id;
        conn.prepare("INSERT INTO dimension_values (id, book_id, dimension_id, code, name, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, 't', 't')")
            .bind_all(value_id, book_id, project.dimension_id, "P" + std::to_string(v), "Project " + std::to_string(v))
            .run();
        links.push_back(json{{"dimensions",
                              {{{"dimension_id", project.dimension_id},
                                {"dimension_value_id", value_id},
                                {"dimension_value_code", "P" + std::to_string(v)}}}}}
                            .dump());
    }
    drop_kept_table_triggers(conn);
    RawJournalStatements raw(conn);
    auto& entry = raw.entry;
    auto& line = raw.line;
    for (int i = 0; i < count; ++i) {
        const std::string id = corvane::crypto::uuid_v4();
        const std::string date = corvane::format_date(corvane::civil_from_days(corvane::days_from_civil({2024, 1, 1}) + i % 366));
        const std::string number = "JV-" + std::to_string(1000000 + i);
        entry.bind_all(id, book_id, number, date, "bench:" + std::to_string(i));
        entry.run();
        entry.reset();
        const std::string amount =
            std::to_string(10 + i % 997) + (i % 3 == 0 ? "." + std::to_string(100000 + i % 899999) : ".25");
        journal << date << " * " << id << "\n";
        for (int n = 0; n < 4; ++n) {
            const SeedAccount& target =
                accounts[n == 0 && i % 3 != 0 ? 0 : 1 + static_cast<std::size_t>((i * 7 + n * 13) % (kAccounts - 1))];
            const bool debit = n % 2 == 0;
            const bool tagged = !some_untagged || (i % 50 != 0 && !(n == 3 && i % 3 == 0));
            line.bind_all(corvane::crypto::uuid_v4(), id, n + 1, target.id, debit ? amount : std::string("0"),
                          debit ? std::string("0") : amount,
                          tagged ? std::optional<std::string>(links[static_cast<std::size_t>(i % 10)]) : std::nullopt);
            line.run();
            line.reset();
            journal << "    " << target.type << ":" << target.id << "  " << (debit ? "" : "-") << amount << " USD\n";
        }
        journal << "\n";
    }
    tx.commit();
    return project;
}

struct SeededBook {
    std::string owner;
    std::string book_id;
    std::string busiest_account;
    ProjectDimension project;
};

// Builds the book through the API and raw SQLite, or finds the one an earlier run left in
// the server's folder.
inline SeededBook seed_book(int fd, const Server& server, const std::string& bootstrap, int count,
                            const std::string& journal, bool some_untagged = false) {
    const std::string saved = server.dir + "/bench-book.json";
    if (std::filesystem::exists(saved)) {
        const json book = json::parse(std::ifstream(saved));
        std::printf("reusing the book in %s\n", server.dir.c_str());
        return {book["owner"], book["book_id"], book["busiest_account"], {book["dimension_id"], book["value_id"]}};
    }
    SeededBook book;
    std::tie(book.owner, book.book_id) = make_bench_book(fd, bootstrap, 6);
    const auto start = Clock::now();
    book.project = fill_book(server.dir + "/data/corvane.db", book.book_id, count, journal, some_untagged);
    std::printf("%d entries (%d lines, %d accounts) inserted in %.1f s\n", count, 4 * count, kAccounts,
                seconds_since(start));
    {
        corvane::db::Connection conn(server.dir + "/data/corvane.db");
        book.busiest_account =
            *conn.query_text("SELECT id FROM accounts WHERE statement_account_kind = 'bank_asset' LIMIT 1");
    }
    std::ofstream(saved) << json{{"owner", book.owner},
                                 {"book_id", book.book_id},
                                 {"busiest_account", book.busiest_account},
                                 {"dimension_id", book.project.dimension_id},
                                 {"value_id", book.project.value_id}}
                                .dump();
    // The seeding's gigabyte of dirty pages would otherwise be written back during the
    // first commit that syncs the file: the close, which would pay for the seeding.
    sync();
    return book;
}


// The book's entries: the first argument, else CORVANE_BENCH_ENTRIES, else 250,000.
inline int report_book_entries(int argc, char** argv) {
    const char* entries = std::getenv("CORVANE_BENCH_ENTRIES");
    return argc > 1 ? std::atoi(argv[1]) : entries ? std::atoi(entries) : 250000;
}

// One GET timed on its own; a failure throws.
inline double timed_get(int fd, const std::string& token, const std::string& target) {
    std::string buffer;
    const auto start = Clock::now();
    const HttpAnswer answer = round_trip(fd, request_text("GET", target, token), buffer);
    const double elapsed = seconds_since(start);
    if (answer.status != 200) throw std::runtime_error(target + ": " + std::to_string(answer.status) + " " +
                                                       answer.body.substr(0, 200));
    return elapsed;
}

inline double median_get(int fd, const std::string& token, const std::string& target, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(timed_get(fd, token, target));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace corvane::bench
