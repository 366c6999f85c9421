/*
 * Starts the application state inside a temporary directory and checks the folders it creates, the
 * settings its pooled connections carry and the message a failed start gives. The fixture prepares
 * the environment, and a test then sets the variables it is about before calling AppState::create,
 * which reads them. Failed starts are compared as text through create_error. The timeout test goes
 * around create and builds the state on a pool of its own, so that it can choose the pool's size
 * and waiting time.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "error/api_error.h"
#include "state/startup_error.h"
#include "state/test_env.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kTokenMessage =
    "CORVANE_BOOTSTRAP_TOKEN must be set for non-debug builds; refusing to seed insecure default token";

// The environment AppState reads, cleared, with a valid bootstrap token.
class AppStateTest : public ::testing::Test {
protected:
    // HOME points into the temporary directory because the default tree goes under it when no
    // other location is set; without this a test would write into the real home of whoever runs
    // it.
    AppStateTest() {
        env.unset("CORVANE_DB_PATH")
            .unset("CORVANE_RUNTIME_DIR")
            .unset("CORVANE_BACKUP_DIR")
            .unset("XDG_DATA_HOME")
            .set("HOME", dir.path().string())
            .set("CORVANE_BOOTSTRAP_TOKEN", "local-token");
    }

    // Only StartupError is turned into text; any other exception leaves the helper and fails the
    // test. A start that succeeds gives "(no error)", which then shows up in the failed
    // comparison.
    std::string create_error() {
        try {
            AppState::create();
        } catch (const StartupError& e) {
            return e.description();
        }
        return "(no error)";
    }

    // Members are destroyed in reverse order, so the directory outlives env, whose variables point
    // into it.
    TempDir dir;
    ScopedEnv env;
};

TEST_F(AppStateTest, DefaultTreeIsCreatedUnderTheRuntimeRoot) {
    auto state = AppState::create();
    auto root = dir.path() / ".local" / "share" / "corvane";
    EXPECT_EQ(state->db_path, (root / "data" / "corvane.db").string());
    for (const char* folder : {"data", "backups", "evidence", "imports", "migration-backups"}) {
        EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
    }
    EXPECT_TRUE(fs::is_regular_file(state->db_path));
}

TEST_F(AppStateTest, EveryConnectionGetsTheConnectionSettings) {
    env.set("CORVANE_RUNTIME_DIR", (dir.path() / "rt").string());
    auto state = AppState::create();
    // Both handles are held at once, so the pool cannot hand out the same connection twice.
    // Several of these settings belong to a single connection, and checking just the first would
    // miss one that was opened without them.
    auto a = state->connection();
    auto b = state->connection();
    ASSERT_NE(&a.get(), &b.get());
    for (db::Connection* conn : {&a.get(), &b.get()}) {
        EXPECT_EQ(conn->query_text("PRAGMA journal_mode"), "wal");
        // FULL: every commit is on the disk before it is answered.
        EXPECT_EQ(conn->query_int64("PRAGMA synchronous"), 2);
        EXPECT_EQ(conn->query_int64("PRAGMA foreign_keys"), 1);
        EXPECT_EQ(conn->query_int64("PRAGMA busy_timeout"), 5000);
        EXPECT_EQ(conn->query_int64("PRAGMA temp_store"), 2);
        // A negative cache size counts KiB instead of pages: 8192 KiB is 8 MiB whatever the page
        // size.
        EXPECT_EQ(conn->query_int64("PRAGMA cache_size"), -8192);
        EXPECT_EQ(conn->query_int64("PRAGMA journal_size_limit"), 16777216);
        // The pool copies the log beside the writes, not inside the commit that fills it.
        EXPECT_EQ(conn->query_int64("PRAGMA wal_autocheckpoint"), 0);
    }
}

// The service's threads must not queue on SQLite's process-wide statistics mutex: the setting
// that turns it off only takes when it comes before SQLite's first initialisation, which the
// database's file layer makes before any connection opens.
TEST_F(AppStateTest, SqliteKeepsNoMemoryStatisticsWhateverOfTheServiceCallsItFirst) {
    // A setting that changes nothing tells whether SQLite is still to be set up in this process.
    if (sqlite3_config(SQLITE_CONFIG_LOG, nullptr, nullptr) != SQLITE_OK)
        GTEST_SKIP() << "SQLite was set up by an earlier test of this process";
    env.set("CORVANE_RUNTIME_DIR", (dir.path() / "rt").string());
    auto state = AppState::create();
    auto conn = state->connection();
    // Reading the schema makes SQLite allocate memory while the connection is held, so a zero
    // below means that allocations are not being counted.
    EXPECT_EQ(conn->query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table'") > 0, true);
    EXPECT_EQ(sqlite3_memory_used(), 0) << "memory statistics are kept: every allocation takes their mutex";
}

TEST_F(AppStateTest, ExplicitDatabasePathIsUsedAsGivenAndCreatesNoFolders) {
    auto db_path = (dir.path() / "books" / "acme.db").string();
    // The parent folder has to exist beforehand, since a start with an explicit path does not
    // create it.
    fs::create_directory(dir.path() / "books");
    env.set("CORVANE_DB_PATH", db_path);
    auto state = AppState::create();
    EXPECT_EQ(state->db_path, db_path);
    EXPECT_FALSE(fs::exists(dir.path() / ".local"));
    EXPECT_FALSE(fs::exists(dir.path() / "books" / "acme.runtime"));
}

TEST_F(AppStateTest, FolderCreationFailureNamesTheFolderAndStopsThere) {
    // A regular file where a folder of the tree should go.
    auto blocker = dir.path() / "blocker";
    std::ofstream(blocker) << "x";
    env.set("CORVANE_RUNTIME_DIR", (blocker / "rt").string());
    // Only the beginning is compared, because the text after the colon is the system's own reason.
    EXPECT_EQ(create_error().rfind("failed to create runtime root directory " + (blocker / "rt").string() + ": ", 0),
              0u);

    auto root = dir.path() / "rt";
    // The root exists this time, so its step succeeds and the failure moves on to the data folder.
    // The missing backups folder below shows that nothing after the failed step was tried.
    fs::create_directory(root);
    std::ofstream(root / "data") << "x";
    env.set("CORVANE_RUNTIME_DIR", root.string());
    EXPECT_EQ(create_error().rfind("failed to create runtime data directory " + (root / "data").string() + ": ", 0),
              0u);
    EXPECT_FALSE(fs::exists(root / "backups"));
}

TEST_F(AppStateTest, MissingOrBlankBootstrapTokenStopsTheStart) {
    env.set("CORVANE_RUNTIME_DIR", (dir.path() / "rt").string());
    // The second value is not empty but holds only a space, a no-break space and a tab, so
    // blankness has to cover more than ASCII whitespace.
    for (std::optional<std::string> token : {std::optional<std::string>{}, std::optional<std::string>{" \u00a0\t"}}) {
        env.set("CORVANE_BOOTSTRAP_TOKEN", token);
        EXPECT_EQ(create_error(), kTokenMessage);
    }
}

TEST_F(AppStateTest, UnopenableDatabaseFailsToCreateThePool) {
    auto db_path = (dir.path() / "missing" / "acme.db").string();
    env.set("CORVANE_DB_PATH", db_path);
    EXPECT_EQ(create_error(), "failed to create SQLite pool: unable to open database file: " + db_path);
}

TEST_F(AppStateTest, ConnectionTimeoutBecomesAnInternalError) {
    db::PoolOptions options;
    options.max_size = 1;
    options.checkout_timeout = 100ms;
    AppState state(db::Pool::create((dir.path() / "one.db").string(), "", options), "one.db");
    // This handle must stay alive through the second request: it occupies the pool's only
    // connection, so that request waits 100 ms and then fails.
    auto held = state.connection();
    try {
        state.connection();
        FAIL() << "a second connection was handed out";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiError::Kind::Internal);
        EXPECT_EQ(e.message(), "failed to acquire SQLite connection: timed out waiting for connection");
    }
}

}  // namespace
}  // namespace corvane
