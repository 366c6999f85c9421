#pragma once

// The rules a book table's stored values follow, column by column, as the API's own writers
// leave them: amounts as decimal texts at the column's places, within the ledger's range and
// of the column's sign, calendar dates, timestamps, and statuses and kinds among the values
// the records answer with. An import reads every bundle row through them, and a restore every
// backup row, before either writes anything; the readers are the request frame's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class ColumnKind {
    money,            // at the book's money places (book_money_places), zero or more
    signed_money,     // at the book's money places, either sign
    ledger_amount,         // a journal line's side, or an amount at the book's scale: 6 places, zero or more
    signed_ledger_amount,  // 6 places, either sign
    exchange_rate,    // 12 places, above zero
    rate,             // a tax rate or a ratio: 4 places, zero or more
    quantity,         // a quantity or a unit price: 4 places, zero or more
    signed_quantity,  // 4 places, either sign
    date,
    timestamp,
    choice,  // one of `choices`
};

struct ColumnRule {
    std::string_view column;
    ColumnKind kind;
    std::span<const std::string_view> choices = {};
};

struct TableRowRules {
    std::string_view table;
    std::vector<ColumnRule> columns;
};

// A stored value as the rules see it: null, a text, or anything else (a number, a boolean,
// a nested value, a blob), which no ruled column holds.
struct StoredCell {
    enum class Type { null, text, other };
    Type type = Type::null;
    std::string_view text;
};

// Every book table with ruled columns.
std::span<const TableRowRules> book_row_rules();
// The rules of one table; nullptr when none of its columns has one.
const TableRowRules* row_rules_of(std::string_view table);

// The places the money of books may be kept at, from the largest `scale` of their policies
// (none when they have none): that scale, at most the six a policy allows, and at least the
// minor units of any currency, which an amount in a foreign currency keeps.
std::uint32_t book_money_places(std::optional<std::int64_t> largest_scale);

// What is wrong with a value of the column, worded "{column} ..."; none when it passes. A
// null passes: whether a column may be null is the table's own rule. Money columns are read
// at `money_places`.
std::optional<std::string> column_problem(const ColumnRule& rule, const StoredCell& cell, std::uint32_t money_places);

}  // namespace corvane
