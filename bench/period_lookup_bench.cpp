// The posting-period lock and the effective-policy lookup, the two checks every posting
// makes, on a book with 20 fiscal years (240 monthly periods) and 50 policy versions,
// next to 20 other books of the same size. Both should cost a few microseconds however
// long the book's history is: each is one or two index lookups. The refusal of a date
// after every period is the slow case: the covering lookup walks the book's index
// entries back from that date before it gives up.
// Run: build/period_lookup_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "error/api_error.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/fiscal_periods/fiscal_year_service.h"
#include "routes/native_v1/fiscal_periods/posting_period_lock.h"
#include "routes/native_v1/request_frame/dates.h"
#include "state/app_state.h"

namespace {

using namespace corvane;

constexpr int kBooks = 21;
constexpr int kFiscalYears = 20;
constexpr int kPolicyVersions = 50;
const std::string kBook = "book-0";

// A fresh database in a temporary folder, filled once for every benchmark.
struct Ledger {
    Ledger() {
        dir = (std::filesystem::temp_directory_path() / "corvane-period-bench-XXXXXX").string();
        if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
        setenv("CORVANE_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
        setenv("CORVANE_BOOTSTRAP_TOKEN", "period-bench-token", 1);
        const std::string path = dir + "/periods.db";
        AppState::create_at_path(path);
        conn = std::make_unique<db::Connection>(path);
        conn->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
        fill();
    }
    ~Ledger() {
        conn.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void fill() {
        db::Transaction tx(*conn);
        conn->exec("INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c', 'C', 't', 't')");
        for (int b = 0; b < kBooks; ++b) {
            const std::string book = "book-" + std::to_string(b);
            auto insert_book = conn->prepare(R"(
                INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
                VALUES (?1, 'c', ?1, ?1, 'active', 't', 't'))");
            insert_book.bind(1, book);
            insert_book.run();
            for (int y = 0; y < kFiscalYears; ++y) {
                const std::string year = std::to_string(2000 + y);
                nlohmann::json fiscal_year = {{"id", crypto::uuid_v4()}, {"book_id", book},
                                              {"start_date", year + "-01-01"}, {"end_date", year + "-12-31"}};
                auto insert_year = conn->prepare(
                    "INSERT INTO fiscal_years (id, book_id, start_date, end_date, created_at) VALUES (?1, ?2, ?3, ?4, 't')");
                insert_year.bind_all(fiscal_year["id"].get<std::string>(), book, year + "-01-01", year + "-12-31");
                insert_year.run();
                create_periods_for_fiscal_year(*conn, fiscal_year);
            }
            // Fifty consecutive versions of five months each from 2000 on, the last open-ended;
            // effective_to is inclusive, so a version ends the day before the next begins.
            auto month_start = [](int months) {
                return CivilDate{2000 + months / 12, static_cast<std::uint32_t>(months % 12 + 1), 1};
            };
            for (int v = 0; v < kPolicyVersions; ++v) {
                const CivilDate next = month_start((v + 1) * 5);
                std::optional<std::string> until;
                if (v + 1 < kPolicyVersions) until = format_date(civil_from_days(days_from_civil(next) - 1));
                auto insert_policy = conn->prepare(R"(
                    INSERT INTO book_policies (id, book_id, effective_from, effective_to, accounting_basis,
                                               functional_currency, presentation_currency, scale, rounding_mode,
                                               fiscal_year_start_month, year_close_mode, tax_mode, created_at)
                    VALUES (?1, ?2, ?3, ?4, 'accrual', 'USD', 'USD', 2, 'half_up', 1, 'closing_entries',
                            'exclusive', 't'))");
                insert_policy.bind_all(crypto::uuid_v4(), book, format_date(month_start(v * 5)), until);
                insert_policy.run();
            }
        }
        // Closing needs an approval per period; the benchmark only needs closed rows.
        conn->exec(R"(
            DROP TRIGGER trg_periods_require_governance_approval;
            UPDATE periods SET status = 'closed' WHERE start_date < '2010-01-01';)");
        tx.commit();
        conn->exec("ANALYZE");
    }

    std::string dir;
    std::unique_ptr<db::Connection> conn;
};

Ledger& ledger() {
    static Ledger instance;
    return instance;
}

// An open period late in the book's history.
void BM_PostingLockOpenPeriod(benchmark::State& state) {
    db::Connection& conn = *ledger().conn;
    for (auto _ : state) ensure_posting_period_open(conn, kBook, "2019-07-15", false);
}
BENCHMARK(BM_PostingLockOpenPeriod);

// A closed period early on: the refusal is built and thrown each time.
void BM_PostingLockClosedPeriod(benchmark::State& state) {
    db::Connection& conn = *ledger().conn;
    for (auto _ : state) {
        try {
            ensure_posting_period_open(conn, kBook, "2001-03-10", false);
        } catch (const ApiError& e) {
            benchmark::DoNotOptimize(e.status());
        }
    }
}
BENCHMARK(BM_PostingLockClosedPeriod);

// After every period: the covering lookup finds nothing, then the existence probe runs.
void BM_PostingLockOutsideAllPeriods(benchmark::State& state) {
    db::Connection& conn = *ledger().conn;
    for (auto _ : state) {
        try {
            ensure_posting_period_open(conn, kBook, "2031-01-01", false);
        } catch (const ApiError& e) {
            benchmark::DoNotOptimize(e.status());
        }
    }
}
BENCHMARK(BM_PostingLockOutsideAllPeriods);

void BM_EffectivePolicyLookup(benchmark::State& state) {
    db::Connection& conn = *ledger().conn;
    for (auto _ : state) benchmark::DoNotOptimize(effective_policy_info(conn, kBook, "2019-07-15"));
}
BENCHMARK(BM_EffectivePolicyLookup);

}  // namespace

BENCHMARK_MAIN();
