#include "db/suspended_triggers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/failing_writes.h"
#include "support/test_server.h"

namespace corvane::db {
namespace {

// Two tables with insert triggers written in different shapes (one with line breaks and a
// tab in its head, one with a WHEN), an update and a delete trigger, and a third table
// whose insert trigger is not to be touched.
void create_triggered_tables(Connection& conn) {
    conn.exec(R"(
        CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT);
        CREATE TABLE b (id INTEGER PRIMARY KEY, v TEXT);
        CREATE TABLE c (id INTEGER PRIMARY KEY, v TEXT);
        CREATE TABLE log (what TEXT);
        CREATE TRIGGER a_ai AFTER INSERT ON a BEGIN INSERT INTO log VALUES ('a ' || NEW.id); END;
        CREATE TRIGGER "a bi"
            BEFORE	INSERT
            ON a WHEN NEW.v IS NOT NULL BEGIN INSERT INTO log VALUES ('a before ' || NEW.id); END;
        CREATE TRIGGER a_au AFTER UPDATE ON a BEGIN INSERT INTO log VALUES ('a update'); END;
        CREATE TRIGGER a_ad AFTER DELETE ON a BEGIN INSERT INTO log VALUES ('a delete'); END;
        CREATE TRIGGER b_ai AFTER INSERT ON b BEGIN INSERT INTO log VALUES ('b ' || NEW.id); END;
        CREATE TRIGGER c_ai AFTER INSERT ON c BEGIN INSERT INTO log VALUES ('c ' || NEW.id); END;
    )");
}

std::vector<std::string> stored_triggers(Connection& conn) {
    std::vector<std::string> out;
    for (auto select = conn.prepare("SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
         select.step();)
        out.push_back(select.column_text(0));
    return out;
}

std::vector<std::string> trigger_log(Connection& conn) {
    std::vector<std::string> out;
    for (auto select = conn.prepare("SELECT what FROM log ORDER BY rowid"); select.step();)
        out.push_back(select.column_text(0));
    return out;
}

void insert_into_each(Connection& conn, int id) {
    for (const char* table : {"a", "b", "c"})
        conn.exec(std::string("INSERT INTO ") + table + " (id, v) VALUES (" + std::to_string(id) + ", 'x')");
}

constexpr std::string_view kTables[] = {"a", "b"};
constexpr std::string_view kKnownOfA[] = {"a_ai", "a bi"};
constexpr std::string_view kKnownOfBoth[] = {"a_ai", "a bi", "b_ai"};
constexpr std::string_view kTableA[] = {"a"};
using Aside = SuspendedInsertTriggers::Aside;

const char* name_of(Aside aside) { return aside == Aside::dropped ? "dropped" : "switched off"; }

// Only the insert triggers of the named tables are gone meanwhile, and they come back with
// the text they were stored with.
TEST(SuspendedInsertTriggers, DropsTheInsertTriggersOfTheTablesAndCreatesThemAgainAsStored) {
    Connection conn(":memory:");
    create_triggered_tables(conn);
    const std::vector<std::string> before = stored_triggers(conn);
    Transaction tx(conn);
    SuspendedInsertTriggers suspended(conn, kTables);
    EXPECT_TRUE(suspended.suspended());
    insert_into_each(conn, 1);
    conn.exec("UPDATE a SET v = 'y'; DELETE FROM a;");
    suspended.restore();
    insert_into_each(conn, 2);
    tx.commit();
    EXPECT_EQ(stored_triggers(conn), before);
    EXPECT_EQ(trigger_log(conn), (std::vector<std::string>{"c 1", "a update", "a delete", "a before 2", "a 2", "b 2", "c 2"}));
}

// A table holding an insert trigger the writer does not know keeps all of them.
TEST(SuspendedInsertTriggers, KeepsEveryTriggerWhenOneIsNotKnown) {
    Connection conn(":memory:");
    create_triggered_tables(conn);
    const std::vector<std::string> before = stored_triggers(conn);
    constexpr std::string_view kKnown[] = {"a_ai", "a bi"};
    {
        Transaction tx(conn);
        SuspendedInsertTriggers suspended(conn, kTables, kKnown);
        EXPECT_FALSE(suspended.suspended());
        EXPECT_EQ(stored_triggers(conn), before);
        insert_into_each(conn, 1);
        suspended.restore();
        tx.commit();
    }
    EXPECT_EQ(trigger_log(conn), (std::vector<std::string>{"a before 1", "a 1", "b 1", "c 1"}));
    Transaction tx(conn);
    SuspendedInsertTriggers suspended(conn, kTables, kKnownOfBoth);
    EXPECT_TRUE(suspended.suspended());
    EXPECT_EQ(stored_triggers(conn).size(), before.size() - 3);
}

// Whether the writer fails before restoring them or its transaction rolls back, the
// triggers are as they were.
// Without a transaction to roll them back, the triggers are never dropped.
TEST(SuspendedInsertTriggers, OutsideATransactionDropsNone) {
    Connection conn(":memory:");
    create_triggered_tables(conn);
    const std::vector<std::string> before = stored_triggers(conn);
    SuspendedInsertTriggers suspended(conn, kTables);
    EXPECT_FALSE(suspended.suspended());
    EXPECT_EQ(stored_triggers(conn), before);
    insert_into_each(conn, 1);
    EXPECT_EQ(trigger_log(conn), (std::vector<std::string>{"a before 1", "a 1", "b 1", "c 1"}));
}

TEST(SuspendedInsertTriggers, AFailedWriteLeavesTheTriggersInPlace) {
    Connection conn(":memory:");
    create_triggered_tables(conn);
    const std::vector<std::string> before = stored_triggers(conn);
    try {
        Transaction tx(conn);
        SuspendedInsertTriggers suspended(conn, kTables);
        insert_into_each(conn, 1);
        insert_into_each(conn, 1);  // the key is taken
        tx.commit();
        FAIL() << "the second insert must fail";
    } catch (const DbError&) {
    }
    EXPECT_EQ(stored_triggers(conn), before);
    EXPECT_TRUE(trigger_log(conn).empty());
    {
        Transaction tx(conn);
        SuspendedInsertTriggers suspended(conn, kTables);
        suspended.restore();
    }
    EXPECT_EQ(stored_triggers(conn), before) << "rolled back after the restore";
    {
        Transaction tx(conn);
        {
            SuspendedInsertTriggers suspended(conn, kTables);
        }
        EXPECT_EQ(stored_triggers(conn), before) << "created again when the restore was not reached";
        tx.commit();
    }
    EXPECT_EQ(stored_triggers(conn), before);
}

// A database file in WAL mode, as the service keeps its own, with the triggered tables and
// one acknowledged row in each.
std::string triggered_file() {
    const std::string path = (testing::scratch_folder() / "book.db").string();
    Connection conn(path);
    conn.exec("PRAGMA journal_mode = WAL");
    create_triggered_tables(conn);
    insert_into_each(conn, 1);
    return path;
}

// What a file holds after a failure inside the window: it passes the integrity check, its
// triggers are those stored before, and the acknowledged rows and only they are there.
void expect_sound_with_acknowledged_rows(const std::string& path, const std::vector<std::string>& triggers) {
    Connection conn(path);
    EXPECT_EQ(conn.query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(stored_triggers(conn), triggers);
    EXPECT_EQ(conn.query_text("SELECT group_concat(id) FROM (SELECT id FROM a UNION ALL SELECT id FROM b "
                              "UNION ALL SELECT id FROM c)"),
              "1,1,1");
    EXPECT_EQ(trigger_log(conn), (std::vector<std::string>{"a before 1", "a 1", "b 1", "c 1"}));
    // The triggers work again.
    insert_into_each(conn, 2);
    EXPECT_EQ(trigger_log(conn).size(), 8u);
}

// Rows large enough that a one-page cache spills them to the log inside the transaction.
void insert_spilling_rows(Connection& conn, int count) {
    auto insert = conn.prepare("INSERT INTO a (id, v) VALUES (?1, ?2)");
    for (int id = 100; id < 100 + count; ++id) {
        insert.bind(1, static_cast<int64_t>(id)).bind(2, std::string(2000, 'x'));
        insert.run();
        insert.reset();
    }
}

// A process killed while the triggers are set aside and its rows already in the log leaves
// the file as it was.
TEST(SuspendedInsertTriggers, AProcessKilledInsideTheWindowLeavesTheFileAndItsTriggersSound) {
    for (const Aside aside : {Aside::dropped, Aside::switched_off}) {
        SCOPED_TRACE(name_of(aside));
        const std::string path = triggered_file();
        std::vector<std::string> before;
        {
            Connection conn(path);
            before = stored_triggers(conn);
        }
        // The last connection to close emptied the log.
        struct stat log_before {};
        if (::stat((path + "-wal").c_str(), &log_before) != 0) log_before.st_size = 0;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Connection conn(path);
            conn.exec("PRAGMA cache_size = 1");
            Transaction tx(conn);
            SuspendedInsertTriggers suspended(conn, kTables, kKnownOfBoth, aside);
            insert_spilling_rows(conn, 200);
            ::kill(::getpid(), SIGKILL);
            std::_Exit(1);  // never reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child must die inside the window";
        struct stat log_after {};
        ASSERT_EQ(::stat((path + "-wal").c_str(), &log_after), 0);
        EXPECT_GT(log_after.st_size, log_before.st_size) << "the window's rows reached the log before the kill";
        expect_sound_with_acknowledged_rows(path, before);
    }
}

// An I/O error while the triggers are set aside, at a row spilled to the log or at the
// commit after they are back, fails the write and leaves the file as it was.
TEST(SuspendedInsertTriggers, AnIoErrorInsideTheWindowFailsTheWriteAndLeavesTheFileSound) {
    namespace failing_writes = testing::failing_writes;
    failing_writes::install();
    enum class FailAt { spilled_row, commit };
    for (const auto& [aside, at] : {std::pair{Aside::dropped, FailAt::spilled_row}, std::pair{Aside::dropped, FailAt::commit},
                                    std::pair{Aside::switched_off, FailAt::spilled_row},
                                    std::pair{Aside::switched_off, FailAt::commit}}) {
        SCOPED_TRACE(std::string(name_of(aside)) + (at == FailAt::spilled_row ? ", spilled row" : ", commit"));
        const std::string path = triggered_file();
        std::vector<std::string> before;
        {
            Connection conn("file:" + path + "?vfs=failing-writes");
            before = stored_triggers(conn);
            conn.exec("PRAGMA cache_size = 1");
            bool failed = false;
            try {
                Transaction tx(conn);
                SuspendedInsertTriggers suspended(conn, kTables, kKnownOfBoth, aside);
                if (at == FailAt::spilled_row) failing_writes::fail_every_write_and_sync();
                insert_spilling_rows(conn, 200);
                suspended.restore();
                failing_writes::fail_every_write_and_sync();
                tx.commit();
            } catch (const DbError& error) {
                failed = (error.code() & 0xff) == SQLITE_IOERR;
            }
            failing_writes::stop_failing();
            EXPECT_TRUE(failed) << "the injected error must fail the write";
        }
        expect_sound_with_acknowledged_rows(path, before);
    }
}

// Switched off, the stored schema stays as it was (no other connection compiles again), the
// window's inserts go past the table's triggers, and a statement compiled inside the window
// runs them again once they are back.
TEST(SuspendedInsertTriggers, SwitchedOffTheSchemaStaysAndAStatementOfTheWindowRunsThemAfterwards) {
    const std::string path = triggered_file();
    Connection conn(path);
    Connection other(path);
    const std::vector<std::string> before = stored_triggers(conn);
    const std::int64_t version = *other.query_int64("PRAGMA schema_version");
    Transaction tx(conn);
    SuspendedInsertTriggers suspended(conn, kTableA, kKnownOfA, Aside::switched_off);
    EXPECT_TRUE(suspended.suspended());
    Statement& insert = conn.cached("INSERT INTO a (id, v) VALUES (?1, 'x')");
    insert.bind(1, static_cast<int64_t>(2)).run();
    insert.reset();
    EXPECT_EQ(stored_triggers(conn), before);
    suspended.restore();
    insert.bind(1, static_cast<int64_t>(3)).run();
    insert.reset();
    tx.commit();
    EXPECT_EQ(trigger_log(conn), (std::vector<std::string>{"a before 1", "a 1", "b 1", "c 1", "a before 3", "a 3"}));
    EXPECT_EQ(*other.query_int64("PRAGMA schema_version"), version);
}

// A writer that fails before restore() gets its triggers back all the same, with or without
// its transaction: the connection goes back to its pool for the next writer. An unknown
// insert trigger switches none off.
TEST(SuspendedInsertTriggers, SwitchedOffTheyComeBackWhateverBecomesOfTheWrite) {
    Connection conn(":memory:");
    create_triggered_tables(conn);
    try {
        Transaction tx(conn);
        SuspendedInsertTriggers suspended(conn, kTableA, kKnownOfA, Aside::switched_off);
        conn.exec("INSERT INTO a (id, v) VALUES (1, 'x')");
        conn.exec("INSERT INTO a (id, v) VALUES (1, 'x')");  // the key is taken
        FAIL() << "the second insert must fail";
    } catch (const DbError&) {
    }
    {
        Transaction tx(conn);
        {
            SuspendedInsertTriggers suspended(conn, kTableA, kKnownOfA, Aside::switched_off);
            conn.exec("INSERT INTO a (id, v) VALUES (2, 'x')");
        }
        conn.exec("INSERT INTO a (id, v) VALUES (3, 'x')");
        tx.commit();
    }
    {
        Transaction tx(conn);
        constexpr std::string_view kOnlyOne[] = {"a_ai"};
        SuspendedInsertTriggers suspended(conn, kTableA, kOnlyOne, Aside::switched_off);
        EXPECT_FALSE(suspended.suspended());
        conn.exec("INSERT INTO a (id, v) VALUES (4, 'x')");
        tx.commit();
    }
    conn.exec("INSERT INTO b (id, v) VALUES (5, 'x')");
    EXPECT_EQ(trigger_log(conn), (std::vector<std::string>{"a before 3", "a 3", "a before 4", "a 4", "b 5"}));
}

}  // namespace
}  // namespace corvane::db
