/*
 * Checks that rows inserted many to a statement leave the same database behind as rows inserted
 * one statement at a time. A trigger logs what it could see at each insert, so a change in order
 * shows in the log even where the final table is the same. The same values go in through
 * insert_rows on one in-memory database and through a cached single-row statement on another, and
 * text dumps of the two are compared. The remaining cases cover the placeholder text with its
 * numbering and a batch refused by a constraint.
 */
#include "db/row_batches.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace corvane::db {
namespace {

// A table whose triggers see the rows already inserted: each row's log line records how
// many rows came before it and the running total at that moment.
void create_tables(Connection& conn) {
    // The trigger runs after its row is stored, so the count has to leave out NEW.id while the sum
    // includes the new amount. seq grows in firing order and so keeps the order of insertion,
    // which id does not show.
    conn.exec(R"(
        CREATE TABLE rows (id INTEGER PRIMARY KEY, label TEXT NOT NULL, amount INTEGER, note TEXT);
        CREATE TABLE seen (seq INTEGER PRIMARY KEY AUTOINCREMENT, row_id INTEGER, rows_before INTEGER, total INTEGER);
        CREATE TRIGGER rows_ai AFTER INSERT ON rows BEGIN
            INSERT INTO seen (row_id, rows_before, total)
            SELECT NEW.id, (SELECT count(*) FROM rows WHERE id <> NEW.id), (SELECT sum(amount) FROM rows);
        END;
    )");
}

// Flattens both tables into lines, rows by id and then the log by seq, so that one comparison
// covers contents and order. Index 1 of the test below gives "999|r1|3|note 1" and "seen 2 999 1
// 3": second insert, one row before it, total 0 + 3.
std::vector<std::string> dump(Connection& conn) {
    std::vector<std::string> out;
    auto& rows = conn.cached("SELECT id, label, amount, note FROM rows ORDER BY id");
    while (rows.step())
        out.push_back(std::to_string(rows.column_int64(0)) + "|" + rows.column_text(1) + "|" +
                      (rows.is_null(2) ? "null" : std::to_string(rows.column_int64(2))) + "|" +
                      rows.column_optional_text(3).value_or("null"));
    rows.reset();
    auto& seen = conn.cached("SELECT seq, row_id, rows_before, total FROM seen ORDER BY seq");
    while (seen.step())
        out.push_back("seen " + std::to_string(seen.column_int64(0)) + " " + std::to_string(seen.column_int64(1)) +
                      " " + std::to_string(seen.column_int64(2)) + " " + std::to_string(seen.column_int64(3)));
    seen.reset();
    return out;
}

TEST(RowBatches, ValueRowsNumberTheirParametersAcrossRowsByPlace) {
    EXPECT_EQ(value_rows(2, 1), "(?, ?)");
    EXPECT_EQ(value_rows(3, 2), "(?, ?, ?), (?, ?, ?)");
    Connection conn(":memory:");
    Statement select(conn, "SELECT * FROM (VALUES " + value_rows(3, 2) + ")");
    EXPECT_EQ(sqlite3_bind_parameter_count(select.raw()), 6);
    // Plain ? marks are numbered from left to right through the whole statement, so with three
    // values a row the second row starts at 1 + 3 = 4.
    select.bind_from(1, "a", "b", "c").bind_from(4, "d", "e", "f");
    std::string read;
    while (select.step())
        for (int column = 0; column < 3; ++column) read += select.column_text(column);
    EXPECT_EQ(read, "abcdef");
}

// Around and at the batch size, the rows and what their triggers saw are those of one
// statement per row.
TEST(RowBatches, InsertsTheRowsOfOneStatementPerRowInTheSameOrder) {
    // No rows, one row, both sides of a full batch, and two full batches with five rows left over.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, kRowsPerInsert - 1, kRowsPerInsert,
                                    kRowsPerInsert + 1, 2 * kRowsPerInsert + 5}) {
        SCOPED_TRACE(count);
        auto value_of = [](std::size_t index) -> std::optional<std::string> {
            // Indexes 3, 10, 17 and so on have no note, so a null must keep its place among the
            // bound values.
            if (index % 7 == 3) return std::nullopt;
            return "note " + std::to_string(index);
        };
        Connection batched(":memory:");
        create_tables(batched);
        insert_rows(batched, "INSERT INTO rows (id, label, amount, note) VALUES ", 4, count,
                    [&](Statement& insert, int first, std::size_t index) {
                        // Ids fall as the index rises, so a batch inserted in id order instead of
                        // index order would give a different log.
                        insert.bind_from(first, static_cast<std::int64_t>(1000 - index), "r" + std::to_string(index),
                                         static_cast<std::int64_t>(index * 3), value_of(index));
                    });
        Connection single(":memory:");
        create_tables(single);
        for (std::size_t index = 0; index < count; ++index) {
            single.cached("INSERT INTO rows (id, label, amount, note) VALUES (?1, ?2, ?3, ?4)")
                .bind_all(static_cast<std::int64_t>(1000 - index), "r" + std::to_string(index),
                          static_cast<std::int64_t>(index * 3), value_of(index))
                .run();
        }
        EXPECT_EQ(dump(batched), dump(single));
        // Each row gives one line of its own and one from its trigger. Without this check two
        // databases that both stayed empty would pass as equal.
        EXPECT_EQ(dump(batched).size(), 2 * count);
    }
}

// A refused row refuses its statement: nothing of its batch stays, the error is SQLite's own.
TEST(RowBatches, ARefusedRowFailsWithTheConstraintError) {
    Connection conn(":memory:");
    create_tables(conn);
    try {
        insert_rows(conn, "INSERT INTO rows (id, label) VALUES ", 2, kRowsPerInsert + 2,
                    [&](Statement& insert, int first, std::size_t index) {
                        insert.bind_from(first, static_cast<std::int64_t>(index), index == 10 ? std::optional<std::string>()
                                                                                               : std::optional<std::string>("x"));
                    });
        FAIL() << "expected a constraint error";
    } catch (const DbError& error) {
        EXPECT_TRUE(error.is_constraint());
        EXPECT_NE(std::string(error.what()).find("NOT NULL constraint failed: rows.label"), std::string::npos);
    }
    // Zero covers the ten rows ahead of the refused one as well as those past the batch size.
    EXPECT_EQ(conn.query_int64("SELECT count(*) FROM rows"), 0);
}

}  // namespace
}  // namespace corvane::db
