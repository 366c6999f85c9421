#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace corvane::db {

// Rows per statement of a batched insert.
inline constexpr std::size_t kRowsPerInsert = 64;

// "(?, ?), (?, ?)": `rows` rows of `columns` parameters each, numbered 1, 2, 3, 4 by their
// places. Written without their numbers: SQLite looks each written number up in a list of
// all before it whenever it compiles the statement, which for a batch of a thousand
// parameters is most of the compiling.
std::string value_rows(int columns, std::size_t rows);

// Inserts `count` rows in order, kRowsPerInsert to a statement and the rest one by one.
// One statement runs a table's trigger programs for all its rows in frames it sets up
// once, where a statement per row sets them up again for every row; the rows, their order
// and every trigger's effect are the same. `head` is "INSERT INTO t (a, b) VALUES ";
// `bind_row(statement, first_parameter, index)` binds row `index` from that parameter on.
template <typename BindRow>
void insert_rows(Connection& conn, std::string_view head, int columns, std::size_t count, BindRow&& bind_row) {
    const std::size_t batched = count - count % kRowsPerInsert;
    Statement* many = batched > 0 ? &conn.cached(std::string(head) + value_rows(columns, kRowsPerInsert))
                                  : nullptr;
    Statement& one = conn.cached(std::string(head) + value_rows(columns, 1));
    for (std::size_t index = 0; index < count; ++index) {
        const bool in_batch = index < batched;
        Statement& insert = in_batch ? *many : one;
        const std::size_t place = in_batch ? index % kRowsPerInsert : 0;
        bind_row(insert, static_cast<int>(place) * columns + 1, index);
        if (!in_batch || place + 1 == kRowsPerInsert) {
            insert.run();
            insert.reset();
        }
    }
}

}  // namespace corvane::db
