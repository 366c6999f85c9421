// The kept row counts that the lists take their totals from: in step with every kind of
// change to the counted tables, never differing from counting the rows, and rebuilt from the
// rows when a file lacks the table, one of its triggers, or has the older per-kind tables.
#include "state/list_row_counts.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "state/database_fixture.h"

namespace corvane {
namespace list_row_counts_test {

using testing::DatabaseTest;

// The first two snapshots lie one millisecond apart, so a row created at exactly
// 2026-01-01T00:00:00.000Z falls outside the first and inside the second. "~" sorts after digits
// and letters in byte order, so it acts as a snapshot later than written timestamps.
constexpr const char* kSnapshots[] = {"2025-12-31T23:59:59.999Z", "2026-01-01T00:00:00.000Z",
                                      "2026-06-01T00:00:00.000Z", "2100-01-01T00:00:00.000Z", "~"};

// Holds one connection to a started database with two empty books, and compares the kept count
// with a plain count of the rows.
class ListRowCountsTest : public DatabaseTest {
protected:
    void SetUp() override {
        start();
        conn = open();
        conn->exec(R"(
            INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't');
            INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
            VALUES ('b1', 'c1', 'B1', 'One', 'active', 't', 't'), ('b2', 'c1', 'B2', 'Two', 'active', 't', 't');)");
    }

    // The id also serves as code and name, so distinct ids never clash on code, and a test can
    // provoke a clash by reusing an id as another row's code. Attachments have neither code nor
    // updated_at and need their own column list. The table name is concatenated because SQL cannot
    // bind one as a parameter.
    void insert(const std::string& table, const std::string& id, const std::string& book,
                const std::string& created_at) {
        const std::string columns =
            table == "attachments"
                ? " (id, book_id, name, uri, sha256, mime, size, retention_status, created_at)"
                  " VALUES (?1, ?2, ?1, 'file:///x/' || ?1, 'ab', 'text/plain', 1, 'active', ?3)"
                : " (id, book_id, code, name, status, created_at, updated_at) VALUES (?1, ?2, ?1, ?1, 'active', ?3, ?3)";
        conn->prepare("INSERT INTO " + table + columns).bind_all(id, book, created_at).run();
    }

    // The lists' own count, row by row, with their comparison of creation times.
    std::uint64_t counted(const std::string& table, const std::string& book, const std::string& snapshot) {
        // Creation times go through the expression the lists use, not a bare column comparison, so
        // oddly written times are judged here as the lists would judge them.
        const SqlResourceField created{"created_at", "created_at", SqlResourceFieldKind::timestamp, true};
        auto count = conn->prepare("SELECT COUNT(*) FROM " + table + " WHERE book_id = ?1 AND " +
                                   sql_comparison_expression(created) + " <= ?2");
        count.bind_all(book, snapshot);
        // COUNT(*) without GROUP BY yields one row even when nothing matches, so the step needs no
        // check.
        count.step();
        return static_cast<std::uint64_t>(count.column_int64(0));
    }

    // The kept count never differs from the lists' own; returns how many snapshots it answered.
    int expect_kept_counts_agree() {
        // Stays 0 when all 30 combinations of table, book and snapshot were left to the rows.
        // Callers that need a real comparison must therefore check that the result is above 0, or
        // the test would pass without comparing anything.
        int answered = 0;
        for (const std::string table : {"customers", "vendors", "attachments"}) {
            for (const std::string book : {"b1", "b2"}) {
                for (const std::string snapshot : kSnapshots) {
                    SCOPED_TRACE(table + " " + book + " " + snapshot);
                    const auto kept = kept_row_count_up_to(*conn, table, book, snapshot);
                    // No value is a permitted answer, meaning the caller has to count the rows;
                    // only a value that differs from the rows is an error.
                    if (!kept) continue;
                    ++answered;
                    EXPECT_EQ(*kept, counted(table, book, snapshot));
                }
            }
        }
        return answered;
    }

    // Held by pointer so that a test can close the connection before starting the service on the
    // same file again.
    std::unique_ptr<db::Connection> conn;
};

TEST_F(ListRowCountsTest, KeptCountsFollowInsertsDeletesAndMovesBetweenBooks) {
    insert("customers", "cu1", "b1", "2026-01-01T00:00:00.000Z");
    insert("customers", "cu2", "b1", "2025-06-01T08:00:00.000Z");
    insert("customers", "cu3", "b2", "2025-06-01T08:00:00.000Z");
    insert("vendors", "ve1", "b1", "2025-06-01T08:00:00.000Z");
    insert("attachments", "at1", "b1", "2025-06-01T08:00:00.000Z");
    insert("attachments", "at2", "b1", "2025-06-02T08:00:00.000Z");
    // Both customers of b1 count, since the later of them, created at the start of 2026, still
    // lies before the snapshot.
    EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b1", "2026-06-01T00:00:00.000Z"), 2u);
    EXPECT_EQ(kept_row_count_up_to(*conn, "attachments", "b1", "2026-06-01T00:00:00.000Z"), 2u);
    EXPECT_EQ(kept_row_count_up_to(*conn, "vendors", "b1", "2026-06-01T00:00:00.000Z"), 1u);
    // A row may lie after this snapshot: the rows are counted instead.
    EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b1", "2025-12-31T23:59:59.999Z"), std::nullopt);
    // A book that never had a vendor gives no value, not 0. Further down, customers of b1 give 0
    // once both have left, because that book has been counted before.
    EXPECT_EQ(kept_row_count_up_to(*conn, "vendors", "b2", "2026-06-01T00:00:00.000Z"), std::nullopt);
    EXPECT_GT(expect_kept_counts_agree(), 0);

    // Takes b1 from two customers to none, one deleted and one moved, while b2 goes from cu3 alone
    // to cu3 and cu1. The vendor's rename touches neither book nor creation time and must leave
    // its count at 1.
    conn->exec("DELETE FROM customers WHERE id = 'cu2'");
    conn->exec("UPDATE customers SET book_id = 'b2' WHERE id = 'cu1'");
    conn->exec("UPDATE vendors SET name = 'Renamed' WHERE id = 've1'");
    conn->exec("DELETE FROM attachments WHERE id = 'at1'");
    EXPECT_EQ(kept_row_count_up_to(*conn, "attachments", "b1", "2026-06-01T00:00:00.000Z"), 1u);
    EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b1", "2026-06-01T00:00:00.000Z"), 0u);
    EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b2", "2026-06-01T00:00:00.000Z"), 2u);
    EXPECT_GT(expect_kept_counts_agree(), 0);
}

// Creation times the service never writes, as an import or an older version might leave
// them: the kept count either agrees with counting the rows or leaves the count to them.
TEST_F(ListRowCountsTest, OddCreationTimesNeverMakeTheKeptCountDiffer) {
    const std::vector<std::string> odd{"2026-01-01 00:00:00", "2026-01-01T00:00:00Z", "  2026-03-01  ", "not a time",
                                       "",                    "2460000.5",            "now",            "NOW"};
    // Raised twice a round, so the first round inserts customer odd1 and vendor odd2. After the
    // second insert it still names the vendor, which the UPDATE below relies on.
    int row = 0;
    for (const std::string& created_at : odd) {
        SCOPED_TRACE("'" + created_at + "'");
        insert("customers", "odd" + std::to_string(++row), "b2", created_at);
        insert("vendors", "odd" + std::to_string(++row), "b2", "2025-01-01T00:00:00.000Z");
        // The number answered is ignored here, because with such times it is acceptable that no
        // snapshot gets a kept count.
        expect_kept_counts_agree();
        // The vendor starts with an ordinary time and gets the odd one by an update, so the change
        // of created_at in place is covered as well as the insert.
        conn->prepare("UPDATE vendors SET created_at = ?1 WHERE id = ?2")
            .bind_all(created_at, "odd" + std::to_string(row))
            .run();
        expect_kept_counts_agree();
    }
    // A time that moves with the clock leaves every count of its book to the rows.
    for (const std::string snapshot : kSnapshots)
        EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b2", snapshot), std::nullopt) << snapshot;
}

// The counts go stale while a trigger is gone, and only the next start can notice. b1 is then
// counted too low, and b2 has a customer that was never counted, so recounting just the books
// already known would not be enough.
TEST_F(ListRowCountsTest, AStartRecountsEveryBookWhenATriggerWentMissing) {
    insert("customers", "cu1", "b1", "2025-06-01T08:00:00.000Z");
    conn->exec("DROP TRIGGER trg_kept_row_counts_customers_ai");
    insert("customers", "cu2", "b1", "2025-06-01T08:00:00.000Z");
    insert("customers", "cu3", "b2", "2025-07-01T08:00:00.000Z");
    conn.reset();

    start();
    conn = open();
    EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b1", "2026-01-01T00:00:00.000Z"), 2u);
    EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b2", "2026-01-01T00:00:00.000Z"), 1u);
    // Goes from 1 to 2 only if the start also put the dropped trigger back, not merely recounted
    // once.
    insert("customers", "cu4", "b2", "2025-07-01T08:00:00.000Z");
    EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b2", "2026-01-01T00:00:00.000Z"), 2u);
}

// A REPLACE by any client deletes the row it replaces without its delete trigger: the
// book's counts lose their bound, so the lists count the rows, until the check recounts.
TEST_F(ListRowCountsTest, AReplacedRowLeavesTheCountToTheRowsUntilTheCheckRecounts) {
    insert("customers", "cu1", "b1", "2025-06-01T08:00:00.000Z");
    insert("customers", "cu2", "b1", "2025-06-02T08:00:00.000Z");
    insert("vendors", "ve1", "b1", "2025-06-01T08:00:00.000Z");
    const std::string snapshot = "2026-01-01T00:00:00.000Z";
    // The three statements replace by different routes. The first clashes on the id cu1; the
    // second brings a new id, cu9, that clashes on the code cu2; the third updates cu9 to the code
    // cu1 and so removes the row cu1. The rows left number 2, 2 and 1.
    for (const char* replace :
         {"INSERT OR REPLACE INTO customers (id, book_id, code, name, status, created_at, updated_at) "
          "VALUES ('cu1', 'b1', 'cu1', 'again', 'active', '2025-06-01T08:00:00.000Z', 'u')",
          "REPLACE INTO customers (id, book_id, code, name, status, created_at, updated_at) "
          "VALUES ('cu9', 'b1', 'cu2', 'same code', 'active', '2025-06-01T08:00:00.000Z', 'u')",
          "UPDATE OR REPLACE customers SET code = 'cu1' WHERE id = 'cu9'"}) {
        SCOPED_TRACE(replace);
        conn->exec(replace);
        EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b1", snapshot), std::nullopt);
        // The bound is lost for the customers of the book alone; the vendors of the same book keep
        // their answer.
        EXPECT_EQ(kept_row_count_up_to(*conn, "vendors", "b1", snapshot), 1u);
        // Scoped to the round, so the lock is released before the next replacement and before the
        // one taken after the loop.
        WriterLock writer;
        check_derived_tables(*conn, writer);
        EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b1", snapshot), counted("customers", "b1", snapshot));
    }
    // An insert the conflict makes SQLite ignore leaves the count right as well.
    conn->exec("INSERT OR IGNORE INTO customers (id, book_id, code, name, status, created_at, updated_at) "
               "VALUES ('cu1', 'b1', 'cu1', 'ignored', 'active', '2025-06-01T08:00:00.000Z', 'u')");
    WriterLock writer;
    check_derived_tables(*conn, writer);
    // The ignored row clashes on its code, not its id: cu9 holds the code cu1 by now, and it
    // remains the only customer.
    EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b1", snapshot), 1u);
}

// A count read for a rebuild is written only if nothing committed since it was read:
// otherwise it is read again, so a row another connection adds meanwhile is counted.
db::Connection* concurrent_writer = nullptr;
// The hook below receives only a connection and keys, so the second connection and this tally
// reach it through namespace variables.
int rebuild_reads = 0;

// Reads the counts first and commits a customer afterwards, which makes the first result out of
// date. It commits only on the first call: doing so again would spoil the repeated read too and
// insert the id 'late' twice.
DerivedRebuild prepare_with_a_commit_in_between(db::Connection& conn, std::span<const DerivedKey> keys) {
    DerivedRebuild rebuild = prepare_kept_row_count_rebuild(conn, keys);
    if (++rebuild_reads == 1)
        concurrent_writer->exec("INSERT INTO customers (id, book_id, code, name, status, created_at, updated_at) "
                                "VALUES ('late', 'b1', 'late', 'late', 'active', '2025-06-03T08:00:00.000Z', 'u')");
    return rebuild;
}

TEST_F(ListRowCountsTest, ARebuildReadBeforeAnotherCommitIsReadAgain) {
    insert("customers", "cu1", "b1", "2025-06-01T08:00:00.000Z");
    // A wrong count that neither read can produce: the rows give 1 before the other commit and 2
    // after it.
    conn->exec("UPDATE kept_row_counts SET row_count = 7 WHERE table_name = 'customers'");
    auto writer = open();
    concurrent_writer = writer.get();
    // Must be reset, since the hook commits only when the tally reaches exactly 1; a value left
    // from an earlier run would skip the commit.
    rebuild_reads = 0;
    const DerivedTableCheck check{"kept_row_counts", kept_row_count_disagreements, prepare_with_a_commit_in_between, 1};
    const DerivedKey key{"customers", "b1"};
    WriterLock lock;
    rebuild_derived_batch(*conn, lock, check, std::span<const DerivedKey>(&key, 1));
    EXPECT_EQ(rebuild_reads, 2);
    // A result of 1 would mean the outdated read was written, and 7 that nothing was rebuilt.
    EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b1", "2026-01-01T00:00:00.000Z"), 2u);
}

// "book status count" lines, of the kept entry counts and of the entries themselves.
std::vector<std::string> rows_of(db::Connection& conn, const std::string& sql) {
    std::vector<std::string> rows;
    auto select = conn.prepare(sql);
    while (select.step())
        rows.push_back(select.column_text(0) + " " + select.column_text(1) + " " + select.column_text(2));
    return rows;
}

// Groups at zero are left out because GROUP BY over the entries gives no line for an empty group.
// Both lists are sorted by book and status, so they can be compared as vectors.
std::vector<std::string> kept_entry_counts(db::Connection& conn) {
    return rows_of(conn, R"(
        SELECT book_id, row_group, row_count FROM kept_row_counts
        WHERE table_name = 'journal_entries' AND row_count <> 0 ORDER BY 1, 2)");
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

// Gives b1 two drafts and one posted entry, and b2 one of each.
void add_entries(db::Connection& conn) {
    add_entry(conn, "e1", "b1", "draft");
    add_entry(conn, "e2", "b1", "draft");
    add_entry(conn, "e3", "b1", "posted");
    add_entry(conn, "e4", "b2", "posted");
    add_entry(conn, "e5", "b2", "draft");
}

TEST(KeptEntryCounts, FollowInsertsStatusChangesMovesAndDeletes) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    add_entries(conn);
    EXPECT_EQ(kept_entry_counts(conn), counted_entries(conn));

    // Leaves e1 reversed and e3 posted in b1, and e2 draft and e4 posted in b2. The new
    // description of e5 must not alter a count, and its deletion then takes the only draft b2 had
    // of its own.
    conn.exec(R"(
        UPDATE journal_entries SET status = 'reversed' WHERE id = 'e1';
        UPDATE journal_entries SET book_id = 'b2' WHERE id = 'e2';
        UPDATE journal_entries SET description = 'renamed' WHERE id = 'e5';
        DELETE FROM journal_entries WHERE id = 'e5';)");
    EXPECT_EQ(kept_entry_counts(conn), counted_entries(conn));
    // Spelled out so that the comparison above cannot pass with two lists that are equally wrong.
    EXPECT_EQ(counted_entries(conn),
              (std::vector<std::string>{"b1 posted 1", "b1 reversed 1", "b2 draft 1", "b2 posted 1"}));
    // Leaving out the status adds up the book's statuses, here 1 posted and 1 reversed; leaving
    // out the book as well adds up all 4 entries.
    EXPECT_EQ(kept_row_count(conn, "journal_entries", std::string("b1"), std::nullopt), 2);
    EXPECT_EQ(kept_row_count(conn, "journal_entries", std::string("b2"), std::string("draft")), 1);
    EXPECT_EQ(kept_row_count(conn, "journal_entries", std::nullopt, std::nullopt), 4);
}

TEST(KeptEntryCounts, AFileWithoutThemOrWithTheOlderTablesGetsThemFromItsEntries) {
    // An older file has entries and the earlier per-kind tables; one that lost a trigger has
    // counts that missed changes.
    for (const char* damage :
         {"DROP TRIGGER trg_kept_row_counts_journal_entries_ai; DROP TRIGGER trg_kept_row_counts_journal_entries_ad;"
          "DROP TRIGGER trg_kept_row_counts_journal_entries_au; DROP TRIGGER trg_kept_row_counts_journal_entries_replaced_bi;"
          "DROP TRIGGER trg_kept_row_counts_journal_entries_replaced_bu; DROP TABLE kept_row_counts;"
          "CREATE TABLE list_row_counts (table_name TEXT, book_id TEXT, row_count INTEGER, latest_created_at TEXT);"
          "CREATE TABLE journal_entry_counts (book_id TEXT, status TEXT, entries INTEGER);"
          "CREATE TRIGGER trg_journal_entry_counts_ai AFTER INSERT ON journal_entries BEGIN "
          "INSERT INTO journal_entry_counts VALUES (NEW.book_id, NEW.status, 1); END;",
          "DROP TRIGGER trg_kept_row_counts_journal_entries_ad",
          "DROP TRIGGER trg_kept_row_counts_journal_entries_au"}) {
        SCOPED_TRACE(damage);
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        add_entries(conn);
        // Comes after the entries are added, so the counts were right until now and only the
        // changes below can be missed. The older tables are created empty, so correct counts
        // cannot be copied from them and must come from the entries.
        conn.exec(damage);
        // Covers a delete, a move and a status change. What remains is e2 draft, e3 posted and e5
        // reversed in b1, and e4 posted in b2.
        conn.exec(R"(
            DELETE FROM journal_entries WHERE id = 'e1';
            UPDATE journal_entries SET book_id = 'b1' WHERE id = 'e5';
            UPDATE journal_entries SET status = 'reversed' WHERE id = 'e5';)");

        ensure_list_row_counts(conn);
        EXPECT_EQ(kept_entry_counts(conn), counted_entries(conn));
        // The query gives no value when none of the names exists, so this holds only once the
        // older tables and their trigger are all gone.
        EXPECT_FALSE(conn.query_int64(
            "SELECT 1 FROM sqlite_master WHERE name IN ('journal_entry_counts', 'trg_journal_entry_counts_ai', "
            "'list_row_counts')"));
        // Checks that counting goes on after the repair: the drafts of b1 must rise from 1 to 2
        // through the insert trigger, which the first case had dropped.
        add_entry(conn, "e6", "b1", "draft");
        EXPECT_EQ(kept_entry_counts(conn), counted_entries(conn));
    }
}

}  // namespace list_row_counts_test
}  // namespace corvane
