#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/sqlite.h"

namespace corvane {

// One bound value of a list statement. Text values are never spliced into SQL text.
using SqlValue = std::variant<std::string, std::int64_t, double>;

// A condition text with "?" placeholders and the values they take, in order.
struct SqlCondition {
    std::string text;
    std::vector<SqlValue> parameters;
};

// Binds the values to parameters 1, 2, ... in order.
void bind_sql_values(db::Statement& statement, const std::vector<SqlValue>& values);

// The current row of a stepping statement, its columns read by name. The name table is
// built once per statement; row writers read through it.
class SqlRow {
public:
    explicit SqlRow(const db::Statement& statement);

    // Throws db::DbError when the statement has no such column.
    int index(std::string_view name) const;
    std::string text(std::string_view name) const;  // "" for NULL
    std::optional<std::string> optional_text(std::string_view name) const;
    const db::Statement& statement() const { return statement_; }

private:
    const db::Statement& statement_;
    std::vector<std::pair<std::string, int>> columns_;
};

}  // namespace corvane
