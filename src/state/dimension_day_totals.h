#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "state/cash_flow_totals.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"

// The posted and reversed lines per book, dimension link and posting date, kept by triggers
// within the writing statement: per (book, dimension_id, value_id, day) the lines' count,
// the net of their cash lines and of their revenue and expense lines in millionths, and the
// cash movements of each entry's lines of that link (dimension_day_totals, from the parts
// per entry and link in entry_dimension_parts), so that a report filtered or grouped by a
// dimension value reads a row per day instead of every line.
//
// Links are read from the stored text in SQL only where that is sure to give what the
// service's own link reader gives: ASCII JSON in its minified form without escapes, without
// repeated keys or numbers out of range, whose links are objects with a text dimension_id
// and dimension_value_id, one link per dimension. Any other text is counted under the empty
// dimension id (""), and a reader that meets such a line in its dates reads the lines.
// Lines without a text have no rows. Amounts as in the cash flow totals: a figure that is
// not an exact integer sends the reader to the lines.

namespace corvane {

// Whether SQL reads the links of the stored text `x` (an SQL expression) as the service's
// link reader does (see above); and its link array, once it is known to be valid JSON.
std::string sql_links_read_surely(std::string_view x);
std::string sql_link_array_of_valid(std::string_view x);
// Each distinct text that `texts` selects (one column, text) checked once, as rows (text,
// sure, links): whether SQL reads it surely, and only then `links_of_text`, an expression of
// the column `text` that may rely on the text being sure. The lines of a large entry repeat
// a few texts.
std::string sql_checked_link_texts(std::string_view texts, std::string_view links_of_text);

const DerivedTables& dimension_day_totals_tables();
const std::string& dimension_day_totals_check_sql();

// Creates the tables and triggers, filled from the journal, when any is missing. Runs at
// every start. Throws StartupError.
void ensure_dimension_day_totals(db::Connection& conn);

// The check after start, and its repair, which builds both tables afresh.
std::vector<DerivedKey> dimension_day_total_disagreements(db::Connection& conn);
std::vector<DerivedKey> dimension_day_total_disagreements_in(db::Connection& conn, const DayRange& range);
DerivedRebuild prepare_dimension_day_total_rebuild(db::Connection& conn, std::span<const DerivedKey> keys);
// Writes the kept rows of a book that has none yet from its lines, in the caller's transaction.
void fill_dimension_day_totals_of_new_book(db::Connection& conn, const std::string& book_id);

// The lines dated `date_from` through `date_to` with a link of the
// dimension (of the value, when given); nullopt when the kept rows cannot tell (not trusted
// since the start, a count lost to a REPLACE, or a line of the range whose text SQL does not
// read). Throws db::DbError.
std::optional<std::uint64_t> kept_dimension_line_count(db::Connection& conn, std::string_view book_id,
                                                       std::string_view dimension_id,
                                                       const std::optional<std::string>& value_id,
                                                       std::string_view date_from, std::string_view date_to);

// An SQL condition on the entry id `entry_id` that holds for every posted or reversed entry
// with a line linked to the dimension bound as parameter `dimension_parameter` (and, when the
// parameter `value_parameter` is not NULL, to that value) or with a line whose text SQL does
// not read surely; nullopt while the kept rows are not trusted. A reader may then skip the
// lines of every other entry.
std::optional<std::string> kept_dimension_entry_condition(db::Connection& conn, std::string_view entry_id,
                                                          int dimension_parameter, int value_parameter);

// What a cash-flow statement of one dimension value needs, in millionths and, for the
// movements, in units of the scale asked for.
struct DimensionValueFigures {
    __int128 opening_cash_micros = 0;  // cash lines up to the opening day
    __int128 closing_cash_micros = 0;  // cash lines up to the range's end
    __int128 income_micros = 0;        // revenue and expense lines of the range
    std::uint64_t line_count = 0;      // lines of the range
    std::string first_day;             // the range's first day with a line of the value
    CashFlowTotals totals;             // movements of the range
};

struct DimensionFigures {
    std::map<std::string, DimensionValueFigures> values;  // by value id, those with lines up to the end
    std::uint64_t linked_lines = 0;                        // lines of the range with a link of the dimension
    std::map<std::string, std::uint64_t> linked_lines_by_day;  // the same per day of the range
};

// The figures of every value of the dimension for the range `date_from` through `date_to`
// with its opening on `opening_as_of` (dates compared as texts), from the kept day totals
// `days` (dimension_day_totals, or another table of keyed cash-flow day totals whose
// unreadable lines have the dimension id ""), the movements at `scale`; nullopt when the
// kept rows cannot tell, as above, for any line up to `date_to`, or a day of the range was
// worked out at another scale. Throws db::DbError.
std::optional<DimensionFigures> kept_keyed_day_figures(db::Connection& conn, std::string_view days,
                                                       std::string_view book_id, std::string_view dimension_id,
                                                       std::string_view opening_as_of, std::string_view date_from,
                                                       std::string_view date_to, std::uint32_t scale);

}  // namespace corvane
