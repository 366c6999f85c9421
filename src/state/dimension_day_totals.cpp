/*
 * Builds the SQL that turns a journal line's stored text into dimension links, and reads back the
 * day figures kept from them. One description, kKeyed, feeds the table definitions, the check and
 * the fill of a new book, and setting the tables up may mark them trusted. The readers ask for
 * that trust first; those that sum rows stop at the first one that is not exact and return
 * nullopt. A sum is therefore complete or absent, never partial.
 */
#include "state/dimension_day_totals.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "state/derived_trust.h"
#include "text/json_reader.h"

namespace corvane {

namespace dimension_day_totals {

constexpr std::string_view kDays = "dimension_day_totals";

}  // namespace dimension_day_totals

// `x` is pasted in several times and must already be valid JSON. An array is taken whole, an
// object gives its `dimensions` array, and anything else, such as {"memo":"x"}, gives '[]'.
std::string sql_link_array_of_valid(std::string_view x) {
    return fmt::format("CASE WHEN json_type({0}) = 'array' THEN {0} WHEN json_type({0}, '$.dimensions') = 'array' "
                       "THEN json_extract({0}, '$.dimensions') ELSE '[]' END",
                       x);
}

// Each JSON function is reached only on valid JSON, and on an object where it reads
// members. Opening brackets bound the nesting the reader allows; a number beyond a double's
// range is refused by the reader, not by SQLite.
std::string sql_links_read_surely(std::string_view x) {
    const std::string links = sql_link_array_of_valid(x);
    // The first WHEN guards the rest: a NULL or malformed text gives 0 before a JSON function
    // could return NULL or raise an error. IS NOT 'text' also catches a missing member, whose
    // json_type is NULL. Counting keys against distinct keys finds repeats: {"a":1,"a":2} has 2
    // keys but 1 distinct. Two links of one dimension fail the same way. Brackets inside strings
    // count towards the depth too, which can only refuse more texts.
    return fmt::format(
        "CASE WHEN typeof({0}) <> 'text' OR {0} GLOB '*[^ -~]*' OR instr({0}, char(92)) > 0 OR NOT json_valid({0}) "
        "THEN 0 ELSE {0} = json({0}) "
        "AND length({0}) - length(replace(replace({0}, '[', ''), '{{', '')) < {1} "
        "AND (json_type({0}) <> 'object' OR (SELECT count(*) = count(DISTINCT key) FROM json_each({0}))) "
        "AND NOT EXISTS (SELECT 1 FROM json_tree({0}) WHERE type IN ('integer', 'real') "
        "AND NOT abs(atom) <= 1.7e308) "
        "AND NOT EXISTS (SELECT 1 FROM json_each({2}) k WHERE CASE WHEN k.type <> 'object' THEN 1 "
        "WHEN json_type(k.value, '$.dimension_id') IS NOT 'text' "
        "OR json_type(k.value, '$.dimension_value_id') IS NOT 'text' THEN 1 "
        "ELSE (SELECT count(*) <> count(DISTINCT key) FROM json_each(k.value)) END) "
        "AND (SELECT count(*) = count(DISTINCT CASE WHEN type = 'object' THEN json_extract(value, '$.dimension_id') END) "
        "FROM json_each({2})) END",
        x, kMaxStoredJsonDepth, links);
}

std::string sql_checked_link_texts(std::string_view texts, std::string_view links_of_text) {
    // LIMIT -1 sets no bound on the rows; standing on both levels, it keeps SQLite from merging
    // the inner select into the outer one and repeating the long check at each mention of `sure`.
    // An unsure text gets NULL links.
    return fmt::format("SELECT text, sure, CASE WHEN sure THEN {0} END AS links "
                       "FROM (SELECT text, {1} AS sure FROM ({2}) LIMIT -1) LIMIT -1",
                       links_of_text, sql_links_read_surely("text"), texts);
}

namespace dimension_day_totals {

// A line's links as a JSON array, with its entry `e` and account `a` in scope: none without
// a text, the one unreadable link ("", "") for a text SQL does not read surely, and for a
// line on another book's account, whose code the reports may confuse with one of the book's.
// `sure` and `links` are sql_links_read_surely and sql_link_array_of_valid of the line's text.
std::string links_of_line_text(std::string_view line, std::string_view sure, std::string_view links) {
    // The order decides: a blank text gives no links even on another book's account, while a
    // readable text on such an account still gives the unreadable link. A line whose account is
    // not found (a.id NULL) is judged by its text alone.
    return fmt::format(
        "CASE WHEN {0}.dimension_json IS NULL OR trim({0}.dimension_json) = '' THEN '[]' "
        "WHEN (a.id IS NOT NULL AND a.book_id IS NOT e.book_id) OR NOT ({1}) "
        "THEN '[{{\"dimension_id\":\"\",\"dimension_value_id\":\"\"}}]' ELSE {2} END",
        line, sure, links);
}

std::string line_links(std::string_view line) {
    const std::string x = fmt::format("{}.dimension_json", line);
    return links_of_line_text(line, sql_links_read_surely(x), sql_link_array_of_valid(x));
}

// Takes the verdict and links from a row of checked_texts under the alias `checked`; sharing
// links_of_line_text with line_links keeps both forms to the same rule.
std::string checked_line_links(std::string_view line, std::string_view checked) {
    return links_of_line_text(line, fmt::format("{}.sure", checked), fmt::format("{}.links", checked));
}

// Each text checked once; its link array read only when it is sure, as line_links reads it.
std::string checked_texts(std::string_view texts) {
    return sql_checked_link_texts(texts, sql_link_array_of_valid("text"));
}

// The readers below also spell entry_dimension_parts and dimension_day_totals out in their SQL, so
// a rename here must be made there too.
const KeyedCashFlowTables kKeyed{"entry_dimension_parts", kDays, "trg_dimension_day_totals", line_links,
                                 checked_line_links, checked_texts};

}  // namespace dimension_day_totals

const DerivedTables& dimension_day_totals_tables() {
    static const DerivedTables tables = keyed_cash_flow_tables(dimension_day_totals::kKeyed);
    return tables;
}

const std::string& dimension_day_totals_check_sql() {
    static const std::string sql = keyed_cash_flow_check_sql(dimension_day_totals::kKeyed);
    return sql;
}

void ensure_dimension_day_totals(db::Connection& conn) {
    // Trust is granted only on a true result; otherwise it stays as it was, and the readers go on
    // returning nullopt until something else grants it.
    if (ensure_derived_tables(conn, dimension_day_totals_tables(), "failed to set up the kept dimension day totals"))
        trust_derived_table(conn, dimension_day_totals::kDays);
}

std::vector<DerivedKey> dimension_day_total_disagreements(db::Connection& conn) {
    return dimension_day_total_disagreements_in(conn, {});
}

std::vector<DerivedKey> dimension_day_total_disagreements_in(db::Connection& conn, const DayRange& range) {
    return derived_check_rows(conn, dimension_day_totals_check_sql(), range);
}

DerivedRebuild prepare_dimension_day_total_rebuild(db::Connection&, std::span<const DerivedKey>) {
    // The keys are ignored: nothing is worked out in advance, and the whole script runs on the
    // connection passed to the returned function.
    return [](db::Connection& conn) { conn.exec(dimension_day_totals_tables().rebuild_script); };
}

void fill_dimension_day_totals_of_new_book(db::Connection& conn, const std::string& book_id) {
    fill_keyed_cash_flow_tables_of_new_book(dimension_day_totals::kKeyed, conn, book_id);
}

std::optional<std::uint64_t> kept_dimension_line_count(db::Connection& conn, std::string_view book_id,
                                                       std::string_view dimension_id,
                                                       const std::optional<std::string>& value_id,
                                                       std::string_view date_from, std::string_view date_to) {
    // An empty dimension id would match the rows of unreadable texts, so it is refused as unknown.
    if (dimension_id.empty() || !derived_table_trusted(conn, dimension_day_totals::kDays)) return std::nullopt;
    // The unreadable texts' rows first: any line among them leaves the count unknown.
    auto& select = conn.cached(R"(
        SELECT dimension_id, line_count FROM dimension_day_totals
        WHERE book_id = ?1 AND (dimension_id = '' OR (dimension_id = ?2 AND (?3 IS NULL OR value_id = ?3)))
          AND posting_date >= ?4 AND posting_date <= ?5
        ORDER BY dimension_id)");
    select.bind_all(book_id, dimension_id, value_id, date_from, date_to);
    std::int64_t total = 0;
    bool exact = true;
    while (exact && select.step()) {
        // Rows ('', 0), ('d1', 3), ('d1', 2) give 5, while ('', 1) ends the loop at once with
        // nullopt. Adding up several values counts no line twice, since a surely read text has one
        // link per dimension.
        exact = select.column_type(1) == SQLITE_INTEGER &&
                (!select.column_text_view(0)->empty() || select.column_int64(1) == 0);
        total += select.column_int64(1);
    }
    // The loop may stop with rows left, and an unreset statement would keep its read open.
    select.reset();
    if (!exact) return std::nullopt;
    return static_cast<std::uint64_t>(total);
}

std::optional<std::string> kept_dimension_entry_condition(db::Connection& conn, std::string_view entry_id,
                                                          int dimension_parameter, int value_parameter) {
    if (!derived_table_trusted(conn, dimension_day_totals::kDays)) return std::nullopt;
    // A part row stays when its lines are gone, so the condition may hold for more entries,
    // never for fewer.
    return fmt::format(
        "(EXISTS (SELECT 1 FROM entry_dimension_parts p WHERE p.entry_id = {0} AND p.dimension_id = ?{1} "
        "AND (?{2} IS NULL OR p.value_id = ?{2})) "
        "OR EXISTS (SELECT 1 FROM entry_dimension_parts p WHERE p.entry_id = {0} AND p.dimension_id = ''))",
        entry_id, dimension_parameter, value_parameter);
}

std::optional<DimensionFigures> kept_keyed_day_figures(db::Connection& conn, std::string_view days,
                                                       std::string_view book_id, std::string_view dimension_id,
                                                       std::string_view opening_as_of, std::string_view date_from,
                                                       std::string_view date_to, std::uint32_t scale) {
    if (dimension_id.empty() || !derived_table_trusted(conn, days)) return std::nullopt;
    auto& select = conn.cached(fmt::format(R"(
        SELECT dimension_id, value_id, posting_date, line_count, cash_micros, income_micros,
               scale, financing_in, financing_out, investing_in, investing_out, operating_in, operating_out
        FROM {}
        WHERE book_id = ?1 AND dimension_id IN ('', ?2) AND posting_date <= ?3
        ORDER BY dimension_id, value_id, posting_date)",
                                           days));
    // No lower date bound, because opening and closing cash need the days before the range as
    // well.
    select.bind_all(book_id, dimension_id, date_to);
    DimensionFigures figures;
    bool exact = true;
    while (exact && select.step()) {
        // Every figure exact up to the end; the scale matters only where movements are summed.
        for (int column = 3; column < 13; ++column)
            exact = exact && (column == 6 || select.column_type(column) == SQLITE_INTEGER);
        if (!exact) break;
        const std::int64_t lines = select.column_int64(3);
        if (select.column_text_view(0)->empty()) {
            exact = lines == 0;
            continue;
        }
        // Skipped before operator[] below, which would otherwise add an all-zero value to the
        // result.
        if (lines == 0 && select.column_int64(4) == 0) continue;
        DimensionValueFigures& value = figures.values[select.column_text(1)];
        const std::string_view day = *select.column_text_view(2);
        const std::int64_t cash = select.column_int64(4);
        // The opening and range tests are independent. With the opening on the day before the
        // range, 5000000 on that day and 2000000 within the range give opening 5000000 and closing
        // 7000000.
        if (day <= opening_as_of) value.opening_cash_micros += cash;
        value.closing_cash_micros += cash;
        if (day < date_from) continue;
        // Rows come in date order within a value, so the first one with lines is the earliest.
        if (lines != 0 && value.first_day.empty()) value.first_day = std::string(day);
        value.line_count += static_cast<std::uint64_t>(lines);
        figures.linked_lines += static_cast<std::uint64_t>(lines);
        if (lines != 0) figures.linked_lines_by_day[std::string(day)] += static_cast<std::uint64_t>(lines);
        value.income_micros += select.column_int64(5);
        // Reached only by days of the range, so an earlier day kept at another scale does not
        // refuse the answer.
        exact = add_kept_day_movements(select, 6, scale, value.totals);
    }
    select.reset();
    if (!exact) return std::nullopt;
    return figures;
}

}  // namespace corvane
