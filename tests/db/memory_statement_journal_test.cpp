#include "db/memory_statement_journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "state/test_env.h"

namespace corvane::db {
namespace {

constexpr sqlite3_int64 kMiB = 1 << 20;

struct OpenJournal {
    OpenJournal() : memory(static_cast<std::size_t>(memory_statement_journal_size())) {
        EXPECT_EQ(open_memory_statement_journal(file(), SQLITE_OPEN_SUBJOURNAL, nullptr), SQLITE_OK);
    }
    ~OpenJournal() { file()->pMethods->xClose(file()); }
    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(memory.data()); }
    int write(const std::string& bytes, sqlite3_int64 offset) {
        return file()->pMethods->xWrite(file(), bytes.data(), static_cast<int>(bytes.size()), offset);
    }
    std::pair<int, std::string> read(int amount, sqlite3_int64 offset) {
        std::string out(static_cast<std::size_t>(amount), '?');
        const int rc = file()->pMethods->xRead(file(), out.data(), amount, offset);
        return {rc, out};
    }
    sqlite3_int64 size() {
        sqlite3_int64 size = -1;
        file()->pMethods->xFileSize(file(), &size);
        return size;
    }

    std::vector<std::max_align_t> memory;
};

std::string pattern(std::size_t length, char seed) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + i % 251);
    return bytes;
}

TEST(MemoryStatementJournal, ReadsBackWhatWasWrittenAcrossItsPieces) {
    OpenJournal journal;
    // Larger than one piece, and starting just before a piece's end.
    const std::string bytes = pattern(static_cast<std::size_t>(9 * kMiB), 'a');
    const sqlite3_int64 offset = 8 * kMiB - 100;
    ASSERT_EQ(journal.write(bytes, offset), SQLITE_OK);
    EXPECT_EQ(journal.size(), offset + static_cast<sqlite3_int64>(bytes.size()));
    const auto [rc, back] = journal.read(static_cast<int>(bytes.size()), offset);
    EXPECT_EQ(rc, SQLITE_OK);
    EXPECT_TRUE(back == bytes);
    // Before the write, nothing was written: zeros.
    EXPECT_EQ(journal.read(4, offset - 4), std::make_pair(SQLITE_OK, std::string(4, '\0')));
}

TEST(MemoryStatementJournal, ReadsPastTheEndShortAndZeroFilled) {
    OpenJournal journal;
    ASSERT_EQ(journal.write("abcdef", 0), SQLITE_OK);
    EXPECT_EQ(journal.read(4, 4), std::make_pair(SQLITE_IOERR_SHORT_READ, std::string("ef\0\0", 4)));
    EXPECT_EQ(journal.read(3, 100), std::make_pair(SQLITE_IOERR_SHORT_READ, std::string(3, '\0')));
}

TEST(MemoryStatementJournal, ContentCutOffByATruncationReadsAsZerosWhenTheFileGrowsAgain) {
    OpenJournal journal;
    ASSERT_EQ(journal.write(pattern(8192, 'x'), 0), SQLITE_OK);
    ASSERT_EQ(journal.file()->pMethods->xTruncate(journal.file(), 10), SQLITE_OK);
    EXPECT_EQ(journal.size(), 10);
    // A write past the end leaves a gap; so does a truncation that lengthens the file.
    ASSERT_EQ(journal.write("zz", 4000), SQLITE_OK);
    EXPECT_EQ(journal.read(3990, 10).second, std::string(3990, '\0'));
    ASSERT_EQ(journal.file()->pMethods->xTruncate(journal.file(), 8000), SQLITE_OK);
    EXPECT_EQ(journal.read(7998 - 4002, 4002), std::make_pair(SQLITE_OK, std::string(7998 - 4002, '\0')));
}

// A connection that leaves its temporary files to the file layer: its statements journal
// there. Each failed statement is undone from that journal, after statements before it in
// the same transaction wrote over the same pages.
TEST(MemoryStatementJournal, AFailedStatementIsUndoneFromTheJournalInsideALargeTransaction) {
    testing::TempDir dir;
    Connection conn((dir.path() / "books.db").string());
    conn.exec("PRAGMA journal_mode = WAL; PRAGMA temp_store = FILE; PRAGMA cache_size = 50;"
              "CREATE TABLE rows (id INTEGER PRIMARY KEY, tag TEXT NOT NULL UNIQUE, payload BLOB NOT NULL)");
    const auto add_rows = [&](int first, int last, const std::string& last_tag) {
        auto insert = conn.prepare(
            "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
            "INSERT INTO rows SELECT i, CASE WHEN i = ?2 THEN ?3 ELSE 'tag-' || i END, randomblob(1500) FROM n");
        insert.bind_all(first, last, last_tag);
        insert.run();
    };
    const auto content = [&] {
        std::string all;
        auto select = conn.prepare("SELECT id, tag, hex(payload) FROM rows ORDER BY id");
        while (select.step()) all += select.column_text(0) + select.column_text(1) + select.column_text(2) + "\n";
        return all;
    };
    add_rows(1, 4000, "tag-4000");

    Transaction transaction(conn);
    // Frees every page, so that the rows below go onto pages the file held before each
    // statement: the ones its journal keeps.
    conn.exec("DELETE FROM rows");
    add_rows(1, 2000, "tag-2000");
    for (const int rows : {1000, 3000, 2500}) {
        const std::string before = content();
        // The last row repeats a tag: the statement fails after writing all the others.
        EXPECT_THROW(add_rows(10001, 10000 + rows, "tag-1"), DbError);
        EXPECT_TRUE(content() == before) << "after a failed statement of " << rows << " rows";
        add_rows(20001 + rows, 20000 + rows + 200, "tag-b" + std::to_string(rows));
    }
    transaction.commit();
    EXPECT_EQ(*conn.query_int64("SELECT count(*) FROM rows"), 2000 + 3 * 200);
    EXPECT_EQ(conn.query_text("PRAGMA integrity_check").value_or(""), "ok");
}

}  // namespace
}  // namespace corvane::db
