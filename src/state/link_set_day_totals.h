#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "state/cash_flow_totals.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "state/dimension_day_totals.h"

// The posted and reversed lines per book, link set and posting date, kept by triggers within
// the writing statement. A line's link set is the whole of its dimension links, as a JSON
// array of {"dimension_id", "dimension_value_id"} objects ordered by dimension id ("[]" for a
// line without links, a text included); whatever the dimension filters of a report are, a
// line passes them or not by its link set alone. Per (book, link set, day): the lines'
// count, the net of their cash lines and of their revenue and expense lines, and the cash
// movements of each entry's lines of that set (link_set_day_totals, from the parts per entry
// and set in entry_link_set_parts). So a cash-flow statement of any filters, or each group
// of a grouped one, reads a row per set and day.
//
// An entry's movement is its cash change shared out in proportion to the weights of its
// other lines, rounded per entry, so the movement of a part of an entry is no sum of the
// movements of smaller parts. The day totals are exact for every statement that takes each
// entry's lines whole or from one set; the parts of an entry whose lines fall under two sets
// or more and that moves cash are marked split, and a statement that takes two sets of such
// an entry works the entry out again from its parts.
//
// A line whose text SQL does not read surely (see dimension_day_totals.h), or whose account
// is missing or another book's, falls under the unreadable set: dimension id "" and value
// id "", and a reader that meets one up to its end date reads the lines. Readable sets have
// the dimension id "links". Amounts as in the cash flow totals: a figure that is not an
// exact integer sends the reader to the lines.

namespace corvane {

const DerivedTables& link_set_day_totals_tables();
const std::string& link_set_day_totals_check_sql();

// Creates the tables and triggers, filled from the journal, when any is missing. Runs at
// every start. Throws StartupError.
void ensure_link_set_day_totals(db::Connection& conn);

// The check after start, and its repair, which builds both tables afresh.
std::vector<DerivedKey> link_set_day_total_disagreements(db::Connection& conn);
std::vector<DerivedKey> link_set_day_total_disagreements_in(db::Connection& conn, const DayRange& range);
DerivedRebuild prepare_link_set_day_total_rebuild(db::Connection& conn, std::span<const DerivedKey> keys);
// Writes the kept rows of a book that has none yet from its lines, in the caller's transaction.
void fill_link_set_day_totals_of_new_book(db::Connection& conn, const std::string& book_id);

// The parts of one entry split between link sets, each with its set.
using SplitEntryParts = std::vector<std::pair<std::string, CashMovementParts>>;

struct LinkSetFigures {
    std::map<std::string, DimensionValueFigures> sets;  // by link set, those with lines up to the end
    std::vector<SplitEntryParts> split_entries;         // the split entries of the range
};

// The figures of every link set of the book for the range `date_from` through `date_to`
// with its opening on `opening_as_of` (ISO texts), the movements at `scale`, and, when asked
// for, the parts of the range's split entries; nullopt when the kept rows cannot tell (not
// trusted since the start, a figure that is not an exact integer, a day of the range worked
// out at another scale, or an unreadable line up to `date_to`). Throws db::DbError.
std::optional<LinkSetFigures> kept_link_set_figures(db::Connection& conn, std::string_view book_id,
                                                    std::string_view opening_as_of, std::string_view date_from,
                                                    std::string_view date_to, bool with_split_entries,
                                                    std::uint32_t scale);

}  // namespace corvane
