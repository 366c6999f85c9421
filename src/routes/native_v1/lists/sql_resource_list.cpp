/*
 * Puts search, filters, sorting and cursor paging into SQLite queries, so that one page of rows is
 * read instead of the whole list. read_sql_resource_page checks the request, grows a list of
 * conditions beside a list of parameters, counts the rows, adds the cursor's position and runs the
 * page query. Placeholders are positional, so a condition must push its parameters in the order of
 * its question marks. The sort and id expressions serve the keyset condition, the ordering and the
 * selected columns alike and must stay identical in all three.
 */
#include "routes/native_v1/lists/sql_resource_list.h"

#include <algorithm>
#include <charconv>

#include "decimal/decimal.h"
#include "error/api_error.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/trust_arrival.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

// NULL becomes empty text; other values lose outer spaces and are lowered, to match operands
// passed through ascii_lower. The inner parentheses keep a compound expression whole inside the
// CAST.
std::string text_expression(std::string_view expression) {
    return "LOWER(TRIM(COALESCE(CAST((" + std::string(expression) + ") AS TEXT), '')))";
}

// NULL and blank text count as 0, so a filter for eq 0 also matches rows without a value.
std::string number_expression(std::string_view expression) {
    return "CAST(COALESCE(NULLIF(TRIM(CAST((" + std::string(expression) + ") AS TEXT)), ''), '0') AS REAL)";
}

std::string timestamp_expression(std::string_view expression) { return sql_timestamp_key(expression); }

// An empty list gives empty text, so a caller that puts the result in parentheses, as the search
// does with spec.search_columns, needs at least one part.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// The number position travels as the shortest text that reads back as the same double
// and is bound as that double, so the row it came from compares equal to it.
SqlValue number_position(const std::string& text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "1.5" is bound as a double, while "1.5x" or a number out of
    // range goes on as text.
    if (error == std::errc() && end == text.data() + text.size()) return value;
    return text;  // a position from elsewhere: SQLite's own CAST reads it
}

}  // namespace

// Gives the form a field is ordered by. Filters use the plain expression instead, so
// order_expression can rank values without altering what a filter matches.
std::string sql_comparison_expression(const SqlResourceField& field) {
    const std::string_view expression = field.order_expression.empty() ? field.expression : field.order_expression;
    switch (field.kind) {
        case SqlResourceFieldKind::number:
            return number_expression(expression);
        case SqlResourceFieldKind::timestamp:
            return timestamp_expression(expression);
        case SqlResourceFieldKind::text:
            break;
    }
    return text_expression(expression);
}

// Unsortable fields are included, since filters accept them too.
std::vector<std::string_view> filter_field_names(const SqlResourceListSpec& spec) {
    std::vector<std::string_view> names;
    for (const SqlResourceField& field : spec.fields) names.push_back(field.name);
    return names;
}

// Returns a reference into spec.fields, so the spec must outlive its use. The default goes through
// the same search and has to name a sortable field.
const SqlResourceField& resolve_sql_resource_sort_field(const std::optional<std::string>& sort_by,
                                                        const SqlResourceListSpec& spec) {
    std::string wanted = sort_by && !trim_unicode_view(*sort_by).empty() ? ascii_lower(trim_unicode_view(*sort_by))
                                                                         : std::string(spec.default_sort_field);
    for (const SqlResourceField& field : spec.fields)
        if (field.sortable && ascii_iequals(field.name, wanted)) return field;
    std::string names;
    for (const SqlResourceField& field : spec.fields)
        if (field.sortable) names += (names.empty() ? "" : ", ") + std::string(field.name);
    throw validation_failed("sort_by must be one of " + names, "sort_by");
}

// Returns one condition and appends just the parameters it uses, in placeholder order. No row is
// consulted, so an unknown field or operator is refused even when the table is empty.
std::string build_sql_resource_filter_clause(const SqlResourceListSpec& spec, const ResourceListFilter& filter,
                                             std::vector<SqlValue>& parameters) {
    std::string_view field_name = trim_unicode_view(filter.field);
    std::string_view op = trim_unicode_view(filter.op);
    std::string_view value = trim_unicode_view(filter.value);
    std::optional<std::string_view> value_to;
    if (filter.value_to) value_to = trim_unicode_view(*filter.value_to);
    if (field_name.empty() || value.empty()) throw filters_error("filters must include non-empty field and value");

    auto field = std::find_if(spec.fields.begin(), spec.fields.end(),
                              [&](const SqlResourceField& f) { return ascii_iequals(f.name, field_name); });
    if (field == spec.fields.end()) throw filters_error("unsupported filter field");

    // The normalised timestamp carries upper-case T and Z, the operand lower-case ones.
    const bool is_timestamp = field->kind == SqlResourceFieldKind::timestamp;
    const std::string text = is_timestamp ? "LOWER(" + timestamp_expression(field->expression) + ")"
                                          : text_expression(field->expression);
    const std::string number = number_expression(field->expression);
    const std::string operand = ascii_lower(value);

    // Pushes the operand together with its placeholder, which keeps the two lists in step. A NULL
    // column compares as empty text, so is_not holds for it.
    auto compare_text = [&](std::string_view sql_operator) {
        parameters.emplace_back(operand);
        return text + " " + std::string(sql_operator) + " ?";
    };
    if (op == "is" || op == "on") return compare_text("=");
    if (op == "is_not") return compare_text("!=");
    if (op == "before") return compare_text("<");
    if (op == "after") return compare_text(">");
    if (op == "contains") {
        parameters.emplace_back(lower_like_pattern(value));
        return text + " LIKE ? ESCAPE '\\'";
    }
    if (op == "eq" || op == "gt" || op == "gte" || op == "lt" || op == "lte") {
        // The field's declared kind decides, not the stored value: a text column full of digits
        // still refuses these operators.
        std::optional<Decimal> bound = text_as_decimal(value);
        if (field->kind != SqlResourceFieldKind::number || !bound)
            throw filters_error(std::string(op) + " filters require numeric values");
        static constexpr std::pair<std::string_view, std::string_view> kSqlOperators[] = {
            {"eq", "="}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
        std::string_view sql_operator;
        for (const auto& [name, symbol] : kSqlOperators)
            if (name == op) sql_operator = symbol;
        // The decimal's plain text: SQLite's CAST would stop at a "_" the decimal reader skips.
        parameters.emplace_back(bound->to_string());
        return number + " " + std::string(sql_operator) + " CAST(? AS REAL)";
    }
    if (op == "between") {
        if (!value_to || value_to->empty()) throw filters_error("between filters require value_to");
        std::optional<Decimal> low = text_as_decimal(value);
        std::optional<Decimal> high = text_as_decimal(*value_to);
        if (field->kind == SqlResourceFieldKind::number && low && high) {
            // Bounds may come in either order: 10 and 5 become 5 and 10, both inclusive.
            if (*high < *low) std::swap(low, high);
            parameters.emplace_back(low->to_string());
            parameters.emplace_back(high->to_string());
            return number + " >= CAST(? AS REAL) AND " + number + " <= CAST(? AS REAL)";
        }
        // A number field lands here too when a bound is no decimal. std::string and SQLite's
        // default collation both order by bytes, so the swap agrees with the query.
        std::string first = operand, second = ascii_lower(*value_to);
        if (second < first) std::swap(first, second);
        parameters.emplace_back(std::move(first));
        parameters.emplace_back(std::move(second));
        return text + " >= ? AND " + text + " <= ?";
    }
    throw filters_error(
        "filters operator must be contains, is, is_not, on, before, after, between, eq, gt, gte, lt, or lte");
}

// Builds a pattern in which wildcards stand for themselves: " 50%_A " becomes %50\%\_a%. A LIKE
// that uses it must name the backslash as its escape character.
std::string lower_like_pattern(std::string_view text) {
    std::string pattern = "%";
    for (char c : ascii_lower(trim_unicode_view(text))) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// Builds the spec and owns the SQL it refers to. The fields in spec_ hold views into expressions_,
// so those strings must keep their addresses while more are added and live as long as the spec is
// used.
TrimmedColumnListSpec::TrimmedColumnListSpec(std::string_view snapshot_column, std::string_view id_column,
                                             std::string_view default_sort, std::span<const SqlListColumn> columns,
                                             std::vector<std::string_view> search_columns, bool default_descending)
    : spec_{snapshot_column, id_column, default_sort, {}, std::move(search_columns), default_descending} {
    for (const SqlListColumn& column : columns) {
        std::string_view expression = column.column;
        // Timestamps keep the bare column, because timestamp_expression wraps it later. The others
        // are trimmed beforehand, as the TRIM in text_expression removes spaces only.
        if (column.kind != SqlResourceFieldKind::timestamp)
            expression = expressions_.emplace_back(sql_trim_white_space(column.column));
        // Ordered with every text behind a leading char(1), so a NULL (compared as blank) comes
        // before a blank text, as in the rule; filters still take a NULL as blank.
        std::string_view order;
        if (column.nullable)
            order = expressions_.emplace_back("CASE WHEN (" + std::string(column.column) + ") IS NULL THEN NULL ELSE "
                                              "char(1) || " + std::string(expression) + " END");
        spec_.fields.push_back(SqlResourceField{column.name, expression, column.kind, column.sortable, order});
        if (!column.sortable || column.kind == SqlResourceFieldKind::timestamp) continue;
        // The test is built on the raw column, so it sees the stored text and not the trimmed one.
        const std::string& doubtful = expressions_.emplace_back(column.kind == SqlResourceFieldKind::number
                                                                    ? sql_money_text_not_plain(column.column)
                                                                    : sql_decimal_like_text(column.column));
        doubtful_orders_.push_back(RuleOrderedSortField{column.name, doubtful});
    }
}

// Counts significant digits: 0.0012300 leaves 123, which is three, and zero leaves none. Fifteen
// is the most a double is sure to keep apart; the size of the value is not looked at.
bool decimal_exact_as_double(const Decimal& value) {
    std::string digits;
    for (char c : value.to_string())
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits.size() <= 15;
}

std::string sql_money_text_not_plain(std::string_view column) {
    // A text that is its own double printed at kMaxMoneyTextPlaces, less trailing zeros down
    // to its own places, reads as the decimal it is: two such texts of one double are the
    // same decimal, so SQL orders and compares them as decimals whatever scale each has.
    const std::string c = "(" + std::string(column) + ")";
    const std::string max_places = std::to_string(kMaxMoneyTextPlaces);
    // Counts the digits after the point: "12.5" has length 4 and its point at 3, which gives 1.
    const std::string places =
        "(CASE WHEN instr(" + c + ", '.') = 0 THEN 0 ELSE length(" + c + ") - instr(" + c + ", '.') END)";
    // Writes the text out to the full number of places: "12" gains a point and all the zeros,
    // "12.5" one zero fewer.
    const std::string padded = "(" + c + " || CASE WHEN instr(" + c + ", '.') = 0 THEN '.' ELSE '' END || substr('" +
                               std::string(kMaxMoneyTextPlaces, '0') + "', 1, " + max_places + " - " + places + "))";
    // "12." needs its own test, since padding would make it the same text as "12". Texts such as
    // "012.5", "+12.5" or ".5" are caught by the last test, because printf writes those numbers
    // differently.
    return "(" + c + " IS NULL OR " + c + " LIKE '%.' OR " + places + " > " + max_places + " OR printf('%." +
           max_places + "f', CAST(" + c + " AS REAL)) IS NOT " + padded + ")";
}

// Names of ASCII letters, digits and underscores hold no quote, so nothing needs escaping, and the
// quotes let a keyword such as order serve as a name. Other names, the empty one included, raise
// an internal error and not a validation error.
std::string quote_sql_identifier(std::string_view name) {
    bool safe = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!safe) throw ApiError::internal("unsafe SQL identifier in batch delete metadata: " + std::string(name));
    return "\"" + std::string(name) + "\"";
}

SqlKeysetPage read_sql_resource_page(db::Connection& conn, const CursorPageQuery& query,
                                     const SqlResourceListSpec& spec, const SqlResourceListSource& source,
                                     const std::vector<std::string>& base_conditions,
                                     const std::vector<SqlValue>& base_parameters,
                                     const std::function<void(const SqlRow&)>& take_row, bool fixed_conditions) {
    // State, search, filters, sort field and direction are resolved in the same order as in
    // resolve_resource_list_shape, before any SQL runs, so both kinds of list report the same
    // error first.
    SqlKeysetPage page{resolve_cursor_page_state(query), {}, 0};
    const CursorPageState& state = page.state;
    std::optional<std::string> search = resolve_list_search(query.search);
    std::vector<ResourceListFilter> filters = parse_resource_list_filters(query.filters);
    const SqlResourceField& sort_field = resolve_sql_resource_sort_field(query.sort_by, spec);
    const bool descending = resolve_resource_sort_direction(query.sort_dir, spec.default_descending);
    // Only the sort and the cursor vary the text then: a bounded set of statements worth
    // keeping on the connection.
    const bool keep_statement = fixed_conditions && !search && filters.empty();

    // base_parameters are bound first, so they must match the caller's placeholders in number and
    // order. select_list can hold no placeholder, because it stands ahead of them in the page
    // query and is absent from the count.
    std::vector<std::string> conditions = base_conditions;
    std::vector<SqlValue> parameters = base_parameters;
    conditions.push_back(timestamp_expression(spec.snapshot_expression) + " <= ?");
    parameters.emplace_back(state.snapshot);
    if (search) {
        std::vector<std::string> tests;
        for (std::string_view column : spec.search_columns) {
            tests.push_back(text_expression(column) + " LIKE ? ESCAPE '\\'");
            parameters.emplace_back(lower_like_pattern(*search));
        }
        // Without the parentheses AND would bind tighter than OR, and a row matching one search
        // column could bypass the other conditions.
        conditions.push_back("(" + join(tests, " OR ") + ")");
    }
    for (const ResourceListFilter& filter : filters)
        conditions.push_back("(" + build_sql_resource_filter_clause(spec, filter, parameters) + ")");

    // The page is ordered by exactly the expressions the keyset condition compares, and
    // the next position is read back from them in SQL rather than recomputed from the
    // JSON item: rounding, trimming or letter case of the item can then never make a page
    // skip or repeat a row.
    const bool bare_sort = !source.bare_sort_field.empty() && sort_field.name == source.bare_sort_field &&
                           sort_field.kind == SqlResourceFieldKind::text && sort_field.order_expression.empty();
    // The bare form drops the LOWER and TRIM wrapping, so SQLite can use an index on the column
    // itself. Its values must not be NULL: a NULL meets neither side of the keyset condition and
    // would vanish from later pages.
    const std::string sort_expression =
        bare_sort ? "(" + std::string(sort_field.expression) + ")" : sql_comparison_expression(sort_field);
    const std::string id_expression = "CAST((" + std::string(spec.id_expression) + ") AS TEXT)";
    const bool number_sort = sort_field.kind == SqlResourceFieldKind::number;
    const std::string direction = descending ? "DESC" : "ASC";

    try {
        // A kept count and the page read one snapshot, the count's trust pinned before it.
        std::optional<TrustSnapshot> read;
        if (source.kept_count) read.emplace(conn);
        std::optional<std::uint64_t> total = state.total_count;
        // kept_count receives just the connection and the snapshot, so it cannot answer for a
        // searched or filtered list, and it must itself account for base_conditions.
        if (!total && !search && filters.empty() && source.kept_count) total = source.kept_count(conn, state.snapshot);
        // Counted before the keyset condition joins the list, so the total covers the whole list
        // and not what remains after the cursor.
        if (!total)
            total = query_count(conn,
                                "SELECT COUNT(*)\nFROM " + std::string(source.from_clause) + "\nWHERE " +
                                    join(conditions, "\n  AND "),
                                parameters);
        page.total = *total;

        if (state.has_position()) {
            const char* after = descending ? " < " : " > ";
            const std::string bound = number_sort ? "CAST(? AS REAL)" : "?";
            // Repeats what the next condition implies, but as a plain range that an index can seek
            // to, which the OR does not offer.
            if (bare_sort) {
                conditions.push_back(sort_expression + (descending ? " <= ?" : " >= ?"));
                parameters.emplace_back(*state.last_timestamp);
            }
            // Descending from key 5 and id "b" this reads key < 5 OR (key = 5 AND id < "b"), so
            // rows that share a key are split by id. The key's placeholder occurs twice, hence the
            // two pushes of position.
            conditions.push_back("(" + sort_expression + after + bound + " OR (" + sort_expression + " = " + bound +
                                 " AND " + id_expression + after + "?))");
            // state.last_timestamp holds the key of whichever field is sorted on, not only a
            // timestamp.
            SqlValue position = number_sort ? number_position(*state.last_timestamp) : SqlValue(*state.last_timestamp);
            parameters.push_back(position);
            parameters.push_back(position);
            parameters.emplace_back(*state.last_id);
        }
        // With a limit of 50 up to 51 rows are read, the extra one showing that more follow. It is
        // pushed last because LIMIT is the last placeholder.
        parameters.emplace_back(static_cast<std::int64_t>(state.limit + 1));

        const std::string sql = "SELECT " + std::string(source.select_list) + ",\n  " + sort_expression +
                                " AS corvane_list_sort_key, " + id_expression + " AS corvane_list_row_id\nFROM " +
                                std::string(source.from_clause) + "\nWHERE " + join(conditions, "\n  AND ") +
                                "\nORDER BY corvane_list_sort_key " + direction + ", corvane_list_row_id " +
                                direction + "\nLIMIT ?";
        std::optional<db::Statement> own;
        // own keeps an uncached statement alive behind the reference; a cached one is kept by the
        // connection.
        db::Statement& statement = keep_statement ? conn.cached(sql) : own.emplace(conn.prepare(sql));
        bind_sql_values(statement, parameters);
        const SqlRow row(statement);
        // Counted from the end, because the number of columns in select_list is not known here.
        const int sort_column = statement.column_count() - 2;
        const int id_column = statement.column_count() - 1;
        while (statement.step()) {
            // row reads the statement's current row, so take_row has to take what it needs before
            // the next step.
            take_row(row);
            std::string position = number_sort ? format_json_double(statement.column_double(sort_column))
                                               : statement.column_text(sort_column);
            // Pushed once per row, the extra one included, so positions stay in step with what
            // take_row collects.
            page.positions.push_back(KeysetPosition{std::move(position), statement.column_text(id_column)});
        }
        // A cached statement outlives this call, so it is reset to end its read.
        statement.reset();
        return page;
    } catch (const db::DbError& e) {
        // Only database errors become internal ones; refusals from the checks before the try block
        // reach the caller unchanged.
        throw internal_db(e);
    }
}

json sql_paginated_resource_list_response(db::Connection& conn, const CursorPageQuery& query,
                                          const SqlResourceListSpec& spec, const SqlResourceListSource& source,
                                          const std::vector<std::string>& base_conditions,
                                          const std::vector<SqlValue>& base_parameters, bool fixed_conditions) {
    // Filled in query order by the row callback, so the item and the position at one index
    // describe the same row.
    std::vector<json> items;
    SqlKeysetPage page = read_sql_resource_page(
        conn, query, spec, source, base_conditions, base_parameters,
        [&](const SqlRow& row) { items.push_back(source.row_writer(row)); }, fixed_conditions);
    return finalize_keyset_page(std::move(items), page.positions, page.state, page.total);
}

}  // namespace corvane
