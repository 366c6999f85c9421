#include "db/suspended_triggers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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
    constexpr std::string_view kAllKnown[] = {"a_ai", "a bi", "b_ai"};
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
    SuspendedInsertTriggers suspended(conn, kTables, kAllKnown);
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

}  // namespace
}  // namespace corvane::db
