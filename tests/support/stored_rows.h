#pragma once

// Every stored row of a database file, for tests that prove a refused write left the file as
// it was.
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace corvane::testing {

// Each table's rows in rowid order, every value quoted, read on a connection of its own.
// Left out: the tokens' table (every authenticated request notes its token's last use) and
// the kept tables' digests (recorded in the background after the check that follows a start).
inline std::string stored_rows(const std::string& db_path) {
    db::Connection conn(db_path, db::Connection::Open::existing);
    conn.exec("PRAGMA busy_timeout = 5000");
    std::string rows;
    std::vector<std::string> tables;
    for (auto select = conn.prepare(
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('api_tokens', 'kept_day_digests') "
             "AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name");
         select.step();)
        tables.push_back(select.column_text(0));
    for (const std::string& table : tables) {
        rows += table + "\n";
        auto select = conn.prepare("SELECT * FROM \"" + table + "\"");
        while (select.step()) {
            for (int column = 0; column < select.column_count(); ++column)
                rows += (select.is_null(column) ? std::string("NULL") : "'" + select.column_text(column) + "'") + ",";
            rows += "\n";
        }
    }
    return rows;
}

}  // namespace corvane::testing
