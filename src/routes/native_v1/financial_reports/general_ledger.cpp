#include "routes/native_v1/financial_reports/report_builders.h"

#include <algorithm>

#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/request_frame/frame_errors.h"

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
std::vector<nlohmann::json> page_rows(db::Connection& conn, std::string_view book_id, const std::string& lower,
                                      const std::string& upper, const CursorPageState& state) {
    const bool positioned = state.has_position();
    const std::string keys_sql = R"(
        SELECT e.id, l.line_no
        FROM journal_entries e
        JOIN journal_lines l ON l.entry_id = e.id
        WHERE e.book_id = ?1
          AND +e.status IN ('posted', 'reversed')
          AND e.posting_date >= ?2
          AND e.posting_date <= ?3
          AND e.posting_date <= ?4)" +
                                 std::string(positioned ? " AND NOT (e.posting_date = ?7 AND " + std::string(kRowId) +
                                                              " <= ?5)"
                                                        : "") +
                                 " ORDER BY e.posting_date ASC, " + std::string(kRowId) + " ASC LIMIT ?6";
    std::vector<nlohmann::json> rows;
    try {
        auto keys = conn.prepare(keys_sql);
        keys.bind_all(book_id, lower, upper, state.snapshot);
        if (positioned) {
            keys.bind(5, *state.last_id);
            keys.bind(7, *state.last_timestamp);
        }
        keys.bind(6, static_cast<int64_t>(state.limit + 1));
        auto line = conn.prepare(std::string("SELECT ") + FINALIZED_LINE_COLUMNS + R"(
            FROM journal_entries e
            JOIN journal_lines l ON l.entry_id = e.id
            JOIN accounts a ON a.id = l.account_id
            WHERE e.id = ?1 AND l.line_no = ?2)");
        while (keys.step()) {
            line.reset();
            line.bind(1, keys.column_text(0));
            line.bind(2, keys.column_int64(1));
            if (line.step()) rows.push_back(general_ledger_row(read_finalized_line(line)));
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return rows;
}

// From the kept line counts per day and account, which count the same posted and reversed
// lines as the page's keys; a few rows per day instead of every line of the range.
std::uint64_t range_count(db::Connection& conn, std::string_view book_id, const std::string& from,
                          const std::string& to, const std::string& snapshot) {
    try {
        auto& count = conn.cached(R"(
            SELECT line_count FROM account_day_balances
            WHERE book_id = ?1 AND posting_date >= ?2 AND posting_date <= ?3 AND posting_date <= ?4)");
        count.bind_all(book_id, from, to, snapshot);
        std::int64_t total = 0;
        while (count.step()) total += count.column_int64(0);
        count.reset();
        return static_cast<std::uint64_t>(total);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace general_ledger

nlohmann::json general_ledger_row(const FinalizedLine& line) {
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
            {"debit_functional", money_text(line.debit_functional)},
            {"credit_functional", money_text(line.credit_functional)},
            {"source_currency", line.source_currency},
            {"dimensions", std::move(dimensions)}};
}

nlohmann::json general_ledger_page(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                   std::string_view date_to, const ReportFilters& filters, const ReportQuery& query) {
    const ReportRange range = parse_report_range(date_from, date_to);
    effective_policy_info(conn, book_id, range.from_text);
    effective_policy_info(conn, book_id, range.to_text);
    if (!filters.empty()) {
        std::vector<nlohmann::json> rows;
        for (const auto& line :
             read_ledger_lines(conn, book_id, LedgerBounds::range(range.from_text, range.to_text), filters))
            rows.push_back(general_ledger_row(line));
        CursorPageQuery page_query;
        page_query.limit = query.limit;
        page_query.cursor = query.cursor;
        page_query.page_mode = query.page_mode;
        return maybe_paginated_items_response(std::move(rows), page_query, "posting_date");
    }
    const CursorPageState state = resolve_cursor_page_state(query.page_mode, query.limit, query.cursor);
    const std::uint64_t total = state.total_count.value_or(
        state.has_position() ? 0 : general_ledger::range_count(conn, book_id, range.from_text, range.to_text,
                                                               state.snapshot));
    const std::string lower =
        state.has_position() ? std::max(range.from_text, *state.last_timestamp) : range.from_text;
    return finalize_cursor_page_response(general_ledger::page_rows(conn, book_id, lower, range.to_text, state), state,
                                         "posting_date", total);
}

}  // namespace corvane
