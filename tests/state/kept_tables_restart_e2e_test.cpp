// The kept tables never give a wrong answer: damaged by hand in a stopped service's file
// (a count off by one, an emptied or changed day balance, a changed search text, a dropped
// index, a trigger replaced under its own name), every list total, trial balance and search
// is right from the next start on, and the check after the start logs what it rebuilt.
// Writes by a plain SQLite client (REPLACE, a creation time of 'now') neither fail nor make
// an answer wrong while the service runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "db/sqlite.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "state/kept_day_digests.h"
#include "support/api_client.h"
#include "support/test_server.h"

namespace corvane {
namespace kept_tables_restart_e2e_test {

using nlohmann::json;
using testing::ClientResponse;
using testing::TestServer;

// One service on the file, with the owner token made on its first start.
class Service {
public:
    Service(const std::string& db_path, const std::string& bootstrap_token,
            std::map<std::string, std::string> env = {})
        : server_(std::make_unique<TestServer>(TestServer::Options{with_file(std::move(env), db_path, bootstrap_token)})) {}

    ClientResponse call(const std::string& method, const std::string& target, const json& body = nullptr,
                        const std::string& token = "") const {
        return testing::call_server(*server_, method, target, token.empty() ? token_ : token, body);
    }

    json ok(const std::string& method, const std::string& target, const json& body = nullptr) const {
        const ClientResponse response = call(method, target, body);
        EXPECT_LT(response.status, 300) << method << " " << target << ": " << response.body;
        return json::parse(response.body);
    }

    void set_token(std::string token) { token_ = std::move(token); }
    std::string log() const { return server_->output(); }
    int stop() { return server_->stop(); }

private:
    static std::map<std::string, std::string> with_file(std::map<std::string, std::string> env,
                                                        const std::string& db_path, const std::string& token) {
        env["CORVANE_DB_PATH"] = db_path;
        env["CORVANE_BOOTSTRAP_TOKEN"] = token;
        return env;
    }

    std::unique_ptr<TestServer> server_;
    std::string token_;
};

// What the service answers about the book: the customer list's total and items, the trial
// balance's rows, and the entries two searches find.
struct Answers {
    json customers_total;
    std::size_t customers_listed = 0;
    json trial_balance;
    json found_by_description;
    json found_by_planted_word;

    bool operator==(const Answers&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answers& a) {
    return out << "customers " << a.customers_total << "/" << a.customers_listed << " tb " << a.trial_balance
               << " found " << a.found_by_description << " planted " << a.found_by_planted_word;
}

class KeptTablesRestart : public ::testing::Test {
protected:
    void SetUp() override {
        db_path_ = dir_ + "/books.db";
        Service service = start();
        ClientResponse token = service.call("POST", "/api/settings/tokens",
                                            {{"label", "owner kept"}, {"principal_id", "kept"}, {"preset", "owner"}},
                                            kBootstrap);
        ASSERT_EQ(token.status, 201) << token.body;
        token_ = json::parse(token.body)["secret"];
        service.set_token(token_);
        const std::string company = service.ok("POST", "/v1/companies", {{"name", "Kept Co"}})["id"];
        book_ = "/v1/books/" + service.ok("POST", "/v1/books",
                                          {{"company_id", company}, {"code", "KEPT"}, {"name", "Kept"},
                                           {"approval_level", "light"}})["id"]
                                   .get<std::string>();
        book_id_ = book_.substr(10);
        service.ok("POST", book_ + "/policies",
                   {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"},
                    {"presentation_currency", "USD"}, {"scale", 2}});
        service.ok("POST", book_ + "/fiscal-years", {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
        auto account = [&](const char* code, const char* type, const char* normal, const char* category) {
            return service.ok("POST", book_ + "/accounts",
                              {{"code", code}, {"name", std::string("Account ") + code}, {"type", type},
                               {"normal_balance", normal}, {"report_category", category}})["id"]
                .get<std::string>();
        };
        const std::string cash = account("1000", "asset", "debit", "cash");
        const std::string equity = account("3000", "equity", "credit", "equity");
        const std::string revenue = account("4000", "revenue", "credit", "revenue");
        json entries = json::array();
        for (const auto& [date, credit, amount, description] :
             {std::tuple{"2024-01-15", equity, "1000", "Owner contribution"},
              std::tuple{"2024-02-03", revenue, "250.50", "Kestrel consulting"},
              std::tuple{"2024-02-03", revenue, "49.50", "Heron workshop"}})
            entries.push_back({{"transaction_date", date},
                               {"posting_date", date},
                               {"source_ref", std::string("manual:") + description},
                               {"source_type", "manual"},
                               {"description", description},
                               {"lines",
                                {{{"account_id", cash}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                                  {"debit_source", amount}},
                                 {{"account_id", credit}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                                  {"credit_source", amount}}}}});
        json ids = json::array();
        const json created = service.ok("POST", book_ + "/entries:batchCreate", {{"items", entries}});
        for (const json& item : created["items"]) ids.push_back(item["id"]);
        service.ok("POST", book_ + "/entries:batchPost", {{"entry_ids", ids}});
        for (const char* name : {"Northwind", "Fabrikam"}) service.ok("POST", book_ + "/customers", {{"name", name}});
        // Every entry's text is kept by a search that reads them all.
        answers_ = answers(service);
        ASSERT_EQ(answers_.customers_total, 2);
        ASSERT_EQ(answers_.found_by_description.size(), 1u);
        ASSERT_TRUE(answers_.found_by_planted_word.empty());
        ASSERT_EQ(answers_.trial_balance.back()["code"], "TOTAL");
        ASSERT_EQ(answers_.trial_balance.back()["debit_balance"], "1300.00");
        ASSERT_EQ(kept(0, "SELECT COUNT(*) FROM journal_entry_search_texts"), 3);
    }

    Service start(std::map<std::string, std::string> env = {}) const {
        Service service(db_path_, kBootstrap, std::move(env));
        service.set_token(token_);
        return service;
    }

    Answers answers(const Service& service) const {
        Answers a;
        const json customers = service.ok("GET", book_ + "/customers");
        a.customers_total = customers["page"]["total_count"];
        a.customers_listed = customers["items"].size();
        a.trial_balance = service.ok("GET", book_ + "/reports/trial-balance?as_of=2024-12-31")["rows"];
        auto found = [&](const char* term) {
            json ids = json::array();
            const json page = service.ok("GET", book_ + "/entries?search=" + term);
            for (const json& entry : page["items"]) ids.push_back(entry["description"]);
            return ids;
        };
        a.found_by_description = found("kestrel");
        a.found_by_planted_word = found("zebra");
        return a;
    }

    // Runs SQL on the stopped (or running) service's file through a plain connection.
    std::int64_t kept(int, const std::string& sql) const {
        db::Connection conn(db_path_, db::Connection::Open::existing);
        return conn.query_int64(sql).value_or(-1);
    }
    void damage(const std::string& sql) const {
        db::Connection conn(db_path_, db::Connection::Open::existing);
        conn.exec(sql);
    }

    // Another program's write: the SQLite C API alone, none of the service's code.
    void write_with_sqlite(const std::string& sql) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // Starts the service, waits for its check, and stops it cleanly.
    void stop_cleanly_after_check() const {
        Service service = start();
        ASSERT_NE(after_check(service).find("kept tables agree with their sources"), std::string::npos);
        ASSERT_EQ(service.stop(), 0);
        ASSERT_NE(service.log().find("stopped cleanly"), std::string::npos) << service.log();
    }

    // Waits for the check after the start to log its result; the log so far.
    static std::string after_check(const Service& service) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string log = service.log();
            if (log.find("kept tables") != std::string::npos) return log;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return service.log();
    }

    // Waits until the service has recorded the kept tables' digests after its check.
    static void after_digests(const Service& service) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline &&
               service.log().find("kept tables' digests recorded") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(service.log().find("kept tables' digests recorded"), std::string::npos) << service.log();
    }

    // Runs `sql` on the stopped service's file with the triggers of `table` away, then puts
    // them back as they were: a write no kept table hears of, under the same schema.
    void write_past_triggers(const std::string& table, const std::string& sql) const {
        db::Connection conn(db_path_, db::Connection::Open::existing);
        db::Transaction tx(conn);
        std::vector<std::pair<std::string, std::string>> triggers;
        auto select = conn.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1");
        select.bind(1, table);
        while (select.step()) triggers.emplace_back(select.column_text(0), select.column_text(1));
        ASSERT_FALSE(triggers.empty()) << table;
        for (const auto& [name, definition] : triggers) conn.exec("DROP TRIGGER \"" + name + "\"");
        conn.exec(sql);
        for (const auto& [name, definition] : triggers) conn.exec(definition);
        tx.commit();
    }

    static constexpr const char* kBootstrap = "kept-tables-bootstrap-token-0123456789";
    const testing::TempDir temp_;
    const std::string dir_ = temp_.string();
    std::string db_path_, token_, book_, book_id_;
    Answers answers_;
};

TEST_F(KeptTablesRestart, EveryDamageIsAnsweredRightAtOnceAndRebuiltByTheCheck) {
    struct Damage {
        const char* what;
        std::string sql;
        const char* logged;  // what the log names as rebuilt
    };
    const Damage damages[] = {
        {"a count off by one", "UPDATE kept_row_counts SET row_count = row_count + 1 WHERE table_name = 'customers'",
         "kept_row_counts (1 part rebuilt"},
        {"an emptied day-balance table", "DELETE FROM account_day_balances", "account_day_balances (2 parts rebuilt"},
        {"a changed day balance",
         "UPDATE account_day_balances SET net_micros = net_micros + 10000 WHERE posting_date = '2024-02-03' "
         "AND line_count = 2",
         "account_day_balances (1 part rebuilt"},
        {"a changed search text",
         "UPDATE journal_entry_search_texts SET search_text = 'zebra' WHERE search_text LIKE '%kestrel%'",
         "journal_entry_search_texts (1 part rebuilt"},
        {"a count trigger replaced under its own name, then a customer written without it",
         "DROP TRIGGER trg_kept_row_counts_customers_ai;"
         "CREATE TRIGGER trg_kept_row_counts_customers_ai AFTER INSERT ON customers BEGIN SELECT 1; END;"
         "INSERT INTO customers (id, book_id, code, name, created_at, updated_at) VALUES "
         "('plain-1', '" + book_id_ + "', 'PLAIN-1', 'Plain', '2024-03-01T00:00:00.000Z', '2024-03-01T00:00:00.000Z')",
         "kept table kept_row_counts was rebuilt at start"},
        {"a day-balance trigger replaced under its own name",
         "DROP TRIGGER trg_account_day_balances_line_ai;"
         "CREATE TRIGGER trg_account_day_balances_line_ai AFTER INSERT ON journal_lines BEGIN SELECT 1; END;"
         "UPDATE account_day_balances SET net_micros = 0",
         "kept table account_day_balances was rebuilt at start"},
    };
    Answers expected = answers_;
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        damage(d.sql);
        if (d.sql.find("plain-1") != std::string::npos) expected.customers_total = 3, expected.customers_listed = 3;
        Service service = start();
        EXPECT_EQ(answers(service), expected);  // right before the check has run, and after
        const std::string log = after_check(service);
        EXPECT_NE(log.find(d.logged), std::string::npos) << log;
        EXPECT_EQ(answers(service), expected);
    }
    // The replaced triggers are the service's own again: a new customer is counted.
    EXPECT_EQ(kept(0, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_kept_row_counts_customers_ai' AND "
                      "sql LIKE '%row_count + 1%'"),
              1);
    // A start with nothing damaged rebuilds nothing.
    Service service = start();
    EXPECT_NE(after_check(service).find("kept tables agree with their sources"), std::string::npos);
    EXPECT_EQ(answers(service), expected);
}

TEST_F(KeptTablesRestart, DroppedIndexesComeBackAtTheNextStart) {
    const char* indexes[] = {"idx_customers_list_name", "idx_document_links_book_entry_created_at_id",
                             "idx_journal_entries_unsure_document_order", "idx_attachments_list_created",
                             "idx_document_search_texts_party", "idx_journal_lines_report_sides"};
    for (const char* index : indexes) damage(std::string("DROP INDEX IF EXISTS ") + index);
    // One changed under its own name is made again as the service defines it.
    damage("DROP INDEX idx_receipts_list_created; CREATE INDEX idx_receipts_list_created ON receipts (book_id)");
    Service service = start();
    for (const char* index : indexes)
        EXPECT_EQ(kept(0, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + index + "'"), 1) << index;
    EXPECT_EQ(kept(0, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_receipts_list_created' AND "
                      "sql LIKE '%created_at%'"),
              1);
    EXPECT_EQ(service.call("GET", book_ + "/entries?sort_by=document_number").status, 200);
    EXPECT_EQ(answers(service), answers_);
}

TEST_F(KeptTablesRestart, ACleanStopIsTrustedOnceByTheNextStart) {
    stop_cleanly_after_check();
    {
        Service service = start();
        const std::string log = after_check(service);
        EXPECT_NE(log.find("kept tables trusted as the last clean stop left them"), std::string::npos) << log;
        EXPECT_EQ(log.find("kept tables agree with their sources"), std::string::npos) << log;
        EXPECT_EQ(answers(service), answers_);
        // The record and its guards are gone while the service runs: its writes pay nothing.
        EXPECT_EQ(kept(0, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'clean_stop' OR name LIKE 'trg_clean_stop_%'"),
                  0);
        service.ok("POST", book_ + "/customers", {{"name", "Contoso"}});
    }  // killed: no clean stop
    Service service = start();
    EXPECT_NE(after_check(service).find("kept tables agree with their sources"), std::string::npos) << service.log();
    Answers expected = answers_;
    expected.customers_total = 3, expected.customers_listed = 3;
    EXPECT_EQ(answers(service), expected);
}

// Whatever writes the file between a clean stop and the next start, the check runs and
// finds what was planted; a dropped guard or a table without one counts as a write.
TEST_F(KeptTablesRestart, AWriteByAnotherProgramAfterACleanStopMakesTheCheckRun) {
    struct Write {
        const char* what;
        std::string sql;
        const char* logged;
    };
    const Write writes[] = {
        {"a day balance changed",
         "UPDATE account_day_balances SET net_micros = net_micros + 10000 WHERE posting_date = '2024-02-03' "
         "AND line_count = 2",
         "account_day_balances (1 part rebuilt"},
        {"a guard dropped before a count is changed",
         "DROP TRIGGER trg_clean_stop_kept_row_counts_au;"
         "UPDATE kept_row_counts SET row_count = row_count + 1 WHERE table_name = 'customers'",
         "kept_row_counts (1 part rebuilt"},
        {"a write no kept table reads", "UPDATE books SET name = name || ' Ltd'",
         "kept tables agree with their sources"},
        {"a table added", "CREATE TABLE notes_of_another_program (note TEXT)", "kept tables agree with their sources"},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.what);
        stop_cleanly_after_check();
        write_with_sqlite(write.sql);
        Service service = start();
        EXPECT_EQ(answers(service), answers_);
        const std::string log = after_check(service);
        EXPECT_NE(log.find(write.logged), std::string::npos) << log;
        EXPECT_EQ(answers(service), answers_);
    }
}

// A plain SQLite client writes the file while the service runs: a REPLACE of a customer, of
// a posted line's day and of an entry's text's sources, and rows created 'now'.
TEST_F(KeptTablesRestart, PlainClientWritesNeverFailNorMakeAnAnswerWrong) {
    Service service = start();
    after_check(service);
    damage("INSERT OR REPLACE INTO customers (id, book_id, code, name, created_at, updated_at) "
           "SELECT id, book_id, code, name || ' Ltd', created_at, updated_at FROM customers WHERE code = "
           "(SELECT MIN(code) FROM customers)");
    EXPECT_EQ(answers(service), answers_);
    damage("REPLACE INTO customers (id, book_id, code, name, created_at, updated_at) "
           "SELECT 'replacing-id', book_id, code, name, created_at, updated_at FROM customers WHERE code = "
           "(SELECT MAX(code) FROM customers)");
    EXPECT_EQ(answers(service), answers_);

    // A posted line and a posted entry written again over themselves: without the delete
    // triggers of the rows replaced, their amounts would be summed twice.
    damage("INSERT OR REPLACE INTO journal_lines SELECT * FROM journal_lines WHERE rowid = "
           "(SELECT MIN(rowid) FROM journal_lines)");
    EXPECT_EQ(answers(service), answers_);
    damage("INSERT OR REPLACE INTO journal_entries SELECT * FROM journal_entries WHERE description = 'Kestrel consulting'");
    EXPECT_EQ(answers(service), answers_);

    // Rows created 'now' by a client that has no clock of the service's.
    for (const std::string& insert :
         {"INSERT INTO attachments (id, book_id, name, uri, sha256, mime, size, retention_status, created_at) "
          "VALUES ('now-1', '" + book_id_ + "', 'n', 'file:///n', 'ab', 'text/plain', 1, 'active', 'now')",
          "INSERT INTO customers (id, book_id, code, name, created_at, updated_at) VALUES "
          "('now-2', '" + book_id_ + "', 'NOW-2', 'Now', 'now', 'now')"})
        EXPECT_NO_THROW(damage(insert)) << insert;
    // The row created 'now' lies after every snapshot of the list; the total agrees with it.
    const json customers = service.ok("GET", book_ + "/customers");
    EXPECT_EQ(customers["page"]["total_count"], customers["items"].size());
    EXPECT_EQ(customers["items"].size(), 2u);
}

// After a kill the check reads again only the days whose digests differ from those recorded
// after the last check, and every day when anything else the kept tables are worked out
// from changed; each change below is made on the killed service's file.
TEST_F(KeptTablesRestart, AfterAKillTheCheckFindsEveryChangeThroughTheDigests) {
    struct Change {
        const char* what;
        std::function<void()> make;
        const char* logged;
    };
    const Change changes[] = {
        {"nothing", [] {}, "kept tables agree with their sources"},
        {"a day balance changed",
         [&] {
             damage("UPDATE account_day_balances SET net_micros = net_micros + 10000 WHERE posting_date = '2024-02-03' "
                    "AND line_count = 2");
         },
         "account_day_balances (1 part rebuilt"},
        {"an entry moved to another day past its triggers",
         [&] {
             write_past_triggers("journal_entries",
                                 "UPDATE journal_entries SET posting_date = '2024-02-10' WHERE description = 'Heron workshop'");
         },
         "account_day_balances (2 parts rebuilt"},
        {"the first day's line changed past its triggers, the last day's kept row by hand",
         [&] {
             write_past_triggers("journal_lines",
                                 "UPDATE journal_lines SET description = 'by hand' WHERE entry_id = (SELECT id FROM "
                                 "journal_entries WHERE description = 'Owner contribution') AND debit_source IS NOT NULL");
             damage("UPDATE ledger_day_line_counts SET line_count = line_count + 1 WHERE posting_date = '2024-02-10'");
         },
         "ledger_day_line_counts (1 part rebuilt"},
        {"an account changed past its triggers, with a day balance of a day whose lines name it",
         [&] {
             {
                 // The day's kept digest recorded over the damage: only its sources' digest,
                 // which takes the account in, finds it.
                 db::Connection conn(db_path_, db::Connection::Open::existing);
                 damage("UPDATE account_day_balances SET net_micros = net_micros + 10000 WHERE posting_date = "
                        "'2024-01-15' AND line_count = 1 AND net_micros > 0");
                 const DayDigest day = digest_kept_days(conn, {}).days.at({book_id_, "2024-01-15"});
                 conn.prepare("UPDATE kept_day_digests SET kept = ?1 WHERE posting_date = '2024-01-15'")
                     .bind_all(static_cast<std::int64_t>(day.kept))
                     .run();
             }
             write_past_triggers("accounts", "UPDATE accounts SET name = name || ' Ltd' WHERE code = '3000'");
         },
         "account_day_balances (1 part rebuilt"},
    };
    Answers expected = answers_;
    expected.trial_balance = nullptr;  // the account's name changes on the way
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        {
            Service service = start();
            after_digests(service);
        }  // killed: no clean stop
        change.make();
        Service service = start();
        const std::string log = after_check(service);
        EXPECT_NE(log.find(change.logged), std::string::npos) << log;
        Answers now = answers(service);
        now.trial_balance = nullptr;
        EXPECT_EQ(now, expected);
        EXPECT_EQ(answers(service).trial_balance.back()["debit_balance"], "1300.00");
    }

    // Digests recorded over a damage hide it: a matching day is not read again.
    {
        Service service = start();
        after_digests(service);
    }
    damage("UPDATE account_day_balances SET net_micros = net_micros + 10000 WHERE posting_date = '2024-01-15' "
           "AND line_count = 1 AND net_micros > 0");
    {
        db::Connection conn(db_path_, db::Connection::Open::existing);
        const DayDigest day = digest_kept_days(conn, {}).days.at({book_id_, "2024-01-15"});
        conn.prepare("UPDATE kept_day_digests SET kept = ?1 WHERE posting_date = '2024-01-15'")
            .bind_all(static_cast<std::int64_t>(day.kept))
            .run();
    }
    {
        Service service = start();
        EXPECT_NE(after_check(service).find("kept tables agree with their sources"), std::string::npos);
    }
    // Without digests every day is read again.
    damage("DELETE FROM kept_day_digests");
    Service service = start();
    EXPECT_NE(after_check(service).find("account_day_balances (1 part rebuilt"), std::string::npos) << service.log();
    EXPECT_EQ(answers(service).trial_balance.back()["debit_balance"], "1300.00");
}

// After a kill, a damaged day of each kept table kept by day, dimension and link-set totals
// and the parts they are summed from included, is found by the check, with the digests
// recorded before the kill and without any, and the table is put back exactly as it was.
TEST_F(KeptTablesRestart, AfterAKillTheCheckFindsADamagedDayOfEachKeptTable) {
    std::string project, region, alpha, north;
    {
        Service service = start();
        project = service.ok("POST", book_ + "/dimensions", {{"name", "Project"}})["id"];
        region = service.ok("POST", book_ + "/dimensions", {{"name", "Region"}})["id"];
        alpha = service.ok("POST", book_ + "/dimensions/" + project + "/values", {{"name", "Alpha"}})["id"];
        north = service.ok("POST", book_ + "/dimensions/" + region + "/values", {{"name", "North"}})["id"];
        const json accounts = service.ok("GET", book_ + "/accounts?limit=50")["items"];
        std::string cash, revenue;
        for (const json& account : accounts) {
            if (account["code"] == "1000") cash = account["id"];
            if (account["code"] == "4000") revenue = account["id"];
        }
        ASSERT_FALSE(cash.empty() || revenue.empty());
        // Lines of one dimension, of the other, and of both at once, on one day.
        const json links[] = {json::array({{{"dimension_id", project}, {"dimension_value_id", alpha}}}),
                              json::array({{{"dimension_id", region}, {"dimension_value_id", north}}}),
                              json::array({{{"dimension_id", project}, {"dimension_value_id", alpha}},
                                           {{"dimension_id", region}, {"dimension_value_id", north}}})};
        json entries = json::array();
        for (const json& link : links) {
            json entry = {{"transaction_date", "2024-05-07"}, {"posting_date", "2024-05-07"},
                          {"source_ref", "manual:tagged-" + std::to_string(entries.size())},
                          {"source_type", "manual"}, {"description", "Tagged sale"},
                          {"lines",
                           {{{"account_id", cash}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                             {"debit_source", "70.25"}, {"dimensions", link}},
                            {{"account_id", revenue}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                             {"credit_source", "70.25"}, {"dimensions", link}}}}};
            entries.push_back(entry);
        }
        json ids = json::array();
        const json created = service.ok("POST", book_ + "/entries:batchCreate", {{"items", entries}});
        for (const json& item : created["items"]) ids.push_back(item["id"]);
        ASSERT_EQ(ids.size(), 3u) << created;
        service.ok("POST", book_ + "/entries:batchPost", {{"entry_ids", ids}});
    }  // killed
    const std::string cash_flow = book_ + "/reports/cash-flow?date_from=2024-01-01&date_to=2024-12-31";
    const std::vector<std::string> reports = {cash_flow, cash_flow + "&group_by_dimension_id=" + project,
                                              cash_flow + "&group_by_dimension_id=" + region,
                                              book_ + "/reports/trial-balance?as_of=2024-12-31"};
    // A report without the times it was made at.
    const std::function<json(json)> settled = [&](json report) {
        if (report.is_object()) report.erase("generated_at");
        if (report.is_structured())
            for (json& part : report) part = settled(part);
        return report;
    };
    // Every row of a table, each value with its type, in one order.
    const auto rows_of = [&](const std::string& table) {
        db::Connection conn(db_path_, db::Connection::Open::existing);
        std::vector<std::string> rows;
        auto select = conn.prepare("SELECT * FROM " + table);
        while (select.step()) {
            std::string row;
            for (int c = 0; c < select.column_count(); ++c)
                row += std::to_string(select.column_type(c)) + ":" + (select.is_null(c) ? "" : select.column_text(c)) + "|";
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const std::string day = "posting_date = '2024-05-07'";
    struct Damage {
        const char* table;
        std::string sql;
        const char* checked;  // the check that rebuilds it
    };
    const Damage damages[] = {
        {"account_day_balances", "UPDATE account_day_balances SET net_micros = net_micros + 10000 WHERE " + day,
         "account_day_balances"},
        {"ledger_day_line_counts", "UPDATE ledger_day_line_counts SET line_count = line_count + 1 WHERE " + day,
         "ledger_day_line_counts"},
        {"cash_flow_day_totals", "UPDATE cash_flow_day_totals SET operating_in = operating_in + 1 WHERE " + day,
         "cash_flow_day_totals"},
        {"entry_cash_flow_parts",
         "UPDATE entry_cash_flow_parts SET cash_micros = cash_micros + 1 WHERE " + day +
             " AND entry_id = (SELECT min(entry_id) FROM entry_cash_flow_parts WHERE " + day + ")",
         "cash_flow_day_totals"},
        {"dimension_day_totals",
         "UPDATE dimension_day_totals SET line_count = line_count + 1 WHERE " + day + " AND dimension_id = '" + region +
             "'",
         "dimension_day_totals"},
        {"entry_dimension_parts",
         "DELETE FROM entry_dimension_parts WHERE " + day + " AND dimension_id = '" + project + "' AND entry_id = "
             "(SELECT min(entry_id) FROM entry_dimension_parts WHERE dimension_id = '" + project + "')",
         "dimension_day_totals"},
        {"link_set_day_totals",
         "UPDATE link_set_day_totals SET cash_micros = cash_micros + 1 WHERE " + day +
             " AND value_id = (SELECT min(value_id) FROM link_set_day_totals WHERE " + day + ")",
         "link_set_day_totals"},
        {"entry_link_set_parts",
         "UPDATE entry_link_set_parts SET income_micros = income_micros - 1 WHERE " + day +
             " AND entry_id = (SELECT min(entry_id) FROM entry_link_set_parts WHERE " + day + ")",
         "link_set_day_totals"},
        {"link_set_day_totals",
         "DELETE FROM link_set_day_totals WHERE " + day +
             " AND value_id = (SELECT max(value_id) FROM link_set_day_totals WHERE " + day + ")",
         "link_set_day_totals"},
    };
    std::vector<json> expected;
    {
        Service service = start();
        after_digests(service);
        for (const std::string& report : reports) expected.push_back(settled(service.ok("GET", report)));
    }  // killed
    for (const bool digests : {true, false}) {
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(d.table) + (digests ? " with digests" : " without digests") + ": " + d.sql);
            const std::vector<std::string> right = rows_of(d.table);
            ASSERT_FALSE(right.empty());
            damage(d.sql);
            ASSERT_NE(rows_of(d.table), right) << "the damage changed nothing";
            if (!digests) damage("DELETE FROM kept_day_digests");
            Service service = start();
            const std::string log = after_check(service);
            EXPECT_NE(log.find(std::string(d.checked) + " ("), std::string::npos) << log;
            EXPECT_NE(log.find(std::string(d.checked) + " (1 part rebuilt"), std::string::npos) << log;
            EXPECT_EQ(rows_of(d.table), right);
            for (std::size_t r = 0; r < reports.size(); ++r)
                EXPECT_EQ(settled(service.ok("GET", reports[r])), expected[r]) << reports[r];
            after_digests(service);
        }  // killed
    }
}

// A kill while a fill's copy is written, the writer lock held, leaves the kept tables as the
// start made them afresh: the next start's check finds them short of their sources and
// rebuilds them, and every answer is right.
TEST_F(KeptTablesRestart, AKillInsideAFillsCopyLeavesTablesTheNextCheckRebuilds) {
    {
        // As an earlier build leaves the file, with more lines than a start fills at once.
        db::Connection conn(db_path_, db::Connection::Open::existing);
        for (const DerivedTables* set : kept_table_sets())
            for (const std::string& name : set->required)
                if (name.starts_with("trg_")) {
                    conn.exec("DROP TRIGGER " + name);
                    break;
                }
        auto bulk = conn.prepare(R"(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1499)
            INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                document_number, description, created_at, updated_at)
            SELECT 'bulk' || i, ?1, 'posted', '2024-04-0' || (1 + i % 9), '2024-04-0' || (1 + i % 9), 'bulk:' || i,
                   'manual', 'BULK-' || i, 'Bulk', 't', 't' FROM n)");
        bulk.bind(1, book_id_);
        bulk.run();
        auto lines = conn.prepare(R"(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5999)
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
                credit_source, debit_functional, credit_functional, dimension_json)
            SELECT 'bulk-line' || i, 'bulk' || (i / 4), 1 + i % 4,
                   (SELECT id FROM accounts WHERE book_id = ?1 AND code = CASE WHEN i % 2 = 0 THEN '1000' ELSE '4000' END),
                   'USD', '1', CASE WHEN i % 2 = 0 THEN '2.50' ELSE '0' END, CASE WHEN i % 2 = 1 THEN '2.50' ELSE '0' END,
                   CASE WHEN i % 2 = 0 THEN '2.50' ELSE '0' END, CASE WHEN i % 2 = 1 THEN '2.50' ELSE '0' END,
                   CASE WHEN i % 3 = 0 THEN NULL
                        ELSE '{"dimensions":[{"dimension_id":"d' || (i % 2) || '","dimension_value_id":"v"}]}' END
            FROM n)");
        lines.bind(1, book_id_);
        lines.run();
    }
    {
        Service service = start({{"CORVANE_HOLD_AT", "kept-fill-copying"}});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline &&
               service.log().find("holding at kept-fill-copying") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(service.log().find("holding at kept-fill-copying"), std::string::npos) << service.log();
    }  // killed inside the copy
    Service service = start();
    const std::string log = after_check(service);
    EXPECT_NE(log.find("kept tables disagreed with their sources and were rebuilt"), std::string::npos) << log;
    // 1500 entries of 5.00 on top of the 1300.00 before.
    EXPECT_EQ(answers(service).trial_balance.back()["debit_balance"], "8800.00");
    db::Connection conn(db_path_, db::Connection::Open::existing);
    for (const DerivedTableCheck& check : derived_table_checks()) {
        db::Transaction snapshot(conn, db::Transaction::Mode::Deferred);
        EXPECT_TRUE(check.disagreements(conn).empty()) << check.table;
    }
}

}  // namespace kept_tables_restart_e2e_test
}  // namespace corvane
