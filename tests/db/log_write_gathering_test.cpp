#include "db/log_write_gathering.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "db/sqlite.h"
#include "state/test_env.h"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;

// A writer whose small page cache spills pages into the log long before it commits, and
// which never copies its log back into the database file, so that the log is all there is.
struct LogFixture {
    LogFixture() : path((dir.path() / "books.db").string()), writer(path), reader(path) {
        writer.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = 10;"
                    "PRAGMA wal_autocheckpoint = 0;"
                    "CREATE TABLE rows (id INTEGER PRIMARY KEY, payload BLOB NOT NULL)");
        reader.exec("PRAGMA wal_autocheckpoint = 0");
    }
    int64_t rows_seen_by(Connection& conn) { return *conn.query_int64("SELECT count(*) FROM rows"); }
    void add_rows(int first, int last) {
        auto insert = writer.prepare(
            "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
            "INSERT INTO rows SELECT i, randomblob(1500) FROM n");
        insert.bind_all(first, last);
        insert.run();
    }
    // The database and its log as the disk holds them, opened afresh: what a restart after a
    // crash would find.
    std::string copy_of_the_files() {
        const std::string copy = (dir.path() / "copy.db").string();
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
        fs::copy_file(path + "-wal", copy + "-wal", fs::copy_options::overwrite_existing);
        fs::remove(copy + "-shm");
        return copy;
    }

    testing::TempDir dir;
    std::string path;
    Connection writer;
    Connection reader;
};

TEST(LogWriteGathering, CommittedRowsAreInTheLogFileWhenOtherConnectionsSeeThem) {
    LogFixture books;
    ASSERT_TRUE(gather_log_writes(books.writer.raw(), true));

    // A transaction that spills, reads its spilled pages back and is then rolled back, and
    // one that commits after it.
    {
        Transaction dropped(books.writer);
        books.add_rows(1, 2000);
        EXPECT_EQ(*books.writer.query_int64("SELECT count(*) FROM rows WHERE length(payload) = 1500"), 2000);
    }
    int frames = 0;
    sqlite3_wal_hook(
        books.writer.raw(), [](void* out, sqlite3*, const char*, int n) { return *static_cast<int*>(out) = n, SQLITE_OK; },
        &frames);
    {
        Transaction kept(books.writer);
        books.add_rows(1, 3000);
        EXPECT_EQ(books.rows_seen_by(books.reader), 0);
        EXPECT_EQ(*books.writer.query_int64("SELECT sum(length(payload)) FROM rows"), 3000 * 1500);
        kept.commit();
    }
    // The log's header, then each frame's header and page.
    const auto log_size = [&] { return 32u + static_cast<std::uintmax_t>(frames) * (24 + 4096); };
    EXPECT_EQ(fs::file_size(books.path + "-wal"), log_size());

    // A commit whose pages all fit the cache writes its frames only as it commits, the commit
    // record last.
    books.writer.exec("PRAGMA cache_size = 2000");
    {
        Transaction kept(books.writer);
        books.add_rows(3001, 3300);
        kept.commit();
    }
    EXPECT_EQ(fs::file_size(books.path + "-wal"), log_size());
    EXPECT_EQ(books.rows_seen_by(books.reader), 3300);
    EXPECT_EQ(books.reader.query_text("PRAGMA integrity_check"), "ok");

    // Still gathering: nothing of the commits may wait in memory.
    Connection copy(books.copy_of_the_files());
    EXPECT_EQ(books.rows_seen_by(copy), 3300);
    EXPECT_EQ(copy.query_text("PRAGMA integrity_check"), "ok");
}

TEST(LogWriteGathering, ADatabaseWithoutFilesHasNoLogToGather) {
    Connection memory(":memory:");
    EXPECT_FALSE(gather_log_writes(memory.raw(), true));
}

}  // namespace
}  // namespace corvane::db
