// Faults inside the two transactions of a clean stop: the stop's, which writes the record
// and a guard on every table, and the start's, which takes them away again. A kill or an
// I/O error inside either leaves a sound file holding every acknowledged row, and the record
// either whole with all its guards or gone with all of them. The next start trusts the kept
// tables only from a whole record, else checks them; either way they agree with their
// sources, and writes after the start succeed.
#include "state/clean_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "state/app_state.h"
#include "state/derived_table_check.h"
#include "state/derived_trust.h"
#include "state/startup_error.h"
#include "state/test_env.h"
#include "support/api_book.h"
#include "support/book_setup.h"
#include "support/failing_writes.h"
#include "support/stored_rows.h"
#include "support/test_server.h"

namespace corvane {
namespace clean_stop_faults_test {

namespace fs = std::filesystem;
namespace failing_writes = testing::failing_writes;
using nlohmann::json;
using testing::ClientResponse;
using testing::TestServer;

constexpr const char* kBootstrapToken = "clean-stop-faults-bootstrap-0123456789";

// What a file holds of the record of a stop: the record with a guard on every table, or
// neither; anything else is a half.
enum class Record { whole, absent, half };

Record record_in(db::Connection& conn) {
    std::set<std::string> expected, present;
    // Ordinary tables only: a full-text index's own tables are written through it.
    for (auto tables = conn.prepare("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' AND "
                                    "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> 'clean_stop'");
         tables.step();)
        for (const char* suffix : {"_ai", "_au", "_ad"})
            expected.insert("trg_clean_stop_" + tables.column_text(0) + suffix);
    for (auto guards = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                    "'trg\\_clean\\_stop\\_%' ESCAPE '\\'");
         guards.step();)
        present.insert(guards.column_text(0));
    const bool recorded = conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'clean_stop'") == 1;
    if (recorded && conn.query_int64("SELECT COUNT(*) FROM clean_stop") == 1 && present == expected)
        return Record::whole;
    if (!recorded && present.empty()) return Record::absent;
    return Record::half;
}

void PrintTo(Record record, std::ostream* out) {
    *out << (record == Record::whole ? "whole" : record == Record::absent ? "absent" : "half");
}

// The file is sound and its record whole or absent; which of the two.
Record sound_record(const std::string& path) {
    db::Connection conn(path, db::Connection::Open::existing);
    EXPECT_EQ(conn.query_text("PRAGMA integrity_check"), "ok");
    const Record record = record_in(conn);
    EXPECT_NE(record, Record::half) << "the record stands without all of its guards, or guards without it";
    return record;
}

// Where an injected I/O error strikes: a write or a sync, that call alone or every call
// from it on.
enum class Call { write, sync };
struct Faults {
    Call call;
    failing_writes::Lasting lasting;

    std::string describe() const {
        return std::string(lasting == failing_writes::Lasting::persistent ? "persistent" : "transient") +
               (call == Call::write ? " write" : " sync");
    }
};

// A fresh copy of a file that no connection has open.
std::string fresh_copy(const std::string& from, const std::string& to) {
    for (const char* side : {"", "-wal", "-shm", "-journal"}) fs::remove(to + side);
    fs::copy_file(from, to);
    return to;
}

// One book of a few posted entries, made through the routes of the shared server and copied
// out of it as the file of a running service (no record of a stop), in the service's
// journal mode.
class CleanStopFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        testing::ApiBook book("STOPFAULT", 2, "2024-01-01", {{"2024-01-01", "2024-12-31"}});
        cash_ = book.account("1000", "Cash", "asset", "cash");
        revenue_ = book.account("4000", "Sales", "revenue", "revenue");
        const std::string equity = book.account("3000", "Capital", "equity", "equity");
        book.post({entry_payload("2024-01-15", "Owner contribution", equity, "1000.00"),
                   entry_payload("2024-02-03", "Kestrel consulting", revenue_, "250.50"),
                   entry_payload("2024-03-09", "Heron workshop", revenue_, "49.50")});
        book_ = book.base();
        token_ = book.token();
        base_ = (dir_->path() / "base.db").string();
        {
            auto live = testing::open_shared_database();
            db::copy_database_into(*live, base_);
        }
        db::Connection conn(base_, db::Connection::Open::existing);
        conn.exec(kConnectionInitSql);
    }

    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override { env_.set("CORVANE_BOOTSTRAP_TOKEN", kBootstrapToken); }

    static json entry_payload(const char* date, const char* description, const std::string& credit,
                              const char* amount) {
        return testing::entry_payload(date, description,
                                      {testing::line_payload(cash_, amount, "0"),
                                       testing::line_payload(credit, "0", amount)});
    }

    std::string case_file() const { return (dir_->path() / "case.db").string(); }

    // What the next start does with the file: it trusts the kept tables exactly when the
    // record stood whole, leaves neither record nor guard, and the kept tables agree with
    // their sources; the rows are those acknowledged (but the tokens', whose bootstrap row
    // each start writes), and a write to a guarded table succeeds.
    void expect_next_start_sound(const std::string& path, Record record, const std::string& acknowledged_rows) {
        const auto state = AppState::create_at_path(path);
        auto conn = state->connection();
        EXPECT_EQ(every_derived_table_trusted(*conn), record == Record::whole);
        EXPECT_EQ(record_in(*conn), Record::absent);
        const std::vector<DerivedTableRepair> repairs = check_derived_tables(*conn, state->writer_lock);
        EXPECT_FALSE(derived_tables_rebuilt(repairs)) << derived_table_repair_line(repairs);
        EXPECT_EQ(testing::stored_rows(path), acknowledged_rows);
        EXPECT_NO_THROW(conn->exec("UPDATE books SET name = name"));
    }

    // Runs `operation` on a fresh copy of `from` once for each write (or sync) it makes, with
    // an I/O error at that call, until a run makes no more; then checks the file as the
    // process would leave it, and what the next start makes of it. `operation` sets the
    // record as it acknowledges it, once it does.
    void at_every_fault(const Faults& faults, const std::string& from,
                        const std::function<void(const std::string& path, Record& acknowledged)>& operation,
                        Record acknowledges, const std::string& acknowledged_rows) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(faults.describe() + " " + std::to_string(nth));
            const std::string path = fresh_copy(from, case_file());
            failing_writes::fail_at(faults.call == Call::write ? nth : 0, faults.call == Call::sync ? nth : 0,
                                    faults.lasting);
            Record reported = Record::half;
            try {
                operation(path, reported);
            } catch (const db::DbError& error) {
                EXPECT_EQ(error.code() & 0xff, SQLITE_IOERR) << error.what();
            } catch (const StartupError& error) {
                EXPECT_NE(error.description().find("disk I/O error"), std::string::npos) << error.description();
            }
            failing_writes::stop_failing();
            const bool failed = failing_writes::failed_any();
            EXPECT_TRUE(failed || reported == acknowledges) << "a run without a fault must complete";
            const Record record = sound_record(path);
            if (reported != Record::half) {
                EXPECT_EQ(record, reported) << "what was acknowledged stands";
            }
            expect_next_start_sound(path, record, acknowledged_rows);
            if (HasFailure() || !failed) return;  // the operation made fewer than nth calls
        }
    }

    // The service on the file; with `hold_at`, it waits at that point when it reaches it.
    static std::unique_ptr<TestServer> serve(const std::string& path, const std::string& hold_at = "") {
        std::map<std::string, std::string> env{{"CORVANE_DB_PATH", path}};
        if (!hold_at.empty()) env["CORVANE_HOLD_AT"] = hold_at;
        return std::make_unique<TestServer>(TestServer::Options{env});
    }

    // The service's output once it holds `text` (or after a while without it).
    static std::string logged(const TestServer& service, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (service.output().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return service.output();
    }

    static json ok(const TestServer& service, const std::string& method, const std::string& target,
                   const json& body = nullptr) {
        static int next_key = 0;
        std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token_}};
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        if (method != "GET") headers.emplace_back("Idempotency-Key", "stop-faults-" + std::to_string(++next_key));
        const ClientResponse response = service.request(method, target, headers, body.is_null() ? "" : body.dump());
        EXPECT_LT(response.status, 300) << method << " " << target << ": " << response.body;
        return response.status < 300 ? json::parse(response.body) : json();
    }

    // Posts one entry of `amount` in sales on `date`, as a client does.
    static void post_sale(const TestServer& service, const char* date, const char* amount) {
        const json created = ok(service, "POST", book_ + "/entries:batchCreate",
                                {{"items", {entry_payload(date, "Plover retainer", revenue_, amount)}}});
        ok(service, "POST", book_ + "/entries:batchPost", {{"entry_ids", {created["items"][0]["id"]}}});
    }

    // What the service answers about the book: its entries and its trial balance.
    static json answers(const TestServer& service) {
        return {ok(service, "GET", book_ + "/entries")["page"]["total_count"],
                ok(service, "GET", book_ + "/reports/trial-balance?as_of=2024-12-31")["rows"]};
    }

    static testing::TempDir* dir_;
    static std::string base_, book_, token_, cash_, revenue_;
    testing::ScopedEnv env_;
};

testing::TempDir* CleanStopFaults::dir_ = nullptr;
std::string CleanStopFaults::base_, CleanStopFaults::book_, CleanStopFaults::token_, CleanStopFaults::cash_,
    CleanStopFaults::revenue_;

// The stop as the service runs it once the check has passed: the record on a connection of
// its own with the service's settings, then the log copied into the file.
void stop_on(const std::string& uri, const char* synchronous, Record& acknowledged) {
    db::Connection conn(uri, db::Connection::Open::existing);
    conn.exec(kConnectionInitSql);
    conn.exec(std::string("PRAGMA synchronous = ") + synchronous);
    for (const DerivedTableCheck& check : derived_table_checks()) trust_derived_table(conn, check.table);
    acknowledged = record_clean_stop(conn) ? Record::whole : Record::absent;
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// An I/O error at any write or sync of the stop (the log's header, the checkpoint's, and with
// a commit that syncs its log, the commit's) leaves the record whole or absent and the book
// as it was.
TEST_F(CleanStopFaults, AnIoErrorAnywhereInTheStopLeavesTheRecordWholeOrAbsent) {
    failing_writes::install();
    const std::string rows = testing::stored_rows(base_);
    constexpr auto persistent = failing_writes::Lasting::persistent;
    for (const auto& [faults, synchronous] : {std::pair{Faults{Call::write, persistent}, "NORMAL"},
                                              {Faults{Call::sync, persistent}, "NORMAL"},
                                              {Faults{Call::sync, persistent}, "FULL"}}) {
        SCOPED_TRACE(std::string("synchronous ") + synchronous);
        at_every_fault(
            faults, base_,
            [synchronous = synchronous](const std::string& path, Record& acknowledged) {
                stop_on("file:" + path + "?vfs=failing-writes", synchronous, acknowledged);
            },
            Record::whole, rows);
    }
}

// An I/O error at any write or sync of a start after a clean stop, lasting or not, either
// fails the start, or the start has taken the record and every guard away; a start that
// fails leaves the record whole or absent, and the start after it trusts only a whole one.
TEST_F(CleanStopFaults, AnIoErrorAnywhereInTheStartFailsItOrLeavesNoGuardBehind) {
    failing_writes::install();
    const std::string stopped = (dir_->path() / "stopped.db").string();
    fresh_copy(base_, stopped);
    Record recorded = Record::half;
    stop_on(stopped, "NORMAL", recorded);
    ASSERT_EQ(recorded, Record::whole);
    const std::string rows = testing::stored_rows(base_);
    for (const Call call : {Call::write, Call::sync})
        for (const auto lasting : {failing_writes::Lasting::persistent, failing_writes::Lasting::transient})
            at_every_fault(
                {call, lasting}, stopped,
                [](const std::string& path, Record& acknowledged) {
                    failing_writes::FailingWritesByDefault layer;
                    const auto state = AppState::create_at_path(path);
                    acknowledged = Record::absent;
                    failing_writes::stop_failing();  // the pool's closing is no part of the start
                },
                Record::absent, rows);
    // The removal's own commit with a sync of its log.
    at_every_fault(
        {Call::sync, failing_writes::Lasting::persistent}, stopped,
        [](const std::string& path, Record& acknowledged) {
            db::Connection conn("file:" + path + "?vfs=failing-writes", db::Connection::Open::existing);
            conn.exec(kConnectionInitSql);
            conn.exec("PRAGMA synchronous = FULL");
            take_clean_stop(conn);
            acknowledged = Record::absent;
        },
        Record::absent, rows);
}

// The real service killed inside a window: its stop's transaction before the commit, its
// stop after the commit but before the log is copied into the file, or the start's removal
// before its commit. The entry posted before the stop is there, the next start trusts the
// kept tables only where the record stood whole, and the check after a later kill finds
// nothing to rebuild, so that the trust was deserved.
TEST_F(CleanStopFaults, AKillInsideEitherTransactionLeavesTheRecordWholeOrAbsent) {
    struct Kill {
        const char* point;
        bool at_stop;
        Record left;
        const char* next_start_logs;
    };
    const Kill kills[] = {
        {"clean-stop-recording", true, Record::absent, "kept tables agree with their sources"},
        {"clean-stop-committed", true, Record::whole, "kept tables trusted as the last clean stop left them"},
        {"clean-stop-taking", false, Record::whole, "kept tables trusted as the last clean stop left them"},
    };
    for (const Kill& kill : kills) {
        SCOPED_TRACE(kill.point);
        const std::string path = fresh_copy(base_, case_file());
        const std::string holding = std::string("holding at ") + kill.point;
        json acknowledged;
        {
            const auto service = serve(path, kill.at_stop ? kill.point : "");
            // Only a stop after the check passed records anything.
            ASSERT_NE(logged(*service, "kept tables agree").find("kept tables agree"), std::string::npos);
            post_sale(*service, "2024-04-02", "75.25");
            acknowledged = answers(*service);
            if (kill.at_stop) {
                ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
                ASSERT_NE(logged(*service, holding).find(holding), std::string::npos) << service->output();
                ASSERT_EQ(::kill(service->pid(), SIGKILL), 0);
            } else {
                ASSERT_EQ(service->stop(), 0);
                ASSERT_NE(service->output().find("stopped cleanly"), std::string::npos) << service->output();
            }
        }
        if (!kill.at_stop) {
            const testing::ProcessResult start = testing::run_binary(
                {{"CORVANE_DB_PATH", path}, {"CORVANE_BOOTSTRAP_TOKEN", kBootstrapToken}, {"CORVANE_HOLD_AT", kill.point}},
                30000, holding);
            ASSERT_EQ(start.exit_code, 128 + SIGKILL) << start.output;
        }
        EXPECT_EQ(sound_record(path), kill.left);
        {
            const auto service = serve(path);
            EXPECT_NE(logged(*service, "kept tables").find(kill.next_start_logs), std::string::npos)
                << service->output();
            EXPECT_EQ(answers(*service), acknowledged);
            post_sale(*service, "2024-04-03", "10.00");
            acknowledged = answers(*service);
        }  // killed: no record
        const auto service = serve(path);
        EXPECT_NE(logged(*service, "kept tables").find("kept tables agree with their sources"), std::string::npos)
            << service->output();
        EXPECT_EQ(answers(*service), acknowledged);
    }
}

}  // namespace clean_stop_faults_test
}  // namespace corvane
