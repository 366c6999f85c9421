#include "routes/native_v1/financial_reports/report_builders.h"

#include <algorithm>

#include "decimal/money.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "state/dimension_day_totals.h"
#include "state/ledger_day_counts.h"
#include "state/trust_arrival.h"

namespace corvane {

namespace general_ledger {

// Rows are paged by (posting_date, id) where id is "<entry id>:<line_no>", compared as
// text; the same expression orders and positions the SQL page.
constexpr std::string_view kRowId = "(e.id || ':' || l.line_no)";

// The page's lines are found first through covering indexes alone (sorting only keys
// within a posting date), then read in full one by one: sorting whole rows of a busy date
// would cost more than the page. The entries index in (book_id, posting_date, id) order
// serves the keys; the unary plus keeps the status test from steering the planner to the
// status index, which would sort the whole range for every page.
// With filters, keys are read on past the limit until the page holds limit + 1 rows that
// pass them; the SQL prefilter spares the exact test most lines that cannot.
// Every posting date of the range is listed, one after today too; the chain leaves out only
// the entries created after its snapshot, whose creation time the index also holds.
std::vector<nlohmann::json> page_rows(db::Connection& conn, std::string_view book_id, const std::string& lower,
                                      const std::string& upper, const CursorPageState& state,
                                      const ReportFilters& filters, std::uint32_t scale) {
    const bool positioned = state.has_position();
    std::vector<std::string> prefilter_parameters;
    std::string prefilter = dimension_prefilter(filters, 8, prefilter_parameters);
    // Entries without a line of the filters' links are skipped before their lines are read.
    std::vector<std::optional<std::string>> entry_parameters;
    for (const ReportDimensionFilterSpec& filter : filters) {
        if (filter.unassigned) continue;
        const int next = 8 + static_cast<int>(prefilter_parameters.size() + entry_parameters.size());
        const auto condition = kept_dimension_entry_condition(conn, "e.id", next, next + 1);
        if (!condition) break;
        prefilter += " AND " + *condition;
        entry_parameters.push_back(filter.dimension_id);
        entry_parameters.push_back(filter.dimension_value_id);
    }
    const std::string keys_sql = R"(
        SELECT e.id, l.line_no, l.dimension_json
        FROM journal_entries e
        JOIN journal_lines l ON l.entry_id = e.id
        WHERE e.book_id = ?1
          AND +e.status IN ('posted', 'reversed')
          AND e.posting_date >= ?2
          AND e.posting_date <= ?3
          AND NOT )" + sql_created_after_snapshot("e.created_at", "?4") +
                                 std::string(positioned ? " AND NOT (e.posting_date = ?7 AND " + std::string(kRowId) +
                                                              " <= ?5)"
                                                        : "") +
                                 prefilter + " ORDER BY e.posting_date ASC, " + std::string(kRowId) + " ASC LIMIT ?6";
    std::vector<nlohmann::json> rows;
    try {
        auto keys = conn.prepare(keys_sql);
        keys.bind_all(book_id, lower, upper, state.snapshot);
        if (positioned) {
            keys.bind(5, *state.last_id);
            keys.bind(7, *state.last_timestamp);
        }
        keys.bind(6, filters.empty() ? static_cast<int64_t>(state.limit + 1) : std::int64_t{-1});
        for (std::size_t i = 0; i < prefilter_parameters.size(); ++i)
            keys.bind(static_cast<int>(i) + 8, prefilter_parameters[i]);
        for (std::size_t i = 0; i < entry_parameters.size(); ++i)
            keys.bind(static_cast<int>(i + prefilter_parameters.size()) + 8, entry_parameters[i]);
        auto line = conn.prepare(std::string("SELECT ") + FINALIZED_LINE_COLUMNS + R"(
            FROM journal_entries e
            JOIN journal_lines l ON l.entry_id = e.id
            JOIN accounts a ON a.id = l.account_id
            WHERE e.id = ?1 AND l.line_no = ?2)");
        DimensionFilterMatcher matcher(filters);
        while (rows.size() <= state.limit && keys.step()) {
            if (!matcher.matches(keys.column_text_view(2))) continue;
            line.reset();
            line.bind(1, keys.column_text(0));
            line.bind(2, keys.column_int64(1));
            if (line.step()) rows.push_back(general_ledger_row(read_finalized_line(line), scale));
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return rows;
}

// The lines of the range that pass the filters (all without filters), counted by SQL per
// distinct dimension text after the prefilter, each text then tested once; with
// `created_after`, only those of entries created after that snapshot, found through the
// creation-time index (almost always none).
std::uint64_t counted_lines(db::Connection& conn, std::string_view book_id, const std::string& from,
                            const std::string& to, const ReportFilters& filters, const std::string* created_after) {
    std::vector<std::string> parameters{from, to};
    std::string sql;
    if (created_after) {
        parameters.push_back(*created_after);
        sql = R"(
        SELECT l.dimension_json, COUNT(*)
        FROM journal_entries e
        JOIN journal_lines l ON l.entry_id = e.id
        WHERE e.book_id = ?1
          AND )" + sql_created_after_snapshot("e.created_at", "?4") +
              R"(
          AND +e.status IN ('posted', 'reversed')
          AND +e.posting_date >= ?2
          AND +e.posting_date <= ?3)";
    } else {
        sql = R"(
        SELECT l.dimension_json, COUNT(*)
        FROM journal_entries e INDEXED BY idx_journal_entries_report_ids
        JOIN journal_lines l ON l.entry_id = e.id
        WHERE e.book_id = ?1
          AND e.status IN ('posted', 'reversed')
          AND e.posting_date >= ?2
          AND e.posting_date <= ?3)";
    }
    sql += dimension_prefilter(filters, static_cast<int>(parameters.size()) + 2, parameters);
    sql += " GROUP BY l.dimension_json";
    try {
        auto count = conn.prepare(sql);
        count.bind(1, book_id);
        for (std::size_t i = 0; i < parameters.size(); ++i) count.bind(static_cast<int>(i) + 2, parameters[i]);
        std::uint64_t total = 0;
        DimensionFilterMatcher matcher(filters);
        while (count.step())
            if (matcher.matches(count.column_text_view(0))) total += static_cast<std::uint64_t>(count.column_int64(1));
        return total;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The range's lines that pass the filters from the kept counts per day, a row per day
// instead of every line: without filters, or with one filter of one dimension, one value of
// it or its unassigned lines (every line but those with a link of it). nullopt when the
// kept counts cannot tell.
std::optional<std::uint64_t> kept_range_count(db::Connection& conn, std::string_view book_id, const std::string& from,
                                              const std::string& to, const ReportFilters& filters) {
    try {
        if (filters.empty()) return kept_ledger_line_count(conn, book_id, from, to);
        if (filters.size() != 1) return std::nullopt;
        const ReportDimensionFilterSpec& filter = filters.front();
        const auto linked = kept_dimension_line_count(
            conn, book_id, filter.dimension_id, filter.unassigned ? std::nullopt : filter.dimension_value_id, from, to);
        if (!linked || !filter.unassigned) return linked;
        const auto all = kept_ledger_line_count(conn, book_id, from, to);
        if (all && *all >= *linked) return *all - *linked;
        return std::nullopt;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The lines a chain started at `snapshot` lists: every line of the range, whatever its
// posting date, less those of entries created after the snapshot. The caller reads both
// within one snapshot of the database, so a write between them is in both or in neither.
std::uint64_t chain_line_count(db::Connection& conn, std::string_view book_id, const std::string& from,
                               const std::string& to, const std::string& snapshot, const ReportFilters& filters) {
    std::optional<std::uint64_t> all = kept_range_count(conn, book_id, from, to, filters);
    if (!all) all = counted_lines(conn, book_id, from, to, filters, nullptr);
    const std::uint64_t later = counted_lines(conn, book_id, from, to, filters, &snapshot);
    if (later > *all) throw ApiError::internal("count query returned an invalid value");
    return *all - later;
}

}  // namespace general_ledger

nlohmann::json general_ledger_row(const FinalizedLine& line, std::uint32_t scale) {
    nlohmann::json dimensions = nlohmann::json::array();
    for (auto& link : extract_dimensions_from_text(line.dimension_json)) dimensions.push_back(std::move(link));
    return {{"id", line.entry_id + ":" + std::to_string(line.line_no)},
            {"posting_date", line.posting_date},
            {"document_number", line.document_number ? nlohmann::json(*line.document_number) : nlohmann::json()},
            {"entry_id", line.entry_id},
            {"line_no", line.line_no},
            {"account_code", line.account_code},
            {"account_name", line.account_name},
            {"description", line.line_description.value_or(line.entry_description)},
            {"debit_functional", money_text(line.debit_functional, scale)},
            {"credit_functional", money_text(line.credit_functional, scale)},
            {"source_currency", line.source_currency},
            {"dimensions", std::move(dimensions)}};
}

nlohmann::json general_ledger_page(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                   std::string_view date_to, const ReportFilters& filters, const ReportQuery& query) {
    const ReportRange range = parse_report_range(date_from, date_to);
    const std::uint32_t scale = report_money_scale(conn, book_id, range.from_text, range.to_text);
    const CursorPageState state = resolve_cursor_page_state(query.page_mode, query.limit, query.cursor);
    // The count and the first page read one snapshot of the database, so that the count is
    // of the lines the chain lists, and both take the kept tables or both the lines.
    const TrustSnapshot read(conn);
    std::uint64_t total = state.total_count.value_or(0);
    if (!state.total_count && !state.has_position())
        total = general_ledger::chain_line_count(conn, book_id, range.from_text, range.to_text, state.snapshot,
                                                 filters);
    const std::string lower =
        state.has_position() ? std::max(range.from_text, *state.last_timestamp) : range.from_text;
    return finalize_cursor_page_response(
        general_ledger::page_rows(conn, book_id, lower, range.to_text, state, filters, scale), state, "posting_date", total);
}

}  // namespace corvane
