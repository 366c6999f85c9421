// Start-up cost on an existing current database: builds one with 100,000 journal lines in
// a temporary folder, then times initialize_database on it as a restart would run it.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "db/pool.h"
#include "state/app_state.h"
#include "state/database_init.h"
#include "state/startup_error.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int kEntries = 50'000;  // two lines each
// Also the divisor of the mean, so it must stay above zero.
constexpr int kRestarts = 5;

// Needs an open database that already has its tables and none of these fixed ids, such as c1 or
// b1, so it can fill a given database only once.
void fill_ledger(db::Connection& conn) {
    // Parents come first, company, book, then accounts, because the caller has foreign keys on.
    conn.exec(R"(
        INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Bench Co', 't', 't');
        INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
        VALUES ('b1', 'c1', 'BENCH', 'Bench', 'active', 't', 't');
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('cash', 'b1', '1000', 'Cash', 'asset', 'debit', 'cash', 't', 't'),
               ('sales', 'b1', '4000', 'Sales', 'revenue', 'credit', 'revenue', 't', 't');)");
    // One transaction for all 150,000 entry and line rows; without it SQLite would commit each
    // insert by itself.
    db::Transaction tx(conn);
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
                                     source_type, description, created_at, updated_at)
        VALUES (?1, 'b1', ?1, 'posted', '2024-01-15', '2024-01-15', 'bench', 'manual', 'Bench sale', ?2, ?2))");
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                   debit_source, credit_source, debit_functional, credit_functional)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
    for (int i = 0; i < kEntries; ++i) {
        // The index makes every id unique: entry je-7 has the lines je-7-1 and je-7-2, and the
        // entry number reuses the entry's id.
        std::string id = "je-" + std::to_string(i);
        entry.bind_all(id, "2024-01-15T00:00:00.000Z").run();
        entry.reset();
        // A debit of 12.34 to cash and the matching credit to sales below keep each entry
        // balanced.
        line.bind_all(id + "-1", id, 1, "cash", "12.34", "0").run();
        line.reset();
        line.bind_all(id + "-2", id, 2, "sales", "0", "12.34").run();
        line.reset();
    }
    tx.commit();
}

}  // namespace

int main() {
    // The process id in the name keeps runs at the same time in separate folders.
    fs::path dir = fs::temp_directory_path() / ("corvane-startup-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("CORVANE_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    ::setenv("CORVANE_BOOTSTRAP_TOKEN", "startup-bench-token", 1);
    ::unsetenv("CORVANE_BACKUP_DIR");
    std::string db_path = (dir / "bench.db").string();

    int status = 0;
    try {
        // Called for the database it leaves at this path: the result is not kept, and fill_ledger
        // needs the tables in place.
        AppState::create_at_path(db_path);
        {
            // This scope closes the filling connection before the first timed restart.
            db::Connection conn(db_path);
            conn.exec("PRAGMA foreign_keys = ON;");
            fill_ledger(conn);
            auto lines = conn.query_int64("SELECT COUNT(*) FROM journal_lines").value_or(0);
            std::printf("database: %s, %lld journal lines, %.1f MiB\n", db_path.c_str(), static_cast<long long>(lines),
                        static_cast<double>(fs::file_size(db_path)) / (1024.0 * 1024.0));
        }

        double best_ms = 0;
        double total_ms = 0;
        for (int run = 0; run < kRestarts; ++run) {
            // Each run gets a new pool, as a restarted process would, made before the clock starts
            // so that only initialize_database is measured.
            auto pool = db::Pool::create(db_path, std::string(kConnectionInitSql));
            auto started = std::chrono::steady_clock::now();
            initialize_database(*pool, db_path, true);
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            total_ms += ms;
            // The first run sets the best time; compared with the initial 0, no run would ever be
            // faster.
            if (run == 0 || ms < best_ms) best_ms = ms;
        }
        std::printf("initialize_database on a current database: best %.2f ms, mean %.2f ms over %d restarts\n",
                    best_ms, total_ms / kRestarts, kRestarts);
    } catch (const std::exception& e) {
        // A failure sets the exit code and falls through, so the folder is still removed below.
        std::fprintf(stderr, "startup bench failed: %s\n", e.what());
        status = 1;
    }

    // With an error code remove_all reports a failed removal there instead of throwing, and the
    // benchmark's own status is returned. The pools and connections were already closed on leaving
    // the try block.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
