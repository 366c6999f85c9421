#include "state/link_set_day_totals.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "state/derived_trust.h"

namespace corvane {

namespace link_set_day_totals {

constexpr std::string_view kDays = "link_set_day_totals";
constexpr std::string_view kReadable = "links";

// The link set of a text SQL reads surely, as the one link of a partition. The set is built
// ordered by dimension id, so that lines of one set share a row; were SQLite to order it
// otherwise, an entry would only be split needlessly.
std::string link_set_of_sure(std::string_view x) {
    return fmt::format(
        "json_array(json_object('dimension_id', '{1}', 'dimension_value_id', "
        "(SELECT json_group_array(json_object('dimension_id', d, 'dimension_value_id', v)) FROM "
        "(SELECT json_extract(value, '$.dimension_id') AS d, json_extract(value, '$.dimension_value_id') AS v "
        "FROM json_each({0}) ORDER BY d))))",
        sql_link_array_of_valid(x), kReadable);
}

// A line's link set, with its entry `e` and account `a` in scope; `sure` and `set` are
// sql_links_read_surely and link_set_of_sure of the line's text.
std::string link_set_of_line_text(std::string_view line, std::string_view sure, std::string_view set) {
    const std::string x = fmt::format("{}.dimension_json", line);
    return fmt::format(
        "CASE WHEN a.id IS NULL OR a.book_id IS NOT e.book_id OR ({0} IS NOT NULL AND trim({0}) <> '' AND NOT ({1})) "
        "THEN '[{{\"dimension_id\":\"\",\"dimension_value_id\":\"\"}}]' "
        "WHEN {0} IS NULL OR trim({0}) = '' THEN '[{{\"dimension_id\":\"{3}\",\"dimension_value_id\":[]}}]' "
        "ELSE {2} END",
        x, sure, set, kReadable);
}

std::string line_link_set(std::string_view line) {
    const std::string x = fmt::format("{}.dimension_json", line);
    return link_set_of_line_text(line, sql_links_read_surely(x), link_set_of_sure(x));
}

std::string checked_line_link_set(std::string_view line, std::string_view checked) {
    return link_set_of_line_text(line, fmt::format("{}.sure", checked), fmt::format("{}.links", checked));
}

// Each text checked once and its set built once, as line_link_set reads it.
std::string checked_link_set_texts(std::string_view texts) {
    return sql_checked_link_texts(texts, link_set_of_sure("text"));
}

const KeyedCashFlowTables kKeyed{"entry_link_set_parts", kDays, "trg_link_set_day_totals", line_link_set,
                                 checked_line_link_set, checked_link_set_texts, true};

// The parts in columns `first` to `first + 3` of a row; false when one is not an integer.
bool read_parts(const db::Statement& row, int first, CashMovementParts& parts) {
    for (int column = first; column < first + 4; ++column)
        if (row.column_type(column) != SQLITE_INTEGER) return false;
    parts.cash_micros = row.column_int64(first);
    for (int activity = 0; activity < 3; ++activity) parts.weights[activity] = row.column_int64(first + 1 + activity);
    return true;
}

}  // namespace link_set_day_totals

const DerivedTables& link_set_day_totals_tables() {
    static const DerivedTables tables = keyed_cash_flow_tables(link_set_day_totals::kKeyed);
    return tables;
}

const std::string& link_set_day_totals_check_sql() {
    static const std::string sql = keyed_cash_flow_check_sql(link_set_day_totals::kKeyed);
    return sql;
}

void ensure_link_set_day_totals(db::Connection& conn) {
    if (ensure_derived_tables(conn, link_set_day_totals_tables(), "failed to set up the kept link set day totals"))
        trust_derived_table(conn, link_set_day_totals::kDays);
}

std::vector<DerivedKey> link_set_day_total_disagreements(db::Connection& conn) {
    return link_set_day_total_disagreements_in(conn, {});
}

std::vector<DerivedKey> link_set_day_total_disagreements_in(db::Connection& conn, const DayRange& range) {
    return derived_check_rows(conn, link_set_day_totals_check_sql(), range);
}

DerivedRebuild prepare_link_set_day_total_rebuild(db::Connection&, std::span<const DerivedKey>) {
    return [](db::Connection& conn) { conn.exec(link_set_day_totals_tables().rebuild_script); };
}

void fill_link_set_day_totals_of_new_book(db::Connection& conn, const std::string& book_id) {
    fill_keyed_cash_flow_tables_of_new_book(link_set_day_totals::kKeyed, conn, book_id);
}

std::optional<LinkSetFigures> kept_link_set_figures(db::Connection& conn, std::string_view book_id,
                                                    std::string_view opening_as_of, std::string_view date_from,
                                                    std::string_view date_to, bool with_split_entries,
                                                    std::uint32_t scale) {
    using link_set_day_totals::kDays;
    // The day totals and the split entries' parts of one snapshot: a write between them
    // would work an entry out from parts the totals never held.
    std::optional<db::Transaction> snapshot;
    if (with_split_entries && !conn.in_transaction()) snapshot.emplace(conn, db::Transaction::Mode::Deferred);
    std::optional<DimensionFigures> sets = kept_keyed_day_figures(conn, kDays, book_id, link_set_day_totals::kReadable,
                                                                  opening_as_of, date_from, date_to, scale);
    if (!sets) return std::nullopt;
    LinkSetFigures figures{std::move(sets->values), {}};
    if (!with_split_entries) return figures;
    auto& select = conn.cached(R"(
        SELECT entry_id, value_id, cash_micros, weight_financing, weight_investing, weight_operating
        FROM entry_link_set_parts
        WHERE book_id = ?1 AND split = 1 AND posting_date >= ?2 AND posting_date <= ?3
        ORDER BY entry_id)");
    select.bind_all(book_id, date_from, date_to);
    std::string entry;
    bool exact = true;
    while (exact && select.step()) {
        const std::string_view id = *select.column_text_view(0);
        if (id != entry) {
            entry = std::string(id);
            figures.split_entries.emplace_back();
        }
        CashMovementParts parts;
        exact = link_set_day_totals::read_parts(select, 2, parts);
        figures.split_entries.back().emplace_back(select.column_text(1), parts);
    }
    select.reset();
    if (!exact) return std::nullopt;
    return figures;
}

}  // namespace corvane
