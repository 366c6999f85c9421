// What the reports that read kept tables cost until those tables are trusted, when they
// answer from the posted lines, against their settled time on the kept tables. The book:
// 50,000 four-line entries over 2024 (200,000 lines) on 15 accounts, three of them cash;
// every line of one entry in three carries a Project value, of one in two a Region value,
// of one in six both. Settled: after the start that fills the kept tables, median of 5.
// Exact: the start of this build on the book as an earlier build left it, its fill held
// (CORVANE_HOLD_AT=kept-table-fill), so that no kept table is ever trusted; first read and
// median of 3. Each exact answer is compared with the settled one (the ledger's cursor aside).
// Target: every exact read within five times its settled time.
// Run: build/exact_report_paths_bench [entries] (or CORVANE_BENCH_ENTRIES, default 50,000);
// CORVANE_BENCH_BINARY runs another build.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/request_frame/dates.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_server.h"
#include "support/bench_upgrade.h"

namespace {

using namespace corvane::bench;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string load_average() {
    const std::string text = read_file("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// The label printed for a report and the request target, query included, that both passes ask for
// unchanged.
struct Read {
    std::string what;
    std::string target;
};

// The answer is kept without its moment fields, so two of these can be compared with ==.
struct Timed {
    double seconds = 0;
    json answer;
};

// Drops what names the moment of the answer: when it was made, a page's snapshot and cursor.
void without_moment(json& body) {
    // Erasing by key throws on anything but an object, hence the test; a "page" member, where
    // there is one, has to be an object too.
    if (body.is_object()) {
        body.erase("generated_at");
        if (body.contains("page")) {
            body["page"].erase("snapshot");
            body["page"].erase("next_cursor");
        }
    }
    // Visits object members and array elements alike. The test also ends the recursion: iterating
    // over a plain string or number yields that same value once, so without it the call would
    // never return.
    if (body.is_structured())
        for (json& member : body) without_moment(member);
}

// Times one GET from building the request to having the whole answer. Any status but 200 throws,
// so a quick error answer can't pass for a fast report.
Timed timed_get(int fd, const std::string& token, const std::string& target) {
    std::string buffer;
    const auto start = Clock::now();
    const HttpAnswer answer = round_trip(fd, request_text("GET", target, token), buffer);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer.status != 200)
        throw std::runtime_error(target + ": " + std::to_string(answer.status) + " " + answer.body.substr(0, 200));
    // Parsing and stripping come after the clock has stopped and don't count towards the time.
    json body = json::parse(answer.body);
    without_moment(body);
    return {seconds, std::move(body)};
}

// Sorts the times and takes the middle one: index 2 of 5 runs, index 1 of 3. An even number of
// runs would give the upper of the two middle times, and runs must be at least 1.
double median_of(int fd, const std::string& token, const std::string& target, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(timed_get(fd, token, target).seconds);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}


// The owner token's secret and the ids that the API gave out. The order of accounts matters beyond
// the cash ones, because seed picks accounts by index.
struct Book {
    std::string owner, book_id, project, project_value, region;
    std::vector<std::string> accounts;  // the first three are cash
};

// Creates one draft and posts it through the batch routes, then returns its id. The random part of
// source_ref keeps the template entries apart from each other.
std::string posted_entry(int fd, const Book& book, const json& lines) {
    const std::string base = "/v1/books/" + book.book_id;
    const json created = call_json(
        fd, "POST", base + "/entries:batchCreate", book.owner,
        {{"items",
          {{{"transaction_date", "2024-01-01"},
            {"posting_date", "2024-01-01"},
            {"source_ref", "manual:template-" + corvane::crypto::uuid_v4()},
            {"source_type", "manual"},
            {"description", "Template"},
            {"lines", lines}}}}});
    const std::string id = created["items"][0]["id"];
    call_json(fd, "POST", base + "/entries:batchPost", book.owner, {{"entry_ids", {id}}});
    return id;
}

// The book through the API, and its 200,000 lines through raw SQLite with the dimension
// texts the service itself wrote for three template entries.
Book seed(Server& server, const std::string& bootstrap, int count) {
    // Needs a running server for the API part and stops it before writing rows directly, so the
    // caller has to start it again before the first report.
    const int fd = connect_to(server.port);
    Book book;
    book.owner = call_json(fd, "POST", "/api/settings/tokens", bootstrap,
                           {{"label", "bench"}, {"principal_id", "bench-owner"}, {"preset", "owner"}})["secret"];
    const json company = call_json(fd, "POST", "/v1/companies", book.owner, {{"name", "Bench Co"}});
    book.book_id = call_json(fd, "POST", "/v1/books", book.owner,
                             {{"company_id", company["id"]}, {"name", "Bench"}, {"approval_level", "light"}})["id"];
    const std::string base = "/v1/books/" + book.book_id;
    // The policy and the fiscal year both begin on the first day any entry uses, and the year ends
    // on the last.
    call_json(fd, "POST", base + "/policies", book.owner,
              {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"},
               {"scale", 2}});
    call_json(fd, "POST", base + "/fiscal-years", book.owner, {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
    // Type, normal balance, report category and how many accounts to create. The row order fixes
    // the indexes used below: 0-2 cash, 3-4 other assets, 5-6 liabilities, 7 equity, 8-11 revenue,
    // 12-14 expenses. Changing a row moves the accounts that the templates and the generated lines
    // pick.
    const char* kinds[][4] = {{"asset", "debit", "cash", "3"},        {"asset", "debit", "general", "2"},
                              {"liability", "credit", "general", "2"}, {"equity", "credit", "equity", "1"},
                              {"revenue", "credit", "revenue", "4"},   {"expense", "debit", "general", "3"}};
    int code = 1000;
    for (const auto& kind : kinds)
        for (int n = 0; n < std::atoi(kind[3]); ++n, ++code)
            book.accounts.push_back(call_json(fd, "POST", base + "/accounts", book.owner,
                                              {{"code", std::to_string(code)},
                                               {"name", "Account " + std::to_string(code)},
                                               {"type", kind[0]},
                                               {"normal_balance", kind[1]},
                                               {"report_category", kind[2]}})["id"]);
    // Creates a dimension with numbered values, appends the value ids to ids in that order and
    // returns the dimension's own id.
    auto dimension = [&](const char* name, int values, std::vector<std::string>& ids) {
        const std::string id = call_json(fd, "POST", base + "/dimensions", book.owner, {{"name", name}})["id"];
        for (int v = 0; v < values; ++v)
            ids.push_back(call_json(fd, "POST", base + "/dimensions/" + id + "/values", book.owner,
                                    {{"name", std::string(name) + " " + std::to_string(v)}})["id"]);
        return id;
    };
    std::vector<std::string> projects, regions;
    book.project = dimension("Project", 10, projects);
    book.region = dimension("Region", 4, regions);
    book.project_value = projects.front();
    auto link = [](const std::string& d, const std::string& v) { return json{{"dimension_id", d}, {"dimension_value_id", v}}; };
    // Posts a small entry with the given links and reads back the dimension text stored for it,
    // with the entry's creation time. Both lines carry the same links, so it doesn't matter which
    // of them LIMIT 1 returns.
    auto template_text = [&](const json& links) {
        const json lines = {{{"account_id", book.accounts[0]}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                             {"debit_source", "1"}, {"dimensions", links}},
                            {{"account_id", book.accounts[9]}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                             {"credit_source", "1"}, {"dimensions", links}}};
        const std::string entry = posted_entry(fd, book, lines);
        corvane::db::Connection conn(database_of(server));
        auto select = conn.prepare("SELECT dimension_json, (SELECT created_at FROM journal_entries WHERE id = ?1) "
                                   "FROM journal_lines WHERE entry_id = ?1 LIMIT 1");
        select.bind(1, entry);
        if (!select.step()) throw std::runtime_error("template entry without lines");
        return std::pair{select.column_text(0), select.column_text(1)};
    };
    // Value ids are replaced in the service's own texts.
    const auto [project_text, created_at] = template_text(json::array({link(book.project, projects[0])}));
    const auto region_text = template_text(json::array({link(book.region, regions[0])})).first;
    const auto both_text =
        template_text(json::array({link(book.project, projects[0]), link(book.region, regions[0])})).first;
    // Waits for the process to end, not just for the signal to be sent, so that the service isn't
    // using the database while triggers are dropped and rows inserted. The cleared pid keeps a
    // finished process's number from being used again.
    close(fd);
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
    server.pid = -1;

    const auto start = Clock::now();
    // One transaction holds the trigger drops and all rows. Committing each of the 250,000 inserts
    // by itself would be far slower.
    corvane::db::Connection conn(database_of(server));
    corvane::db::Transaction tx(conn);
    // Without the kept tables' triggers the next start builds them from all rows at once.
    for (const corvane::DerivedTables* set : corvane::kept_table_sets())
        for (const std::string& name : set->required)
            if (name.starts_with("trg_")) conn.exec("DROP TRIGGER IF EXISTS " + name);
    // Rows go in as posted at once, without passing through the posting route. One number serves
    // as entry_no and document_number, and one date as transaction and posting date.
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
            source_type, document_number, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'posted', ?4, ?4, ?5, 'manual', ?3, 'Bench entry', ?6, ?6))");
    // The source amounts are bound again as functional amounts, which is right only because the
    // lines are in USD at rate 1 and USD is the book's functional currency.
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional, dimension_json)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7))");
    // The search resumes behind the inserted text. That matters when from and to are equal, as for
    // entries that keep the template's own value: searching from the same place again would never
    // end. For the same reason from must not be empty.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    // These entries come on top of the three posted templates, which stay in the book and appear
    // in both passes.
    for (int i = 0; i < count; ++i) {
        const std::string id = corvane::crypto::uuid_v4();
        // 2024 has 366 days, so i = 365 falls on 2024-12-31 and i = 366 starts again at
        // 2024-01-01. Each date stays inside the fiscal year.
        const std::string date =
            corvane::format_date(corvane::civil_from_days(corvane::days_from_civil({2024, 1, 1}) + i % 366));
        // Starting at 1000000 keeps the numbers at seven digits, so their text order is also their
        // numeric order.
        const std::string number = "JV-" + std::to_string(1000000 + i);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to follow every run.
        entry.bind_all(id, book.book_id, number, date, "bench:" + std::to_string(i), created_at);
        entry.run();
        entry.reset();
        // Dividing first makes the value advance by one from one tagged entry to the next. For
        // regions, i % 4 would give only 0 and 2, as just even entries carry one. Entry 6 gets
        // project 2 and region 3.
        const std::string project = projects[static_cast<std::size_t>(i / 3 % 10)];
        const std::string region = regions[static_cast<std::size_t>(i / 2 % 4)];
        std::optional<std::string> text;
        // Multiples of 6 must be tested first, since they also pass both later tests. Entry 6
        // carries both values, 9 a project, 8 a region, and 7 leaves text unset.
        if (i % 6 == 0)
            text = replaced(replaced(both_text, projects[0], project), regions[0], region);
        else if (i % 3 == 0)
            text = replaced(project_text, projects[0], project);
        else if (i % 2 == 0)
            text = replaced(region_text, regions[0], region);
        // The fraction runs from 10 to 99, so it has two digits without padding, in line with the
        // policy's scale. Entry 1000 gets "13.20": 10 + 3 and 10 + 10.
        const std::string amount = std::to_string(10 + i % 997) + "." + std::to_string(10 + i % 90);
        // Lines alternate debit and credit with the same amount, so two of each balance the entry.
        // Steps of 5 modulo 12 keep its accounts distinct: entry 4 debits cash account 1, credits
        // 12, debits 5 and credits 10.
        for (int n = 0; n < 4; ++n) {
            // A cash account on one side of two entries in three; the rest between the others.
            const std::size_t target = n == 0 && i % 3 != 0 ? static_cast<std::size_t>(i / 3 % 3)
                                                            : 3 + static_cast<std::size_t>((i * 7 + n * 5) % 12);
            const bool debit = n % 2 == 0;
            line.bind_all(corvane::crypto::uuid_v4(), id, n + 1, book.accounts[target], debit ? amount : std::string("0"),
                          debit ? std::string("0") : amount, text);
            line.run();
            line.reset();
        }
    }
    // The time printed next includes this commit. The connection closes when seed returns, before
    // the caller starts the service on the same database.
    tx.commit();
    std::printf("%d entries (%d lines) inserted in %.1f s\n", count, 4 * count,
                std::chrono::duration<double>(Clock::now() - start).count());
    return book;
}

// Reads the whole log again every 50 ms and returns false once the timeout has passed. A match
// anywhere in the file counts, so the text should be one that only the awaited start prints.
bool wait_for_log(const Server& server, const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (read_file(server.dir + "/server.log").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

// Runs two passes over one book: seed it, start and measure settled, stop, set the book back,
// start with the fill held and measure again. The exit status is 1 on a failure or a differing
// answer; a read over the target is only marked in the output.
int main(int argc, char** argv) {
    const char* entries = std::getenv("CORVANE_BENCH_ENTRIES");
    // The argument wins over the environment variable. Text that isn't a number counts as 0 and
    // leaves just the template entries.
    const int count = argc > 1 ? std::atoi(argv[1]) : entries ? std::atoi(entries) : 50000;
    const std::string bootstrap = "exact-report-paths-bench-token";
    Server server;
    // Set before the first start, so seeding and both passes run the same binary.
    if (const char* binary = std::getenv("CORVANE_BENCH_BINARY")) server.binary = binary;
    if (!start_server(server, bootstrap)) {
        std::puts("the binary did not start");
        return 1;
    }
    int status = 0;
    try {
        const Book book = seed(server, bootstrap, count);
        const std::string base = "/v1/books/" + book.book_id + "/reports/";
        const std::string year = "date_from=2024-01-01&date_to=2024-12-31";
        const std::string ledger = base + "general-ledger?" + year + "&limit=100";
        // The position in this list ties the passes together: settled and settled_median are
        // filled in this order and read back by the same index.
        const std::vector<Read> reads = {
            {"trial balance", base + "trial-balance?as_of=2024-12-31"},
            {"balance sheet", base + "balance-sheet?as_of=2024-12-31"},
            {"income statement", base + "income-statement?" + year},
            {"cash flow", base + "cash-flow?" + year},
            {"cash flow by project", base + "cash-flow?" + year + "&group_by_dimension_id=" + book.project},
            {"cash flow by region", base + "cash-flow?" + year + "&group_by_dimension_id=" + book.region},
            {"ledger page", ledger},
            {"ledger page of one project",
             ledger + "&dimension_id=" + book.project + "&dimension_value_id=" + book.project_value},
            {"aging", base + "ar-ap-aging?as_of=2024-12-31"},
            {"entry list page", "/v1/books/" + book.book_id + "/entries?limit=100"},
            {"dashboard", "/api/dashboard?book_id=" + book.book_id},
        };

        // The check is awaited only if the start succeeded, and it must have finished before
        // anything is timed, or the settled figures could include reads answered from the lines.
        if (!start_server(server, bootstrap, std::chrono::seconds(600)) ||
            wait_for_kept_table_check(server, std::chrono::seconds(900)).empty())
            throw std::runtime_error("the kept tables were not filled");
        std::printf("settled (load %s)\n", load_average().c_str());
        int fd = connect_to(server.port);
        std::vector<Timed> settled;
        std::vector<double> settled_median;
        for (const Read& read : reads) {
            // This first read supplies the answer to compare with. Its time isn't used; the median
            // comes from five further reads.
            settled.push_back(timed_get(fd, book.owner, read.target));
            settled_median.push_back(median_of(fd, book.owner, read.target, 5));
        }
        close(fd);
        kill(server.pid, SIGTERM);
        waitpid(server.pid, nullptr, 0);
        server.pid = -1;

        as_an_earlier_build_left_it(server);
        // Added only now, so that the settled start ran without the hold, and before the start
        // that has to see it.
        server.env.push_back("CORVANE_HOLD_AT=kept-table-fill");
        // The log line shows that the fill is really held. Without waiting for it, a read could be
        // answered from a filled table and its time wouldn't be that of the posted lines.
        if (!start_server(server, bootstrap, std::chrono::seconds(600)) ||
            !wait_for_log(server, "holding at kept-table-fill", std::chrono::seconds(600)))
            throw std::runtime_error("the start on the earlier build's book did not hold its fill");
        std::printf("\nfrom the lines, every kept table held unfilled (load %s)\n", load_average().c_str());
        fd = connect_to(server.port);
        for (std::size_t i = 0; i < reads.size(); ++i) {
            // Kept apart from the median because it is the report's first read since this start;
            // three more reads follow for the median. With 4 ms settled, a median of 18 ms prints
            // 4.5x, and 21 ms prints 5.2x and is marked.
            const Timed first = timed_get(fd, book.owner, reads[i].target);
            const double exact = median_of(fd, book.owner, reads[i].target, 3);
            std::printf("%-28s first %8.1f ms, median %8.1f ms, settled %7.1f ms: %5.1fx%s%s\n", reads[i].what.c_str(),
                        first.seconds * 1e3, exact * 1e3, settled_median[i] * 1e3, exact / settled_median[i],
                        exact > 5 * settled_median[i] ? " (over 5x)" : "",
                        first.answer == settled[i].answer ? "" : "  ANSWER DIFFERS");
            // JSON objects compare equal whatever the order of their members, but arrays must
            // match element by element, so rows in another order count as a difference.
            if (first.answer != settled[i].answer) status = 1;
        }
        close(fd);
        std::printf("\nload at the end %s\n", load_average().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    // Reached after a failure as well as after a full run, since the handler above only records
    // the status.
    stop_server(server);
    return status;
}
