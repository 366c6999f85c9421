/*
 * Turns a book's posted and reversed journal lines into a filtered list or into balances per
 * account code. The balance function sums what the list function returns, so both apply the same
 * date bounds and dimension filters. Each row is read in full first, then tested against the
 * dates, and its dimension text is parsed only if the dates let it through. DimensionFilterMatcher
 * gives the same answers as matches_dimension_filters but remembers them per text; the two loaders
 * here call the plain function.
 */
#include "routes/native_v1/financial_reports/account_balances.h"

#include <nlohmann/json.hpp>

#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace {

// Dates and dimensions are filtered in memory, so every counting line of the book is read
// (and its amounts parsed) whatever the bounds.
constexpr std::string_view kFinalizedLinesSql =
    "SELECT " FINALIZED_LINE_COLUMNS R"(
    FROM journal_entries e
    JOIN journal_lines l ON l.entry_id = e.id
    JOIN accounts a ON a.id = l.account_id
    WHERE e.book_id = ?1
      AND e.status IN ('posted', 'reversed')
    ORDER BY e.posting_date ASC, e.document_number ASC, l.line_no ASC)";

// An absent bound restricts nothing. as_of and date_to are both upper bounds, so the earlier one
// decides when both are given: with as_of 2024-06-30 and date_to 2024-03-31, a line of 2024-04-01
// is dropped.
bool within_bounds(const std::string& posting_date, const std::optional<std::string>& as_of,
                   const std::optional<std::string>& date_from, const std::optional<std::string>& date_to) {
    if (as_of && posting_date > *as_of) return false;
    if (date_from && posting_date < *date_from) return false;
    if (date_to && posting_date > *date_to) return false;
    return true;
}

// A missing key or a non-string value counts as unequal. The type test must come before get_ref,
// which throws on a mismatched type.
bool link_text_equals(const nlohmann::json& link, const char* key, std::string_view expected) {
    auto it = link.find(key);
    return it != link.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool satisfies(const DimensionLinkList& links, const ReportDimensionFilterSpec& filter) {
    // unassigned is tested first, so a dimension_value_id in the same filter is ignored. A line
    // with no links at all passes.
    if (filter.unassigned) {
        for (const auto& link : links)
            if (link_text_equals(link, "dimension_id", filter.dimension_id)) return false;
        return true;
    }
    // One fitting link is enough, so the search goes on past links of the same dimension that hold
    // another value.
    for (const auto& link : links) {
        if (!link_text_equals(link, "dimension_id", filter.dimension_id)) continue;
        if (!filter.dimension_value_id || link_text_equals(link, "dimension_value_id", *filter.dimension_value_id))
            return true;
    }
    return false;
}

}  // namespace

// The indexes are positions in FINALIZED_LINE_COLUMNS; a column inserted or moved there shifts
// them without a compile error.
FinalizedLine read_finalized_line(const db::Statement& row) {
    FinalizedLine line;
    line.entry_id = row.column_text(0);
    line.source_type = row.column_text(1);
    line.posting_date = row.column_text(2);
    line.document_number = row.column_optional_text(3);
    line.entry_description = row.column_text(4);
    line.line_no = row.column_int64(5);
    line.account_id = row.column_text(6);
    line.line_description = row.column_optional_text(7);
    line.source_currency = row.column_text(8);
    line.debit_functional = decimal_from_text(row.column_text(9), "debit_functional");
    line.credit_functional = decimal_from_text(row.column_text(10), "credit_functional");
    line.dimension_json = row.column_optional_text(11);
    line.account_code = row.column_text(12);
    line.account_name = row.column_text(13);
    line.account_type = row.column_text(14);
    line.report_category = row.column_text(15);
    return line;
}

// Filters combine with AND: two value filters on one dimension pass only a line that links both
// values. With no filters the text isn't parsed.
bool matches_dimension_filters(const std::optional<std::string>& dimension_json,
                               const std::vector<ReportDimensionFilterSpec>& filters) {
    if (filters.empty()) return true;
    const DimensionLinkList links = extract_dimensions_from_text(dimension_json);
    for (const auto& filter : filters)
        if (!satisfies(links, filter)) return false;
    return true;
}

// The filters are held by reference, so the caller's vector must outlive the matcher, and it must
// stay unchanged because remembered results aren't recomputed.
bool DimensionFilterMatcher::matches(std::optional<std::string_view> dimension_json) {
    if (filters_.empty()) return true;
    if (!dimension_json) {
        // A null has no text to serve as a key, so its result is kept apart from that of an empty
        // string.
        if (!without_text_) without_text_ = matches_dimension_filters(std::nullopt, filters_);
        return *without_text_;
    }
    if (auto found = texts_.find(*dimension_json); found != texts_.end()) return found->second;
    std::string text(*dimension_json);
    const bool result = matches_dimension_filters(text, filters_);
    // When 4096 texts are held, the next new one empties the map and becomes its sole entry. This
    // costs repeated parsing, never a different result.
    if (texts_.size() >= kMaxTexts) texts_.clear();
    texts_.emplace(std::move(text), result);
    return result;
}

std::vector<FinalizedLine> finalized_lines_with_filters(db::Connection& conn, std::string_view book_id,
                                                        const std::optional<std::string>& as_of,
                                                        const std::optional<std::string>& date_from,
                                                        const std::optional<std::string>& date_to,
                                                        const std::vector<ReportDimensionFilterSpec>& filters) {
    std::vector<FinalizedLine> lines;
    try {
        auto select = conn.prepare(kFinalizedLinesSql);
        select.bind(1, book_id);
        while (select.step()) {
            FinalizedLine line = read_finalized_line(select);
            if (!within_bounds(line.posting_date, as_of, date_from, date_to)) continue;
            if (!matches_dimension_filters(line.dimension_json, filters)) continue;
            lines.push_back(std::move(line));
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return lines;
}

AccountBalanceMap balance_by_account_with_filters(db::Connection& conn, std::string_view book_id,
                                                  const std::optional<std::string>& as_of,
                                                  const std::optional<std::string>& date_from,
                                                  const std::optional<std::string>& date_to,
                                                  const std::vector<ReportDimensionFilterSpec>& filters) {
    AccountBalanceMap balances;
    for (FinalizedLine& line : finalized_lines_with_filters(conn, book_id, as_of, date_from, date_to, filters)) {
        // The account's details are copied from its first line only; later lines just add to the
        // balance.
        auto [it, inserted] = balances.try_emplace(line.account_code);
        if (inserted)
            it->second = AccountBalance{line.account_id, line.account_code, line.account_name, line.account_type,
                                        line.report_category, Decimal()};
        // Debits of 100 and a credit of 30 give 70, while a lone credit of 250 gives -250.
        // Accounts without a kept line are absent, but one whose lines cancel out stays with zero.
        it->second.balance = it->second.balance + (line.debit_functional - line.credit_functional);
    }
    return balances;
}

}  // namespace corvane
