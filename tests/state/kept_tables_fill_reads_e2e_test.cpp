// The first start after an upgrade fills the kept tables while it serves. Every answer read
// from the moment it listens until every kept table is trusted is the settled answer: a
// page and its count from one source, and never a kept table read in a snapshot that does
// not hold it filled.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "support/api_client.h"
#include "support/test_server.h"

namespace corvane {
namespace kept_tables_fill_reads_e2e_test {

using nlohmann::json;
using testing::ClientResponse;
using testing::TestServer;

// Given to the server through its environment, then used once by `build_book` to create the owner
// token that the other calls send.
constexpr const char* kBootstrap = "kept-fill-reads-bootstrap-token-0123456789";
// Past the lines a start fills at once: the kept tables are filled while the service serves.
constexpr int kEntries = 1'400;

// Each start made by this fixture opens the same database file, so the book built under the first
// server, its token and its target paths still hold for the second one.
class KeptTablesFillReads : public ::testing::Test {
protected:
    std::unique_ptr<TestServer> start(std::map<std::string, std::string> env = {}) const {
        // `emplace` leaves an existing key alone, so a value passed in by a test wins over these
        // two.
        env.emplace("CORVANE_DB_PATH", db_path_);
        env.emplace("CORVANE_BOOTSTRAP_TOKEN", kBootstrap);
        return std::make_unique<TestServer>(TestServer::Options{std::move(env)});
    }

    // Sends `token_`, which is empty until `build_book` has stored the owner token.
    ClientResponse call(const TestServer& server, const std::string& method, const std::string& target,
                        const json& body = nullptr) const {
        return testing::call_server(server, method, target, token_, body);
    }

    // For calls that must succeed. A status of 300 or more records a failure without ending the
    // test, since a fatal assertion can't be used in a function that returns a value; a body that
    // is not JSON then throws from `parse`.
    json ok(const TestServer& server, const std::string& method, const std::string& target,
            const json& body = nullptr) const {
        const ClientResponse response = call(server, method, target, body);
        EXPECT_LT(response.status, 300) << method << " " << target << ": " << response.body;
        return json::parse(response.body);
    }

    // Drops what names the moment of an answer: when it was made, a page's snapshot and cursor.
    static void without_moment(json& body) {
        if (body.is_object()) {
            body.erase("generated_at");
            if (body.contains("page")) {
                body["page"].erase("snapshot");
                body["page"].erase("next_cursor");
            }
        }
        // Goes down into arrays and objects alike, so a `generated_at` or a `page` nested at any
        // depth loses the same members.
        if (body.is_structured())
            for (json& member : body) without_moment(member);
    }

    // An answer other than 200 comes back as an object with `status` and `body` instead of failing
    // here. During the fill it then shows up as a difference from the settled answer, with the
    // server's own words in the message.
    json answer(const TestServer& server, const std::string& target) const {
        const ClientResponse response = call(server, "GET", target);
        if (response.status != 200) return {{"status", response.status}, {"body", response.body}};
        json body = json::parse(response.body);
        without_moment(body);
        return body;
    }

    // A book whose lines carry a Project value on one entry in three, a Region value on one
    // in two, both on one in six; the targets read with those dimensions.
    void build_book(const TestServer& server) {
        const ClientResponse token =
            testing::call_server(server, "POST", "/api/settings/tokens",
                                 kBootstrap, {{"label", "owner"}, {"principal_id", "fill"}, {"preset", "owner"}});
        ASSERT_EQ(token.status, 201) << token.body;
        // Must come before the first `ok`, which authenticates with this token.
        token_ = json::parse(token.body)["secret"];
        const std::string company = ok(server, "POST", "/v1/companies", {{"name", "Fill Co"}})["id"];
        const std::string book = "/v1/books/" + ok(server, "POST", "/v1/books",
                                                   {{"company_id", company}, {"code", "FILL"}, {"name", "Fill"},
                                                    {"approval_level", "light"}})["id"]
                                                    .get<std::string>();
        ok(server, "POST", book + "/policies",
           {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"},
            {"scale", 2}});
        ok(server, "POST", book + "/fiscal-years", {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
        auto account = [&](const char* code, const char* type, const char* normal, const char* category) {
            return ok(server, "POST", book + "/accounts",
                      {{"code", code}, {"name", std::string("Account ") + code}, {"type", type},
                       {"normal_balance", normal}, {"report_category", category}})["id"]
                .get<std::string>();
        };
        const std::string cash = account("1000", "asset", "debit", "cash");
        const std::string bank = account("1010", "asset", "debit", "cash");
        const std::string revenue = account("4000", "revenue", "credit", "revenue");
        const std::string expense = account("6000", "expense", "debit", "general");
        // Lines of other activities, so that an entry's cash is shared out between them.
        const std::string others[] = {expense, account("1500", "asset", "debit", "equipment"),
                                      account("2500", "liability", "credit", "loan"),
                                      account("3000", "equity", "credit", "equity")};
        // Creates a dimension with three values and appends their ids in the order A, B, C, so
        // `projects[0]` is the id of "Project A".
        auto dimension = [&](const char* name, std::vector<std::string>& values) {
            const std::string id = ok(server, "POST", book + "/dimensions", {{"name", name}})["id"];
            for (const char* value : {"A", "B", "C"})
                values.push_back(ok(server, "POST", book + "/dimensions/" + id + "/values",
                                    {{"name", std::string(name) + " " + value}})["id"]);
            return id;
        };
        std::vector<std::string> projects, regions;
        const std::string project = dimension("Project", projects);
        const std::string region = dimension("Region", regions);
        constexpr int kPerBatch = 200;
        // Seven batches of 200 make the 1,400 entries. `kEntries` has to stay a multiple of
        // `kPerBatch`, because the inner loop runs a whole batch: 1,500 would create 1,600
        // entries.
        for (int first = 0; first < kEntries; first += kPerBatch) {
            json entries = json::array();
            for (int i = first; i < first + kPerBatch; ++i) {
                json links = json::array();
                // Dividing by 3 first numbers the entries that carry a Project, so the values take
                // turns: entry 0 gets A, 3 gets B, 6 gets C and 9 gets A again. Region does the
                // same with 2.
                if (i % 3 == 0) links.push_back({{"dimension_id", project}, {"dimension_value_id", projects[i / 3 % 3]}});
                if (i % 2 == 0) links.push_back({{"dimension_id", region}, {"dimension_value_id", regions[i / 2 % 3]}});
                // Months run from 01 to 12 and days from 10 to 27, so each date exists in any
                // month and falls in the fiscal year created above. Entry 25 gets 2024-02-17.
                const std::string date = "2024-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) +
                                         "-" + std::to_string(10 + i % 18);
                // Both parts have a lower bound of 10, so there are two decimals, as the policy's
                // scale of 2 has. Entry 100 gets 13.20.
                const std::string amount = std::to_string(10 + i % 97) + "." + std::to_string(10 + i % 90);
                // `side` is the name of the JSON field that takes the amount, `debit_source` or
                // `credit_source`. The `dimensions` member is left out when there are no links.
                auto line = [&](const std::string& account_id, const char* side, const json& line_links) {
                    json line = {{"account_id", account_id}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                                 {side, amount}};
                    if (!line_links.empty()) line["dimensions"] = line_links;
                    return line;
                };
                // One entry in five is split: its third line carries only a Region value.
                const json third = i % 5 == 0 ? json::array({{{"dimension_id", region},
                                                              {"dimension_value_id", regions[i % 3]}}})
                                              : links;
                // Four lines of one amount, two debits and two credits, so the entry balances. Odd
                // entries debit `cash` and credit `bank`, even ones the reverse. In a split entry
                // the third line can differ from its siblings: entry 10 has `regions[1]` there and
                // `regions[2]` on the others.
                entries.push_back({{"transaction_date", date},
                                   {"posting_date", date},
                                   {"source_ref", "manual:fill-" + std::to_string(i)},
                                   {"source_type", "manual"},
                                   {"description", "Entry " + std::to_string(i)},
                                   {"lines",
                                    {line(i % 2 ? cash : bank, "debit_source", links),
                                     line(revenue, "credit_source", links),
                                     line(others[i % 4], "debit_source", third),
                                     line(i % 2 ? bank : cash, "credit_source", links)}}});
            }
            json ids = json::array();
            const json created = ok(server, "POST", book + "/entries:batchCreate", {{"items", entries}});
            for (const json& item : created["items"]) ids.push_back(item["id"]);
            // Posting needs the ids that the create call returned, hence the two calls for each
            // batch.
            ok(server, "POST", book + "/entries:batchPost", {{"entry_ids", ids}});
        }
        const std::string reports = book + "/reports/";
        const std::string year = "date_from=2024-01-01&date_to=2024-12-31";
        const std::string ledger = reports + "general-ledger?" + year + "&limit=100";
        // The first target must stay a ledger page with more rows than its limit, since the test
        // checks `settled[0]` for that. Project A is on one entry in nine, 156 in all, which is
        // enough for a limit of 100. In the last target, `substr(10)` cuts the leading
        // `/v1/books/` off `book` and leaves the bare id.
        targets_ = {
            ledger + "&dimension_id=" + project + "&dimension_value_id=" + projects[0],
            ledger + "&dimension_id=" + region + "&dimension_value_id=" + regions[1],
            ledger + "&dimension_id=" + project,
            reports + "cash-flow?" + year + "&group_by_dimension_id=" + project,
            reports + "cash-flow?" + year + "&group_by_dimension_id=" + region + "&dimension_id=" + project +
                "&dimension_value_id=" + projects[1],
            reports + "cash-flow?" + year,
            reports + "cash-flow?date_from=2024-03-01&date_to=2024-08-31&dimension_id=" + region +
                "&dimension_value_id=" + regions[2],
            reports + "cash-flow?date_from=2024-03-01&date_to=2024-08-31&group_by_dimension_id=" + region,
            reports + "trial-balance?as_of=2024-12-31",
            reports + "balance-sheet?as_of=2024-06-30",
            reports + "income-statement?" + year,
            book + "/entries?limit=50",
            "/api/dashboard?book_id=" + book.substr(10),
        };
    }

    static bool logged(const TestServer& server, const char* text) {
        return server.output().find(text) != std::string::npos;
    }

    // Signal 0 delivers nothing; the call only reports whether the process can be signalled.
    static bool running(const TestServer& server) { return ::kill(server.pid(), 0) == 0; }

    // Until the check after the start ends, one way or another; whether every table passed.
    static bool wait_for_check(const TestServer& server) {
        // Stops at any of three log texts or when the process is gone, so a server that dies can't
        // keep the loop going. Only the first text counts as success.
        while (running(server) && !logged(server, "; checked in ") && !logged(server, "kept tables trusted as") &&
               !logged(server, "check of the kept tables failed"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return logged(server, "; checked in ");
    }

    // As a build whose kept tables were defined otherwise leaves the book at a clean stop:
    // one trigger of every kept table's set is missing, so the start makes every kept table
    // afresh and fills it after it listens.
    void as_an_earlier_build_left_it() const {
        // Edits the file directly, so it is called between the stop of one server and the start of
        // the next.
        db::Connection conn(db_path_, db::Connection::Open::existing);
        conn.exec("UPDATE clean_stop SET build_id = 'an earlier build'");
        for (const DerivedTables* set : kept_table_sets())
            for (const std::string& name : set->required)
                if (name.starts_with("trg_")) {
                    conn.exec("DROP TRIGGER IF EXISTS " + name);
                    // Leaves the inner loop after the first trigger name, so each set loses one
                    // trigger and keeps the rest of its objects.
                    break;
                }
    }

    // Has to be declared before `db_path_`, whose initializer reads it; members are initialized in
    // the order of declaration.
    const testing::TempDir temp_;
    const std::string db_path_ = temp_.string() + "/books.db";
    std::string token_;
    std::vector<std::string> targets_;
};

TEST_F(KeptTablesFillReads, EveryAnswerDuringTheFillIsTheSettledAnswer) {
    std::vector<json> settled;
    {
        auto server = start();
        ASSERT_NO_FATAL_FAILURE(build_book(*server));
        // The settled answers are read only once the check has ended.
        wait_for_check(*server);
        for (const std::string& target : targets_) settled.push_back(answer(*server, target));
        ASSERT_EQ(server->stop(), 0);
    }
    // A failed request must not become the standard, or the same failure during the fill would
    // pass as a correct answer.
    for (const json& one : settled) ASSERT_FALSE(one.contains("status")) << one;
    // With more rows than one page holds, the page and its total count are separate facts, and a
    // mismatch between their sources can show.
    ASSERT_GT(settled[0]["page"]["total_count"].get<int>(), 100);
    ASSERT_EQ(settled[0]["items"].size(), 100u);

    as_an_earlier_build_left_it();
    // The fill waits until the readers have read from the lines, then goes on beside them.
    const std::string release = temp_.string() + "/release-the-fill";
    // The release file does not exist yet; the `filler` thread creates it.
    auto server = start({{"CORVANE_HOLD_AT", "kept-table-fill"}, {"CORVANE_HOLD_RELEASE", release}});
    // The last fatal assertion of the test. It stands before the threads start, because returning
    // early with a joinable `std::thread` would terminate the program.
    ASSERT_TRUE(logged(*server, "made afresh at start, the check after it fills it")) << server->output();
    std::atomic<bool> filled = false;
    std::atomic<int> rounds = 0, reads = 0;
    // Two readers from the moment it listens until a round after every kept table is trusted.
    auto reader = [&](std::size_t offset, std::vector<std::string>& wrong) {
        for (bool last_round = false; !last_round; ++rounds) {
            // Read at the start of the round, not at its end: the last round then lies wholly
            // after the tables are trusted, and at least one such round is made.
            last_round = filled.load();
            for (std::size_t n = 0; n < targets_.size(); ++n) {
                // The offset makes the readers start at different targets. With 13 targets the
                // second one begins at index 6 and wraps round to 5.
                const std::size_t i = (n + offset) % targets_.size();
                const json got = answer(*server, targets_[i]);
                ++reads;
                // The patch from the settled answer to this one, cut to 600 characters to keep the
                // failure message readable.
                if (got != settled[i])
                    wrong.push_back(targets_[i] + "\n  differs by " + json::diff(settled[i], got).dump().substr(0, 600));
            }
        }
    };
    // One list for each reader, so that neither needs a lock; they are merged after the joins.
    std::vector<std::string> wrong_first, wrong_second;
    std::thread second(reader, targets_.size() / 2, std::ref(wrong_second));
    bool passed = false;
    // Lets the fill go on once the readers have finished four rounds between them and the server
    // has logged its hold. It also stops waiting if the server exits or the check has already
    // passed, so the test can't hang here.
    std::thread filler([&] {
        while (running(*server) && !logged(*server, "; checked in ") &&
               (rounds.load() < 4 || !logged(*server, "holding at kept-table-fill")))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(logged(*server, "holding at kept-table-fill")) << "the fill did not wait at its hold point";
        // Creates the empty file and closes it at once. The braces matter: with parentheses this
        // would declare a new variable called `release` and create nothing.
        std::ofstream{release};
        passed = wait_for_check(*server);
        // Set whether or not the check passed, since the readers loop until they see it.
        filled = true;
    });
    // The test's own thread is the first reader.
    reader(0, wrong_first);
    // The joins make it sound to read `passed` and `wrong_second`, which are plain variables
    // written by the other threads.
    filler.join();
    second.join();
    EXPECT_TRUE(passed) << server->output();
    wrong_first.insert(wrong_first.end(), wrong_second.begin(), wrong_second.end());
    // The streamed message is evaluated only when the expectation fails, so `front()` is not
    // called on an empty list.
    EXPECT_TRUE(wrong_first.empty()) << wrong_first.size() << " of " << reads << " answers differ, first: "
                                     << wrong_first.front();
}

}  // namespace kept_tables_fill_reads_e2e_test
}  // namespace corvane
