// The audit-log list over 1,000,000 rows of one book, paged to the end with limit=500 in
// both directions through the list code itself. Keyset paging should make a late page
// cost what an early one does; the figures per page at the start, middle and end show it.
// Run: build/audit_log_bench [rows]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/audit_log/audit_routes.h"
#include "state/app_state.h"
#include "state/timestamps.h"

namespace {

using Clock = std::chrono::steady_clock;
// Used by both fill and walk, which must agree on it; a different id in one of them would page
// through an empty list.
constexpr const char* kBook = "6f2d7c1a-4b8e-4a53-9d61-0c3e5f7a9b21";

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Book rows one millisecond apart from 2024 on, every fourth sharing its predecessor's
// time, so equal times are paged by id; one row in ten belongs to another book.
void fill(corvane::db::Connection& conn, long rows) {
    // One transaction for the whole fill, since a commit per row would dominate the time at a
    // million rows.
    corvane::db::Transaction tx(conn);
    auto insert = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, after_json, request_id, agent_id,
                               performed_by, performed_at)
        VALUES (?1, ?2, 'journal_entry', ?3, 'create', '{"n":1}', 'req', 'bench', 'bench', ?4))");
    const int64_t base_seconds = 1704067200;  // 2024-01-01T00:00:00Z
    long book_rows = 0;
    // The loop ends on the count of book rows, not on i, because the rows of the other book come
    // on top. A million book rows take 1,111,111 passes.
    for (long i = 0; book_rows < rows; ++i) {
        const bool other_book = i % 10 == 9;
        // Steps i back by one when its remainder by 4 is 3, so rows 2 and 3 both get 2 ms, and
        // rows 6 and 7 both get 6 ms.
        const int64_t millis = i - (i % 4 == 3 ? 1 : 0);
        insert.bind_all(corvane::crypto::uuid_v4(), other_book ? std::string("other-book") : std::string(kBook),
                        "je-" + std::to_string(i),
                        corvane::unix_millis_to_rfc3339(base_seconds + millis / 1000, static_cast<uint32_t>(millis % 1000)));
        insert.run();
        insert.reset();
        if (!other_book) ++book_rows;
    }
    tx.commit();
}

// The result of one pass through the list in one direction, filled by walk and printed by report.
struct Walk {
    std::vector<double> page_micros;  // first page excluded: it also counts the chain
    double first_page_micros = 0;
    long items = 0;
    uint64_t total = 0;
};

// Follows next_cursor from page to page until it is null, which is the sole normal way out of the
// loop. The clock covers the call that queries and builds the JSON page, but not the copying of
// the cursor.
Walk walk(corvane::db::Connection& conn, const std::string& sort_dir) {
    Walk result;
    corvane::AuditLogQuery query;
    query.limit = 500;
    query.sort_dir = sort_dir;
    for (bool first = true;; first = false) {
        Clock::time_point start = Clock::now();
        nlohmann::json page = corvane::audit_log_page(conn, kBook, query);
        double spent = micros_since(start);
        if (first) {
            result.first_page_micros = spent;
            // The total is taken from the first page and kept, so report can set it beside the
            // number of items really walked.
            result.total = page["page"]["total_count"];
        } else {
            result.page_micros.push_back(spent);
        }
        result.items += static_cast<long>(page["items"].size());
        if (page["page"]["next_cursor"].is_null()) return result;
        query.cursor = page["page"]["next_cursor"].get<std::string>();
    }
}

// Mean of `count` pages starting at `from`.
double mean(const std::vector<double>& values, size_t from, size_t count) {
    // A start past the last value is moved to the end; the range is then empty and the result is 0
    // rather than a division by zero.
    from = std::min(from, values.size());
    size_t end = std::min(values.size(), from + count);
    double sum = 0;
    for (size_t i = from; i < end; ++i) sum += values[i];
    return end > from ? sum / static_cast<double>(end - from) : 0;
}

void report(const char* direction, const Walk& w) {
    // Counts the later pages, hence n + 1 pages in the heading. Index 0 is page 2, so the first
    // window of 50 covers pages 2 to 51. With n = 1999 the middle window starts at index 974 and
    // the last one at 1949.
    const size_t n = w.page_micros.size();
    const size_t window = 50;
    std::printf("%s: %ld items in %zu pages (total_count %llu)\n", direction, w.items, n + 1,
                static_cast<unsigned long long>(w.total));
    std::printf("  first page (with the chain's count): %8.0f us\n", w.first_page_micros);
    std::printf("  pages 2-%zu (start):   %8.0f us per page\n", window + 1, mean(w.page_micros, 0, window));
    std::printf("  pages around the middle:  %8.0f us per page\n", mean(w.page_micros, n / 2 - window / 2, window));
    std::printf("  last %zu pages (end):     %8.0f us per page\n", window, mean(w.page_micros, n - window, window));
    std::printf("  slowest later page:       %8.0f us\n", *std::max_element(w.page_micros.begin(), w.page_micros.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::string templ = (std::filesystem::temp_directory_path() / "corvane-audit-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so templ must be writable and
    // names the real folder only from here on.
    if (!mkdtemp(templ.data())) return 1;
    setenv("CORVANE_RUNTIME_DIR", (templ + "/runtime").c_str(), 1);
    setenv("CORVANE_BOOTSTRAP_TOKEN", "audit-bench-token", 1);
    const std::string db_path = templ + "/audit.db";
    int status = 0;
    try {
        // Comes first because the audit_log table has to exist before fill prepares its insert.
        // The benchmark then works through its own connection to the same file.
        corvane::AppState::create_at_path(db_path);
        corvane::db::Connection conn(db_path);
        conn.exec(corvane::kConnectionInitSql);

        Clock::time_point start = Clock::now();
        fill(conn, rows);
        // Nine book rows come with one other row, so rows / 9 gives the other count: 111,111 for a
        // million.
        std::printf("filled %ld audit rows of one book (plus %ld of another) in %.1f s\n", rows, rows / 9,
                    micros_since(start) / 1e6);

        report("ascending", walk(conn, "asc"));
        report("descending", walk(conn, "desc"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    // Reached after success and after a caught failure alike, with the connection already closed
    // by leaving the try block. The error code keeps a failed removal from throwing or changing
    // the exit status.
    std::error_code ignored;
    std::filesystem::remove_all(templ, ignored);
    return status;
}
