#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"

// The ledger-reading layer under every report: the lines of posted and reversed entries
// of a book, bounded by date and dimension filters, and their sums per account.

namespace corvane {

// One journal line as the reports read it.
struct FinalizedLine {
    std::string entry_id;
    std::string source_type;
    std::string posting_date;
    std::optional<std::string> document_number;
    std::string entry_description;
    std::int64_t line_no = 0;
    std::string account_id;
    std::optional<std::string> line_description;
    std::string source_currency;
    Decimal debit_functional;
    Decimal credit_functional;
    std::optional<std::string> dimension_json;
    std::string account_code;
    std::string account_name;
    std::string account_type;
    std::string report_category;
};

// The unrounded debit-positive balance of one account over a set of lines.
struct AccountBalance {
    std::string account_id;
    std::string account_code;
    std::string account_name;
    std::string account_type;
    std::string report_category;
    Decimal balance;
};

// Keyed by account code, iterated in byte order of the code.
using AccountBalanceMap = std::map<std::string, AccountBalance>;

// A value filter (value id given), a dimension-only filter (no value id) or, when
// `unassigned` is set, a filter that the line carries no link of the dimension.
struct ReportDimensionFilterSpec {
    std::string dimension_id;
    std::optional<std::string> dimension_value_id;
    bool unassigned = false;
};

// The sixteen columns of a FinalizedLine over journal_entries e, journal_lines l and
// accounts a, in the order read_finalized_line reads them.
#define FINALIZED_LINE_COLUMNS                                                                              \
    "e.id, e.source_type, e.posting_date, e.document_number, e.description, l.line_no, l.account_id, " \
    "l.description, l.source_currency, l.debit_functional, l.credit_functional, l.dimension_json, "     \
    "a.code, a.name, a.type, a.report_category"

// One row of FINALIZED_LINE_COLUMNS; the amounts are parsed here ("invalid decimal").
FinalizedLine read_finalized_line(const db::Statement& row);

// Lines of the book's "posted" and "reversed" entries in ledger order (posting_date,
// document_number with none first, line_no), kept when inside every given bound (text
// comparison, inclusive) and matching every filter. 500 "database error: ..."; a stored
// amount that is no decimal is 400 "invalid decimal" at "debit_functional" /
// "credit_functional", for any row of the book.
std::vector<FinalizedLine> finalized_lines_with_filters(db::Connection& conn, std::string_view book_id,
                                                        const std::optional<std::string>& as_of,
                                                        const std::optional<std::string>& date_from,
                                                        const std::optional<std::string>& date_to,
                                                        const std::vector<ReportDimensionFilterSpec>& filters);

// The same lines summed per account: debit_functional minus credit_functional, exact.
AccountBalanceMap balance_by_account_with_filters(db::Connection& conn, std::string_view book_id,
                                                  const std::optional<std::string>& as_of,
                                                  const std::optional<std::string>& date_from,
                                                  const std::optional<std::string>& date_to,
                                                  const std::vector<ReportDimensionFilterSpec>& filters);

// Whether a line's stored dimension links satisfy every filter. Never fails.
bool matches_dimension_filters(const std::optional<std::string>& dimension_json,
                               const std::vector<ReportDimensionFilterSpec>& filters);

// matches_dimension_filters over many lines, each distinct text read once: the lines of a
// book repeat a few texts. Bounded, so a book of distinct texts holds no more.
class DimensionFilterMatcher {
public:
    explicit DimensionFilterMatcher(const std::vector<ReportDimensionFilterSpec>& filters) : filters_(filters) {}
    bool matches(std::optional<std::string_view> dimension_json);

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    static constexpr std::size_t kMaxTexts = 4096;
    const std::vector<ReportDimensionFilterSpec>& filters_;
    std::unordered_map<std::string, bool, TextHash, std::equal_to<>> texts_;
    std::optional<bool> without_text_;
};

}  // namespace corvane
