// Faults inside the start's loosening of an earlier file's functional-side check on journal
// lines: the table's text rewritten in the schema table, with writable_schema, and the
// schema version raised, in one transaction. An I/O error at any write or sync of it, or a
// kill before its commit, leaves a sound file with every row, the earlier text and version
// or the new text and a raised version, never one without the other; and the next start
// loosens the check.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "db/sqlite.h"
#include "state/app_state.h"
#include "state/database_fixture.h"
#include "state/migrations.h"
#include "state/startup_error.h"
#include "support/failing_writes.h"
#include "support/stored_rows.h"
#include "support/test_server.h"

namespace corvane {
namespace migration_faults_test {

namespace fs = std::filesystem;
namespace failing_writes = testing::failing_writes;

constexpr const char* kLooseningStep = "failed to loosen the functional amount check of journal lines";

struct Schema {
    std::string journal_lines;
    std::int64_t version;
};

// An earlier file of a few journal lines, written by a start of this build and given the
// earlier check back; each case works on a fresh copy of it.
class JournalCheckLooseningFaults : public testing::DatabaseTest {
protected:
    void SetUp() override {
        start();
        {
            auto conn = open();
            conn->exec("PRAGMA foreign_keys = OFF");
            testing::insert_idr_journal_line(*conn, "sale", "180000.00", "10.28");
            testing::insert_idr_journal_line(*conn, "receipt", "179950.00", "10.27");
            testing::insert_idr_journal_line(*conn, "fee", "500.00", "0.03");
            testing::restore_earlier_journal_line_check(*conn);
        }
        ASSERT_FALSE(fs::exists(db_path + "-wal") && fs::file_size(db_path + "-wal") > 0);
        earlier_ = sound_schema(db_path);
        ASSERT_NE(earlier_.journal_lines.find(testing::journal_line_functional_checks().earlier), std::string::npos);
        rows_ = testing::stored_rows(db_path);
    }

    std::string fresh_copy() const {
        const std::string to = (dir.path() / "case.db").string();
        for (const char* side : {"", "-wal", "-shm", "-journal"}) fs::remove(to + side);
        fs::copy_file(db_path, to);
        return to;
    }

    // On a clean open: the file passes the integrity check, its schema parses, and the
    // table's text and the schema version are as the earlier file had them or both changed.
    static Schema sound_schema(const std::string& path) {
        db::Connection conn(path, db::Connection::Open::existing);
        EXPECT_EQ(conn.query_text("PRAGMA integrity_check").value_or(""), "ok");
        EXPECT_NO_THROW(conn.query_int64("SELECT count(*) FROM journal_lines"));
        return {conn.query_text("SELECT sql FROM sqlite_master WHERE name = 'journal_lines'").value_or(""),
                conn.query_int64("PRAGMA schema_version").value_or(0)};
    }

    void expect_earlier_or_loosened(const Schema& found) const {
        const std::string current = testing::journal_line_functional_checks().current;
        if (found.journal_lines == earlier_.journal_lines) {
            EXPECT_EQ(found.version, earlier_.version) << "the version was raised without the text";
        } else {
            EXPECT_NE(found.journal_lines.find(current), std::string::npos) << "the text is neither the earlier nor the loosened one";
            EXPECT_GT(found.version, earlier_.version) << "the text changed without raising the version";
        }
    }

    // The next start loosens the check: a line of no functional amount is taken, a line of
    // nothing in both currencies still refused, and every row of the earlier file is there.
    void expect_next_start_loosens(const std::string& path) const {
        AppState::create_at_path(path);
        const Schema found = sound_schema(path);
        EXPECT_NE(found.journal_lines.find(testing::journal_line_functional_checks().current), std::string::npos);
        db::Connection conn(path, db::Connection::Open::existing);
        const std::string rows = "SELECT group_concat(id || debit_source || debit_functional, ',') FROM journal_lines";
        const std::string kept = conn.query_text(rows).value_or("");
        EXPECT_EQ(kept, db::Connection(db_path, db::Connection::Open::existing).query_text(rows).value_or(""));
        conn.exec("PRAGMA foreign_keys = OFF");
        EXPECT_NO_THROW(testing::insert_idr_journal_line(conn, "residual", "50.00", "0.00"));
        EXPECT_THROW(testing::insert_idr_journal_line(conn, "empty", "0.00", "0.00"), db::DbError);
    }

    Schema earlier_;
    std::string rows_;
};

// Each write and each sync of the loosening's transaction fails in turn, that call alone or
// every call from it on. The step either reports its own failure or goes on with the check
// loosened; the file is sound and holds every row either way.
TEST_F(JournalCheckLooseningFaults, AnIoErrorAnywhereInTheRewriteLeavesASoundFileTheNextStartLoosens) {
    failing_writes::install();
    struct Faults {
        bool sync;
        failing_writes::Lasting lasting;
        const char* name;
    };
    const Faults cases[] = {
        {false, failing_writes::Lasting::transient, "transient write"},
        {false, failing_writes::Lasting::persistent, "persistent write"},
        {true, failing_writes::Lasting::transient, "transient sync"},
        {true, failing_writes::Lasting::persistent, "persistent sync"},
    };
    for (const Faults& faults : cases) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(faults.name) + " " + std::to_string(nth));
            const std::string path = fresh_copy();
            bool reported = false;
            {
                db::Connection conn("file:" + path + "?vfs=failing-writes", db::Connection::Open::existing);
                conn.exec(kConnectionInitSql);
                failing_writes::fail_at(faults.sync ? 0 : nth, faults.sync ? nth : 0, faults.lasting);
                try {
                    loosen_journal_line_functional_check(conn);
                } catch (const StartupError& error) {
                    reported = true;
                    EXPECT_EQ(error.message(), kLooseningStep);
                    EXPECT_NE(error.description().find("disk I/O error"), std::string::npos) << error.description();
                }
                failing_writes::stop_failing();  // the connection's closing is no part of the window
            }
            const bool failed = failing_writes::failed_any();
            EXPECT_TRUE(failed || !reported) << "a run without a fault must complete";
            const Schema found = sound_schema(path);
            expect_earlier_or_loosened(found);
            if (!reported) {
                EXPECT_FALSE(found.journal_lines == earlier_.journal_lines) << "the step went on with the check as it was";
            }
            EXPECT_EQ(testing::stored_rows(path), rows_);
            expect_next_start_loosens(path);
            if (HasFailure()) return;
            if (!failed) {
                EXPECT_GT(nth, 1) << "the transaction made no " << (faults.sync ? "sync" : "write");
                break;
            }
        }
    }
}

// The real service killed inside the transaction, after the text is rewritten and before the
// commit: none of it stands, every row does, and the next start loosens the check.
TEST_F(JournalCheckLooseningFaults, AKillBeforeTheCommitLeavesTheEarlierFileTheNextStartLoosens) {
    const std::string path = fresh_copy();
    const testing::ProcessResult killed = testing::run_binary(
        {{"CORVANE_DB_PATH", path}, {"CORVANE_BOOTSTRAP_TOKEN", testing::kTestBootstrapToken},
         {"CORVANE_HOLD_AT", "journal-check-loosening"}},
        30000, "holding at journal-check-loosening");
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.output;
    const Schema found = sound_schema(path);
    EXPECT_TRUE(found.journal_lines == earlier_.journal_lines) << "the rewritten text stands without its commit";
    EXPECT_EQ(found.version, earlier_.version);
    expect_next_start_loosens(path);
}

}  // namespace migration_faults_test
}  // namespace corvane
