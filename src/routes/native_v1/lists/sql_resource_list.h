#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql_text.h"
#include "db/sqlite.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/lists/sql_values.h"

// Large lists that search, filter, sort and page inside SQL with keyset conditions and
// read one page (plus one row) per request. A list describes itself with constants of its
// own: the fields that filters and sort_by may name, with their SQL expressions, the
// search columns, the select list, the FROM clause and the row writer. Every SQL text
// comes from those constants; every value from the request is bound.

namespace corvane {

class Decimal;

enum class SqlResourceFieldKind { text, number, timestamp };

struct SqlResourceField {
    std::string_view name;        // also the key of the field in the row's JSON item
    std::string_view expression;  // SQL over the list's FROM clause
    SqlResourceFieldKind kind;
    bool sortable;  // every field may be filtered
    // The expression the list orders by, when it is not the one filters compare: a NULL
    // that must come before a blank text, which filters take as blank.
    std::string_view order_expression = {};
};

struct SqlResourceListSpec {
    std::string_view snapshot_expression;  // creation timestamp, bounded by the snapshot
    std::string_view id_expression;        // unique per row, compared as text
    std::string_view default_sort_field;
    std::vector<SqlResourceField> fields;
    std::vector<std::string_view> search_columns;  // at least one
    bool default_descending = false;
};

// A field over one bare column (or expression) of the FROM clause.
struct SqlListColumn {
    std::string_view name;
    std::string_view column;
    SqlResourceFieldKind kind;
    bool sortable;
    // A text column that may hold NULL, which the rule sorts before a blank text.
    bool nullable = false;
};

// A sortable field whose values SQL may order otherwise than the rule, and the condition
// that finds a row whose value may: free text holding a digit (the rule orders two numbers
// by value), an amount beyond a double's digits. A book that has such a row is sorted on
// that field by the rule, and a generic number filter on it runs the rule.
struct RuleOrderedSortField {
    std::string_view field;
    std::string_view doubtful_row;  // SQL over the list's FROM clause
};

// A list spec whose text and number fields compare their column trimmed of Unicode white
// space, as the list rule trims item values; timestamps stay bare, so an index over the
// column serves their order. Number columns hold money texts. Owns the expressions it
// builds: keep it for the spec's life.
class TrimmedColumnListSpec {
public:
    TrimmedColumnListSpec(std::string_view snapshot_column, std::string_view id_column, std::string_view default_sort,
                          std::span<const SqlListColumn> columns, std::vector<std::string_view> search_columns,
                          bool default_descending);
    const SqlResourceListSpec& spec() const { return spec_; }

    // Per sortable text or number field, the condition finding a row whose value SQL may
    // order otherwise than the rule (sql_decimal_like_text, sql_money_text_not_plain).
    const std::vector<RuleOrderedSortField>& doubtful_orders() const { return doubtful_orders_; }

private:
    std::deque<std::string> expressions_;
    SqlResourceListSpec spec_;
    std::vector<RuleOrderedSortField> doubtful_orders_;
};

// The select list, FROM clause (without the keyword) and row writer of one list.
struct SqlResourceListSource {
    std::string_view select_list;
    std::string_view from_clause;
    std::function<nlohmann::json(const SqlRow&)> row_writer;
    // Optional: the number of rows under the base conditions whose snapshot expression is
    // not after the snapshot, when the list keeps it without reading the rows; nullopt
    // makes the list count in SQL. Asked only when neither search nor filters narrow it.
    std::function<std::optional<std::uint64_t>(db::Connection&, const std::string& snapshot)> kept_count = {};
    // Optional: a text sort field whose value the caller made sure is its own comparison key
    // for every row under the base conditions (a shape that trimming and lower-casing leave
    // as it is, e.g. dates the writer checked). Sorting by it then orders and compares the
    // bare expression, with the cursor's bound as a range of its own, so that an index over
    // it serves the page; the order and the positions are the same.
    std::string_view bare_sort_field = {};
};

// The field's comparison expression, over its order expression when it has one:
// lower-cased trimmed text, a REAL (blank and NULL as 0), or a normalised
// "YYYY-MM-DDTHH:MM:SS.SSSZ" timestamp (the trimmed text when it is not a time SQLite reads).
std::string sql_comparison_expression(const SqlResourceField& field);

// The names of every field of the spec, in its order: what a filter may name.
std::vector<std::string_view> filter_field_names(const SqlResourceListSpec& spec);

// `sort_by` (or the default when absent or blank) among the sortable fields, ASCII case
// ignored; else "sort_by must be one of <names>" at "sort_by".
const SqlResourceField& resolve_sql_resource_sort_field(const std::optional<std::string>& sort_by,
                                                        const SqlResourceListSpec& spec);

// The condition of one filter; appends its values to `parameters`. Validation errors at
// "filters" as for the in-memory lists, plus "unsupported filter field".
std::string build_sql_resource_filter_clause(const SqlResourceListSpec& spec, const ResourceListFilter& filter,
                                             std::vector<SqlValue>& parameters);

// Trimmed, ASCII-lower-cased, "\", "%" and "_" escaped with "\", enclosed in "%". Always
// used with ESCAPE '\'.
std::string lower_like_pattern(std::string_view text);

// Whether SQL comparing the decimal as a double compares it as the decimal itself: up to 15
// significant digits, which a double holds and orders exactly.
bool decimal_exact_as_double(const Decimal& value);

// The most fraction digits a book keeps money at.
inline constexpr std::uint32_t kMaxMoneyTextPlaces = 6;

// A condition finding a stored money text that SQL, reading it as a double, may order or
// compare otherwise than its decimal: any text other than the text of its own double at its
// own number of places, 0 to kMaxMoneyTextPlaces, exact to kMaxMoneyTextPlaces (amounts
// beyond a double's digits, blanks, white space, NULL, text that is no number). Texts of
// books at different scales mix in one list, so the places are each text's own.
std::string sql_money_text_not_plain(std::string_view column);

// A name of ASCII letters, digits and "_" in double quotes; anything else is the internal
// error "unsafe SQL identifier in batch delete metadata: <name>".
std::string quote_sql_identifier(std::string_view name);

// The rows of one keyset page (limit + 1 of them, the last only telling that more follow),
// before they are written.
struct SqlKeysetPage {
    CursorPageState state;
    std::vector<KeysetPosition> positions;  // one per row read
    std::uint64_t total = 0;
};

// Reads the page under the route's base conditions, handing each row to `take_row` in
// list order. All validation runs before any statement. With `fixed_conditions` (the base
// conditions' text is one of a bounded few, never built from the request), a page without
// search or filters keeps its statement on the connection.
SqlKeysetPage read_sql_resource_page(db::Connection& conn, const CursorPageQuery& query,
                                     const SqlResourceListSpec& spec, const SqlResourceListSource& source,
                                     const std::vector<std::string>& base_conditions,
                                     const std::vector<SqlValue>& base_parameters,
                                     const std::function<void(const SqlRow&)>& take_row,
                                     bool fixed_conditions = true);

// The page of the list under the route's base conditions ("?" placeholders taking the
// base parameters in order). All validation runs before any statement.
nlohmann::json sql_paginated_resource_list_response(db::Connection& conn, const CursorPageQuery& query,
                                                    const SqlResourceListSpec& spec,
                                                    const SqlResourceListSource& source,
                                                    const std::vector<std::string>& base_conditions,
                                                    const std::vector<SqlValue>& base_parameters,
                                                    bool fixed_conditions = true);

}  // namespace corvane
