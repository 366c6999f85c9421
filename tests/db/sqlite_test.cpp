/*
 * Exercises the SQLite wrapper against real databases: binding and reading values, error text and
 * codes, cached statements, and transactions. Most tests share a fixture that opens a fresh
 * in-memory database with a plain table and one whose trigger refuses updates to posted rows. Two
 * small SQL functions report how SQLite received a bound text, which makes a copy visible from a
 * query. Statements follow the cycle of bind, step and reset, and several tests check what
 * survives a reset, a failed step or a rollback.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/test_env.h"

namespace corvane::db {
namespace {

class DbStatementTest : public ::testing::Test {
protected:
    DbStatementTest() : conn(":memory:") {
        conn.exec(R"(
            CREATE TABLE things (
                id TEXT PRIMARY KEY,
                amount INTEGER,
                ratio REAL,
                note TEXT,
                payload BLOB
            );
            CREATE TABLE entries (id TEXT PRIMARY KEY, status TEXT NOT NULL);
            CREATE TRIGGER entries_posted_immutable BEFORE UPDATE ON entries
            WHEN OLD.status = 'posted'
            BEGIN
                SELECT RAISE(ABORT, 'JOURNAL_ENTRY_IMMUTABLE');
            END;
        )");
    }
    Connection conn;
};

TEST_F(DbStatementTest, BindsAndReadsBackEveryKindOfValue) {
    // The length is given because the bytes start with a zero, where a plain C string would end.
    // The text below has its zero in the middle.
    const std::string blob("\x00\x01\xff", 3);
    const std::string text_with_nul("a\0b", 3);
    // The integer is 2^53 + 1, which a double cannot hold, so a detour through floating point
    // would read back as ...992. Parameter 5 is first bound to null and then replaced by the blob.
    conn.prepare("INSERT INTO things (id, amount, ratio, note, payload) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(std::string("t1"), int64_t{9'007'199'254'740'993}, 0.25, text_with_nul, nullptr)
        .bind_blob(5, blob)
        .run();
    conn.prepare("INSERT INTO things (id, amount, ratio, note, payload) VALUES (?, ?, ?, ?, ?)")
        .bind_all("t2", std::optional<int64_t>{}, nullptr, std::optional<std::string>{}, nullptr)
        .run();
    // Counts the rows of the latest insert, not of both.
    EXPECT_EQ(conn.changes(), 1);

    auto select = conn.prepare("SELECT id, amount, ratio, note, payload FROM things ORDER BY id");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_count(), 5);
    EXPECT_EQ(select.column_name(3), "note");
    EXPECT_EQ(select.column_text(0), "t1");
    EXPECT_EQ(select.column_int64(1), 9'007'199'254'740'993);
    EXPECT_DOUBLE_EQ(select.column_double(2), 0.25);
    EXPECT_EQ(select.column_text(3), text_with_nul);
    EXPECT_EQ(select.column_blob(4), blob);
    EXPECT_EQ(select.column_type(4), SQLITE_BLOB);

    ASSERT_TRUE(select.step());
    EXPECT_TRUE(select.is_null(1));
    EXPECT_EQ(select.column_optional_int64(1), std::nullopt);
    EXPECT_EQ(select.column_optional_text(3), std::nullopt);
    // The plain reader turns NULL into an empty string. Code that must tell the two apart needs
    // the optional reader or is_null.
    EXPECT_EQ(select.column_text(3), "");
    EXPECT_FALSE(select.step());
}

// 1 when the function's text argument was already zero-terminated, 0 when SQLite had to copy it.
void read_text_in_place(sqlite3_context* context, int, sqlite3_value** argv) {
    // The blob pointer is taken first because it shows the bytes as bound. Asking for text may
    // make SQLite move them to add the ending zero.
    const void* as_bound = sqlite3_value_blob(argv[0]);
    sqlite3_result_int(context, sqlite3_value_text(argv[0]) == as_bound ? 1 : 0);
}

TEST_F(DbStatementTest, BoundTextReachesSqlFunctionsWithoutACopyAndKeepsEveryByte) {
    ASSERT_EQ(sqlite3_create_function(conn.raw(), "read_in_place", 1, SQLITE_UTF8, nullptr, read_text_in_place, nullptr,
                                      nullptr),
              SQLITE_OK);
    const std::string long_text(5000, 'x');
    const std::string owned_with_zero("a\0b", 3);
    const char short_with_zero[] = "c\0d";
    struct Case {
        const char* name;
        std::function<void(Statement&)> bind;
        std::string stored;
        bool in_place;
    };
    // in_place is what the test expects of each way to bind. The short view is cut from "a view,
    // cut", so a comma and not a zero follows its six bytes in the source, yet SQLite must find it
    // terminated. The last three are copied when read as text, but their bytes must still come
    // back whole.
    const std::vector<Case> cases = {
        {"string", [](Statement& s) { s.bind(1, std::string("plain")); }, "plain", true},
        {"long string", [&](Statement& s) { s.bind(1, long_text); }, long_text, true},
        {"view", [](Statement& s) { s.bind(1, std::string_view("a view, cut").substr(0, 6)); }, "a view", true},
        {"literal", [](Statement& s) { s.bind(1, "literal"); }, "literal", true},
        {"optional", [](Statement& s) { s.bind(1, std::optional<std::string>("kept")); }, "kept", true},
        {"row of a batch", [](Statement& s) { s.bind_from(1, std::string("batched")); }, "batched", true},
        {"string with a zero byte", [&](Statement& s) { s.bind(1, owned_with_zero); }, owned_with_zero, false},
        {"view with a zero byte", [&](Statement& s) { s.bind(1, std::string_view(short_with_zero, 3)); },
         std::string(short_with_zero, 3), false},
        {"long view", [&](Statement& s) { s.bind(1, std::string_view(long_text)); }, long_text, false},
    };
    for (const Case& c : cases) {
        // ?1 is used twice so that one step gives both the answer about the copy and the stored
        // value.
        Statement select(conn, "SELECT read_in_place(?1), ?1");
        c.bind(select);
        ASSERT_TRUE(select.step()) << c.name;
        EXPECT_EQ(select.column_int64(0) == 1, c.in_place) << c.name;
        EXPECT_EQ(select.column_text(1), c.stored) << c.name;
    }
}

// The address an SQL function reads its text argument at.
void text_address(sqlite3_context* context, int, sqlite3_value** argv) {
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(reinterpret_cast<std::uintptr_t>(sqlite3_value_text(argv[0]))));
}

TEST_F(DbStatementTest, KeptTextIsReadWhereTheCallerKeepsItAndOtherValuesBindAsBefore) {
    ASSERT_EQ(sqlite3_create_function(conn.raw(), "text_address", 1, SQLITE_UTF8, nullptr, text_address, nullptr, nullptr),
              SQLITE_OK);
    // These values are declared before the statement and so are destroyed after it. Kept text is
    // read from the caller's memory, which must stay valid and unchanged while it is bound.
    const std::string kept(3000, 'k');
    const std::optional<std::string> optional_kept = std::string("optional kept");
    const std::string with_zero("a\0b", 3);
    const std::optional<std::string> none;
    const std::int64_t number = 42;
    Statement select(conn, "SELECT text_address(?1), ?1, text_address(?2), ?2, ?3, ?4, ?5, typeof(?5)");
    // Numbers run on from 1 in argument order, so the empty optional lands on ?4 and the integer
    // on ?5.
    select.bind_kept_from(1, kept, optional_kept, with_zero, none, number);
    ASSERT_TRUE(select.step());
    auto address = [](const std::string& text) {
        return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(text.c_str()));
    };
    EXPECT_EQ(select.column_int64(0), address(kept)) << "a kept string was copied";
    EXPECT_EQ(select.column_text(1), kept);
    EXPECT_EQ(select.column_int64(2), address(*optional_kept)) << "a kept optional string was copied";
    EXPECT_EQ(select.column_text(3), *optional_kept);
    EXPECT_EQ(select.column_text(4), with_zero);
    EXPECT_TRUE(select.is_null(5));
    EXPECT_EQ(select.column_int64(6), 42);
    EXPECT_EQ(select.column_text(7), "integer");
    // Reset clears the bindings, so nothing of the caller's is read after it.
    select.reset();
    ASSERT_TRUE(select.step());
    // Column 1 is ?1 itself, which held the 3000-byte string before the reset.
    EXPECT_TRUE(select.is_null(1));
}

TEST_F(DbStatementTest, TriggerAbortCarriesItsCodeAsTheWholeMessage) {
    conn.exec("INSERT INTO entries VALUES ('e1', 'posted')");
    auto update = conn.prepare("UPDATE entries SET status = ?1 WHERE id = ?2");
    update.bind_all("draft", "e1");
    try {
        update.step();
        FAIL() << "expected the trigger to refuse the update";
    } catch (const DbError& e) {
        // The match is exact: callers can compare the message with a code, with no prefix to
        // strip.
        EXPECT_STREQ(e.what(), "JOURNAL_ENTRY_IMMUTABLE");
        EXPECT_TRUE(e.is_constraint());
        // This is the extended code, which tells a trigger's refusal from other constraint
        // failures.
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_TRIGGER);
    }
    try {
        conn.exec("UPDATE entries SET status = 'void'");
        FAIL() << "expected the trigger to refuse the update";
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "JOURNAL_ENTRY_IMMUTABLE");
    }
    EXPECT_EQ(conn.query_text("SELECT status FROM entries"), "posted");
}

TEST_F(DbStatementTest, StatementIsReusableAfterAFailedStep) {
    auto insert = conn.prepare("INSERT INTO entries (id, status) VALUES (?1, 'draft')");
    insert.bind(1, "e1").run();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
    insert.bind(1, "e1");
    try {
        insert.run();
        FAIL() << "expected a unique constraint failure";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_constraint());
        EXPECT_EQ(std::string(e.what()), "UNIQUE constraint failed: entries.id");
    }
    // sqlite3_reset returns the failed step's error code once more, so reset() must not report it
    // as a new failure.
    insert.reset();
    insert.bind(1, "e2").run();
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM entries"), 2);
}

TEST_F(DbStatementTest, PrepareRefusesTextThatIsNotExactlyOneStatement) {
    struct Case {
        const char* sql;
        const char* message_part;
    };
    // The first two texts fail in SQLite's own compiler. It accepts the other three without error,
    // giving no statement for empty text or a lone comment and compiling just the first of two, so
    // the wrapper has to detect these itself.
    const Case cases[] = {
        {"SELEC 1", "syntax error"},
        {"SELECT * FROM missing_table", "no such table: missing_table"},
        {"", "no SQL statement"},
        {"  -- only a comment", "no SQL statement"},
        {"INSERT INTO entries VALUES ('a', 'x'); INSERT INTO entries VALUES ('b', 'x')", "more than one"},
    };
    for (const auto& c : cases) {
        try {
            Statement stmt(conn, c.sql);
            ADD_FAILURE() << "prepared: " << c.sql;
        } catch (const DbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                << c.sql << " gave: " << e.what();
        }
    }
    // A trailing separator or comment is not a second statement.
    EXPECT_NO_THROW(Statement(conn, "SELECT 1;  -- done\n"));
    // The refused pair of inserts ran neither of its halves.
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM entries"), 0);
}

TEST_F(DbStatementTest, BindingAMissingParameterFails) {
    auto stmt = conn.prepare("SELECT ?1");
    // The statement has one parameter, so index 2 is out of range, and the error comes at the bind
    // and not at a later step.
    EXPECT_THROW(stmt.bind(2, "x"), DbError);
}

TEST_F(DbStatementTest, CachedStatementIsPreparedOnceAndComesBackClean) {
    const char* sql = "SELECT ?1 UNION ALL SELECT 'second'";
    Statement& first = conn.cached(sql);
    first.bind(1, "bound");
    ASSERT_TRUE(first.step());
    EXPECT_EQ(first.column_text(0), "bound");

    // Asked again mid-iteration: the same statement, reset and with its bindings cleared.
    Statement& again = conn.cached(sql);
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(first.raw(), again.raw());
    // Had the statement gone on from where it stopped, this step would read 'second'. Starting
    // over with ?1 unbound gives NULL.
    ASSERT_TRUE(again.step());
    EXPECT_TRUE(again.is_null(0));
}

TEST_F(DbStatementTest, QueryHelpersReadTheFirstColumnOfTheFirstRow) {
    EXPECT_EQ(conn.query_text("SELECT 'x' UNION ALL SELECT 'y'"), "x");
    EXPECT_EQ(conn.query_int64("SELECT 42"), 42);
    // No row and a NULL in the first row both come back as nullopt, so these helpers cannot tell
    // them apart.
    EXPECT_EQ(conn.query_text("SELECT id FROM entries"), std::nullopt);
    EXPECT_EQ(conn.query_text("SELECT NULL"), std::nullopt);
}

TEST(DbConnectionTest, OpeningAFileInAMissingFolderNamesTheFile) {
    testing::TempDir dir;
    // SQLite creates a missing file but not a missing folder, so the open has to fail.
    auto path = (dir.path() / "missing" / "books.db").string();
    try {
        Connection conn(path);
        FAIL() << "opened " << path;
    } catch (const DbError& e) {
        EXPECT_EQ(std::string(e.what()), "unable to open database file: " + path);
        // The low byte of an extended code is its primary code, so the check holds whichever
        // variant SQLite reports.
        EXPECT_EQ(e.code() & 0xff, SQLITE_CANTOPEN);
    }
}

class DbTransactionTest : public DbStatementTest {
protected:
    // COUNT returns one row even for an empty table, so there is a value to dereference.
    int64_t entry_count() { return *conn.query_int64("SELECT COUNT(*) FROM entries"); }
};

TEST_F(DbTransactionTest, UncommittedTransactionRollsBackAtScopeExit) {
    {
        Transaction tx(conn);
        EXPECT_TRUE(conn.in_transaction());
        conn.exec("INSERT INTO entries VALUES ('e1', 'draft')");
    }
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(entry_count(), 0);
}

TEST_F(DbTransactionTest, CommittedTransactionKeepsItsWrites) {
    {
        Transaction tx(conn, Transaction::Mode::Deferred);
        conn.exec("INSERT INTO entries VALUES ('e1', 'draft')");
        tx.commit();
        // The transaction ends at commit() and not at the end of the scope, and the destructor
        // that runs afterwards must not undo it.
        EXPECT_FALSE(conn.in_transaction());
    }
    EXPECT_EQ(entry_count(), 1);
}

TEST_F(DbTransactionTest, ExceptionLeavingTheScopeRollsBackEvenWithAStatementMidStep) {
    conn.exec("INSERT INTO entries VALUES ('a', 'draft'), ('b', 'draft')");
    try {
        Transaction tx(conn);
        conn.exec("INSERT INTO entries VALUES ('c', 'draft')");
        // RETURNING hands back its first row before the statement is finished. The connection's
        // cache owns the statement, so leaving the scope does not finalize it and it is still open
        // when tx rolls back.
        Statement& returning = conn.cached("UPDATE entries SET status = 'x' RETURNING id");
        ASSERT_TRUE(returning.step());  // a write left pending
        throw std::runtime_error("handler failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(conn.in_transaction());
    // 'a' and 'b' were committed before the transaction began, and 'c' went with it.
    EXPECT_EQ(entry_count(), 2);
    // SQLite makes all the changes of an UPDATE with RETURNING in the first step, so the rollback
    // had every row to put back, not just the one returned.
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM entries WHERE status = 'x'"), 0);
}

}  // namespace
}  // namespace corvane::db
