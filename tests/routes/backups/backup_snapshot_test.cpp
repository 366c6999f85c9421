// The database and evidence copies of a snapshot, in process on files of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "db/sqlite.h"
#include "error/api_error.h"
#include "routes/backups/backup_server.h"
#include "routes/backups/backup_snapshot.h"
#include "state/app_state.h"
#include "state/test_env.h"

namespace {

using namespace corvane;
using corvane::testing::TempDir;
using corvane::testing::sqlite_shell;
namespace fs = std::filesystem;

// Every commit adds rows to `ledger` and moves `totals` with them, so a torn or mixed copy
// shows as totals that disagree with the rows.
class LiveDatabase {
public:
    explicit LiveDatabase(const fs::path& path) : path_(path.string()), conn_(open()) {
        conn_->exec(
            "CREATE TABLE ledger (id INTEGER PRIMARY KEY, amount INTEGER NOT NULL, note BLOB);"
            "CREATE TABLE totals (n INTEGER NOT NULL, total INTEGER NOT NULL);"
            "INSERT INTO totals VALUES (0, 0);");
    }

    std::unique_ptr<db::Connection> open() const {
        auto conn = std::make_unique<db::Connection>(path_);
        conn->exec(kConnectionInitSql);
        return conn;
    }

    static void commit_rows(db::Connection& conn, int rows) {
        conn.exec("BEGIN IMMEDIATE");
        for (int i = 0; i < rows; ++i)
            conn.exec("INSERT INTO ledger (amount, note) VALUES (7, randomblob(3000));"
                      "UPDATE totals SET n = n + 1, total = total + 7;");
        conn.exec("COMMIT");
    }

    db::Connection& conn() { return *conn_; }

private:
    std::string path_;
    std::unique_ptr<db::Connection> conn_;
};

// Rows of the copy, after checking that it is whole and agrees with its totals.
int64_t snapshot_rows_checked(const fs::path& copy) {
    db::Connection conn(copy.string(), db::Connection::Open::existing);
    EXPECT_EQ(conn.query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(conn.query_text("PRAGMA journal_mode"), "delete");
    const int64_t rows = conn.query_int64("SELECT COUNT(*) FROM ledger").value_or(-1);
    EXPECT_EQ(conn.query_int64("SELECT n FROM totals"), rows);
    EXPECT_EQ(conn.query_int64("SELECT total FROM totals"), rows * 7);
    return rows;
}

TEST(CopyLiveDatabase, AFileCopyHoldsTheLastCommitAndNothingWrittenOrCheckpointedDuringIt) {
    TempDir dir;
    LiveDatabase live(dir.path() / "live.db");
    LiveDatabase::commit_rows(live.conn(), 1500);
    // Another writer commits while the copy runs and tries every kind of checkpoint: none
    // may write into the main file being copied.
    auto writer = live.open();
    writer->exec("PRAGMA busy_timeout = 0; PRAGMA wal_autocheckpoint = 1;");
    int writes = 0;
    const auto method = copy_live_database(live.conn(), dir.path() / "copy.db", [&] {
        LiveDatabase::commit_rows(*writer, 40);
        for (const char* mode : {"PASSIVE", "FULL", "RESTART", "TRUNCATE"})
            writer->query_int64(std::string("PRAGMA wal_checkpoint(") + mode + ")");
        ++writes;
    });

    EXPECT_EQ(method, DatabaseCopyMethod::file);
    ASSERT_GE(writes, 1);
    EXPECT_EQ(snapshot_rows_checked(dir.path() / "copy.db"), 1500);
    EXPECT_EQ(live.conn().query_int64("SELECT COUNT(*) FROM ledger"), 1500 + 40 * writes);
    // The live file is left to its own checkpoints again afterwards.
    EXPECT_EQ(writer->query_text("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    // The copy kept every lock this process holds on the live file: another process that
    // writes and closes is not its last user, so it leaves the log in place and the next
    // commit here is seen from outside.
    writer.reset();
    const std::string path = (dir.path() / "live.db").string();
    ASSERT_EQ(std::system(("sqlite3 '" + path + "' 'INSERT INTO ledger (amount) VALUES (7);" +
                           "UPDATE totals SET n = n + 1, total = total + 7;'")
                              .c_str()),
              0);
    LiveDatabase::commit_rows(live.conn(), 5);
    EXPECT_EQ(sqlite_shell(path, "SELECT COUNT(*) FROM ledger"), std::to_string(1500 + 40 * writes + 6));
}

TEST(CopyLiveDatabase, AReaderOnOlderFramesSendsTheCopyThroughTheOnlineBackupWithTheLastCommit) {
    TempDir dir;
    LiveDatabase live(dir.path() / "live.db");
    LiveDatabase::commit_rows(live.conn(), 200);
    auto reader = live.open();
    reader->exec("BEGIN");
    ASSERT_EQ(reader->query_int64("SELECT COUNT(*) FROM ledger"), 200);
    LiveDatabase::commit_rows(live.conn(), 30);

    const auto method = copy_live_database(live.conn(), dir.path() / "copy.db");
    reader->exec("COMMIT");
    EXPECT_EQ(method, DatabaseCopyMethod::online_backup);
    EXPECT_EQ(snapshot_rows_checked(dir.path() / "copy.db"), 230);
    // The quick path's busy timeout of zero was given back.
    EXPECT_EQ(live.conn().query_int64("PRAGMA busy_timeout"), 5000);
}

std::string snapshot_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(CopyDirectoryRecursive, CopiesEveryFileOfATreeWithItsBytes) {
    TempDir dir;
    const fs::path source = dir.path() / "evidence";
    fs::create_directories(source / "empty");
    // Enough files for several copying threads, of sizes from nothing to several pages.
    for (int i = 0; i < 300; ++i) {
        const fs::path folder = source / std::to_string(i % 7) / (i % 2 ? "odd" : "even");
        fs::create_directories(folder);
        std::ofstream(folder / ("doc-" + std::to_string(i) + ".pdf"), std::ios::binary)
            << std::string(static_cast<size_t>(i * i % 70001), static_cast<char>('a' + i % 26));
    }
    const fs::path target = dir.path() / "copy";
    copy_directory_recursive(source, target, ServiceStores::of_database("/nonexistent/corvane.db"));

    EXPECT_TRUE(fs::is_directory(target / "empty"));
    const ContentStats source_stats = directory_content_stats(source);
    const ContentStats copy_stats = directory_content_stats(target);
    EXPECT_EQ(copy_stats.files, 300u);
    EXPECT_EQ(copy_stats.bytes, source_stats.bytes);
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file()) continue;
        const fs::path copied = target / fs::relative(entry.path(), source);
        ASSERT_TRUE(fs::is_regular_file(copied)) << copied;
        EXPECT_EQ(snapshot_file_text(copied), snapshot_file_text(entry.path())) << copied;
    }
}

TEST(CopyDirectoryRecursive, ALinkDeepInTheTreeIsRefusedBeforeAnyFileIsCopied) {
    TempDir dir;
    const fs::path source = dir.path() / "evidence";
    fs::create_directories(source / "2026" / "03");
    for (int i = 0; i < 100; ++i) std::ofstream(source / ("doc-" + std::to_string(i) + ".pdf")) << "x";
    std::ofstream(dir.path() / "outside.txt") << "secret";
    fs::create_symlink(dir.path() / "outside.txt", source / "2026" / "03" / "link.pdf");

    const fs::path target = dir.path() / "copy";
    try {
        copy_directory_recursive(source, target, ServiceStores::of_database("/nonexistent/corvane.db"));
        FAIL() << "a link inside the tree was copied";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.code(), "INVALID_BACKUP");
        EXPECT_EQ(e.message(), "backup content contains symbolic links, which are not allowed");
    }
    EXPECT_EQ(directory_content_stats(target).files, 0u);
}

}  // namespace
