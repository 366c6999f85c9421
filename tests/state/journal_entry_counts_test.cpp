// The per-book, per-status entry counts that the entry list takes its total from: kept in
// step by every kind of change to journal_entries, and rebuilt from the entries when a file
// lacks the table or one of its triggers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/native_v1/journal/journal_fixture.h"
#include "state/journal_entry_counts.h"

namespace corvane {
namespace journal_entry_counts_test {

// "book status count" lines, of the kept counts and of the entries themselves.
std::vector<std::string> rows_of(db::Connection& conn, const std::string& sql) {
    std::vector<std::string> rows;
    auto select = conn.prepare(sql);
    while (select.step())
        rows.push_back(select.column_text(0) + " " + select.column_text(1) + " " + select.column_text(2));
    return rows;
}

std::vector<std::string> kept_counts(db::Connection& conn) {
    return rows_of(conn,
                   "SELECT book_id, status, entries FROM journal_entry_counts WHERE entries <> 0 ORDER BY 1, 2");
}

std::vector<std::string> counted_entries(db::Connection& conn) {
    return rows_of(conn, "SELECT book_id, status, COUNT(*) FROM journal_entries GROUP BY 1, 2 ORDER BY 1, 2");
}

void add_entry(db::Connection& conn, const std::string& id, const std::string& book, const std::string& status) {
    auto insert = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
            description, created_at, updated_at)
        VALUES (?1, ?2, ?3, '2024-01-15', '2024-01-15', 'r', 'manual', 'd', '2024-01-15T00:00:00.000Z', 'u'))");
    insert.bind_all(id, book, status);
    insert.run();
}

void add_entries(db::Connection& conn) {
    add_entry(conn, "e1", "b1", "draft");
    add_entry(conn, "e2", "b1", "draft");
    add_entry(conn, "e3", "b1", "posted");
    add_entry(conn, "e4", "b2", "posted");
    add_entry(conn, "e5", "b2", "draft");
}

TEST(JournalEntryCounts, FollowInsertsStatusChangesMovesAndDeletes) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    add_entries(conn);
    EXPECT_EQ(kept_counts(conn), counted_entries(conn));

    conn.exec(R"(
        UPDATE journal_entries SET status = 'reversed' WHERE id = 'e1';
        UPDATE journal_entries SET book_id = 'b2' WHERE id = 'e2';
        UPDATE journal_entries SET description = 'renamed' WHERE id = 'e5';
        DELETE FROM journal_entries WHERE id = 'e5';)");
    EXPECT_EQ(kept_counts(conn), counted_entries(conn));
    EXPECT_EQ(counted_entries(conn),
              (std::vector<std::string>{"b1 posted 1", "b1 reversed 1", "b2 draft 1", "b2 posted 1"}));
}

TEST(JournalEntryCounts, AFileWithoutThemGetsThemFromItsEntries) {
    // An older file has entries but no counts; one that lost a trigger has counts that missed changes.
    for (const char* damage :
         {"DROP TRIGGER trg_journal_entry_counts_ai; DROP TRIGGER trg_journal_entry_counts_ad;"
          "DROP TRIGGER trg_journal_entry_counts_au; DROP TABLE journal_entry_counts",
          "DROP TRIGGER trg_journal_entry_counts_ad", "DROP TRIGGER trg_journal_entry_counts_au"}) {
        SCOPED_TRACE(damage);
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        add_entries(conn);
        conn.exec(damage);
        conn.exec(R"(
            DELETE FROM journal_entries WHERE id = 'e1';
            UPDATE journal_entries SET book_id = 'b1' WHERE id = 'e5';
            UPDATE journal_entries SET status = 'reversed' WHERE id = 'e5';)");

        ensure_journal_entry_counts(conn);
        EXPECT_EQ(kept_counts(conn), counted_entries(conn));
        add_entry(conn, "e6", "b1", "draft");
        EXPECT_EQ(kept_counts(conn), counted_entries(conn));
    }
}

}  // namespace journal_entry_counts_test
}  // namespace corvane
