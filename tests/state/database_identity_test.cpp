// The service's own writes of its database file (the copies of the log into it, at any
// checkpoint and at the close) never make it look written by another program; a change of
// the file it did not make does, and so does a damaged read.
#include "state/database_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <vector>
#include <optional>
#include <mutex>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "error/api_error.h"
#include "state/app_state.h"
#include "state/test_env.h"
#include "support/failing_writes.h"
#include "support/file_bytes.h"

namespace corvane {
namespace database_identity_test {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class DatabaseIdentityTest : public ::testing::Test {
protected:
    DatabaseIdentityTest() {
        env.unset("CORVANE_DB_PATH")
            .unset("CORVANE_RUNTIME_DIR")
            .unset("CORVANE_BACKUP_DIR")
            .set("HOME", dir.path().string())
            .set("CORVANE_BOOTSTRAP_TOKEN", "identity-token");
        db_path = (dir.path() / "books.db").string();
    }

    // Enough pages that the log is copied into the file behind the writers.
    static void write_pages(AppState& state, int rows) {
        auto conn = state.connection();
        conn->exec("CREATE TABLE IF NOT EXISTS filler(x BLOB)");
        for (int i = 0; i < rows; ++i) conn->exec("INSERT INTO filler VALUES (randomblob(8000))");
    }

    // Copies the whole log into the file and empties it; false when it was busy.
    static bool truncate_log(AppState& state) {
        return state.connection()->query_int64("PRAGMA wal_checkpoint(TRUNCATE)") == 0;
    }

    TempDir dir;
    ScopedEnv env;
    std::string db_path;
};

TEST_F(DatabaseIdentityTest, CheckpointsOfItsOwnAreNotTakenForAStrangersWrite) {
    auto state = AppState::create_at_path(db_path);
    // SQLite's automatic checkpoints copy the log behind these commits.
    write_pages(*state, 3000);
    EXPECT_EQ(state->database_problem(), std::nullopt);
    // The pool's maintenance thread empties the log once the writes have paused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (fs::file_size(db_path + "-wal", ec) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(fs::file_size(db_path + "-wal", ec), 0u) << "the idle log was not truncated";
    EXPECT_EQ(state->database_problem(), std::nullopt);
    state->connection()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(state->database_problem(), std::nullopt);
    EXPECT_NO_THROW(state->ensure_database_is_ours());

    // Closing the last connection copies the log once more; the next start agrees with it.
    state.reset();
    auto again = AppState::create_at_path(db_path);
    write_pages(*again, 10);
    EXPECT_EQ(again->database_problem(), std::nullopt);
}

// Another SQLite program writing the live file (the sqlite3 shell, a script) copies its log
// into it at each of its checkpoints; several looks at once, as writes and /health make them,
// must not take one of those copies for a replacement.
TEST_F(DatabaseIdentityTest, AnotherSqliteProgramsCopiesAreNotTakenForAReplacementByLooksAtOnce) {
    auto state = AppState::create_at_path(db_path);
    write_pages(*state, 10);
    ASSERT_EQ(state->database_problem(), std::nullopt);
    const std::string script_path = (dir.path() / "other.sql").string();
    {
        std::ofstream script(script_path);
        script << ".timeout 5000\n";
        for (int i = 0; i < 150; ++i) script << "INSERT INTO filler VALUES (randomblob(8000)); PRAGMA wal_checkpoint;\n";
    }
    std::atomic<bool> done{false};
    std::mutex found_mutex;
    std::optional<std::string> found;
    std::vector<std::thread> lookers;
    for (int i = 0; i < 4; ++i)
        lookers.emplace_back([&] {
            while (!done.load()) {
                if (auto problem = state->database_problem()) {
                    std::lock_guard lock(found_mutex);
                    found = problem;
                    return;
                }
            }
        });
    const int rc = std::system(("sqlite3 '" + db_path + "' < '" + script_path + "' > /dev/null").c_str());
    done = true;
    for (std::thread& looker : lookers) looker.join();
    ASSERT_EQ(rc, 0) << "the sqlite3 shell failed";
    EXPECT_EQ(found, std::nullopt);
    EXPECT_NO_THROW(state->ensure_database_is_ours());
    EXPECT_EQ(state->connection()->query_int64("SELECT count(*) FROM filler"), 160);
}

TEST_F(DatabaseIdentityTest, AWriteOfAnotherProgramIsNoticedAndStays) {
    auto state = AppState::create_at_path(db_path);
    write_pages(*state, 10);
    ASSERT_EQ(state->database_problem(), std::nullopt);
    // Same inode, new content: as `cp other.db books.db` leaves it.
    std::ofstream(db_path, std::ios::binary | std::ios::in | std::ios::out) << "not the service's";
    const auto problem = state->database_problem();
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("written by another program"), std::string::npos) << *problem;
    try {
        state->ensure_database_is_ours();
        ADD_FAILURE() << "a write was let through";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_NE(e.message().find("put the database file back or restore it"), std::string::npos) << e.message();
    }
    // The service's log is not copied into the user's file either.
    try {
        state->connection()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception&) {
    }
    state.reset();
    std::ifstream in(db_path, std::ios::binary);
    std::string head(17, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, "not the service's");
}

// An I/O error inside the service's own copy of the log into the file, below the file layer
// as a disk's would be: the failed copy is not taken for a stranger's, the window it opened
// closes (a copy over the file afterwards is still noticed), and nothing committed is lost.
TEST_F(DatabaseIdentityTest, AnIoErrorInsideAnOwnCopyIntoTheFileClosesItsWindowAndLosesNothing) {
    // Made the default first, so that the service's file layer sits over it.
    testing::failing_writes::FailingWritesByDefault failing;
    auto state = AppState::create_at_path(db_path);
    write_pages(*state, 20);
    int rows = 20;
    bool failed_inside = false;
    // The first write of the copy goes into the file; a later one or its sync fails.
    for (int nth = 2; nth <= 4 && !failed_inside; ++nth) {
        testing::failing_writes::fail_at(nth, 1, testing::failing_writes::Lasting::transient);
        try {
            state->connection()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const std::exception&) {
        }
        failed_inside = testing::failing_writes::failed_any();
        testing::failing_writes::stop_failing();
        EXPECT_EQ(state->database_problem(), std::nullopt);
        write_pages(*state, 5);
        rows += 5;
    }
    ASSERT_TRUE(failed_inside);
    EXPECT_NO_THROW(state->ensure_database_is_ours());
    EXPECT_EQ(state->connection()->query_int64("SELECT count(*) FROM filler"), rows);

    std::ofstream(db_path, std::ios::binary | std::ios::in | std::ios::out) << "not the service's";
    const auto problem = state->database_problem();
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("written by another program"), std::string::npos) << *problem;
}

TEST_F(DatabaseIdentityTest, AnIoErrorInsideAnOwnCopyLeavesASoundFileWithEveryCommit) {
    {
        testing::failing_writes::FailingWritesByDefault failing;
        auto state = AppState::create_at_path(db_path);
        write_pages(*state, 20);
        testing::failing_writes::fail_at(2, 0, testing::failing_writes::Lasting::persistent);
        try {
            state->connection()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const std::exception&) {
        }
        ASSERT_TRUE(testing::failing_writes::failed_any());
        testing::failing_writes::stop_failing();
    }
    auto again = AppState::create_at_path(db_path);
    EXPECT_EQ(again->database_problem(), std::nullopt);
    auto conn = again->connection();
    EXPECT_EQ(conn->query_int64("SELECT count(*) FROM filler"), 20);
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check"), "ok");
}

// `cp snapshot.db books.db` while the service copies its log into the file: before its
// first page, or after some of them went in. The mixed file is noticed before the copy
// counts as the service's own, and no later write is let through.
class CopyOverAnOwnCheckpoint : public DatabaseIdentityTest, public ::testing::WithParamInterface<int> {};

TEST_P(CopyOverAnOwnCheckpoint, IsNoticedAndNoWriteFollows) {
    testing::failing_writes::FailingWritesByDefault failing;
    auto state = AppState::create_at_path(db_path);
    // Each run of the log stays below the pool's mark, so only the test's own checkpoints copy
    // it, on any machine: a copy of the pool's under way makes them busy, and a look at the
    // file while it runs decides nothing.
    ASSERT_TRUE(truncate_log(*state));
    write_pages(*state, 120);
    ASSERT_TRUE(truncate_log(*state));
    const std::string snapshot = testing::read_file_bytes(db_path);
    // The books go on: the file moves past the snapshot, and more waits in the log.
    write_pages(*state, 120);
    state->connection()->exec("UPDATE filler SET x = randomblob(8000) WHERE rowid % 7 = 0");
    ASSERT_TRUE(truncate_log(*state));
    write_pages(*state, 100);
    state->connection()->exec("UPDATE filler SET x = randomblob(8000) WHERE rowid % 5 = 0");
    ASSERT_EQ(state->database_problem(), std::nullopt);

    auto copy_over = [&] {
        std::ofstream out(db_path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
        out.write(snapshot.data(), static_cast<std::streamsize>(snapshot.size()));
    };
    const int at_write = GetParam();
    if (at_write == 0) copy_over();
    std::atomic<int> writes{0};
    testing::failing_writes::fail_at(1 << 30, 0, testing::failing_writes::Lasting::transient, [&] {
        if (++writes == at_write) copy_over();
        return false;
    });
    try {
        state->connection()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception&) {
    }
    testing::failing_writes::stop_failing();
    ASSERT_GE(writes.load(), at_write) << "the checkpoint wrote fewer pages than the copy waits for";
    const auto problem = state->database_problem();
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("copied over it"), std::string::npos) << *problem;
    EXPECT_THROW(state->ensure_database_is_ours(), ApiError);
}

INSTANTIATE_TEST_SUITE_P(Each, CopyOverAnOwnCheckpoint, ::testing::Values(0, 1, 5, 40),
                         [](const auto& info) { return "AtWrite" + std::to_string(info.param); });

TEST_F(DatabaseIdentityTest, ADamagedReadMarksTheFileAsNotTheServices) {
    auto state = AppState::create_at_path(db_path);
    ASSERT_TRUE(state->identity);
    state->identity->note_damaged("database disk image is malformed");
    ASSERT_TRUE(state->database_problem().has_value());
    EXPECT_NE(state->database_problem()->find("reads as damaged"), std::string::npos);
}

}  // namespace database_identity_test
}  // namespace corvane
