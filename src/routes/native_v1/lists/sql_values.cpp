/*
 * Binds a list statement's values and reads its result columns back by name, looking each name up
 * in a table filled when the row object is constructed.
 */
#include "routes/native_v1/lists/sql_values.h"

#include <sqlite3.h>

namespace corvane {

void bind_sql_values(db::Statement& statement, const std::vector<SqlValue>& values) {
    int index = 0;
    for (const SqlValue& value : values) {
        ++index;
        std::visit([&](const auto& v) { statement.bind(index, v); }, value);
    }
}

// Keeps a reference to the statement, which must therefore outlive the row object; the column
// names are copied.
SqlRow::SqlRow(const db::Statement& statement) : statement_(statement) {
    int count = statement.column_count();
    columns_.reserve(static_cast<size_t>(count));
    for (int col = 0; col < count; ++col) columns_.emplace_back(statement.column_name(col), col);
}

// Compares names case-sensitively; of two equal column names the leftmost wins.
int SqlRow::index(std::string_view name) const {
    for (const auto& [column, col] : columns_)
        if (column == name) return col;
    throw db::DbError(SQLITE_RANGE, "no column named " + std::string(name));
}

std::string SqlRow::text(std::string_view name) const { return statement_.column_text(index(name)); }

std::optional<std::string> SqlRow::optional_text(std::string_view name) const {
    return statement_.column_optional_text(index(name));
}

}  // namespace corvane
