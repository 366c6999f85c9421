#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "state/derived_tables.h"
#include "state/derived_table_check.h"

// The net of the posted and reversed journal lines per book, posting date and account, kept
// in account_day_balances by triggers within the writing statement, so that a balance as of
// a date reads a few rows per account and day instead of every line of the book.
//
// net_micros is the exact sum of debit_functional - credit_functional in millionths as an
// SQLite integer. A stored side that is not a decimal of at most six fractional digits makes
// it NULL, and a sum beyond 64 bits makes it a REAL; both stay so under later additions, so
// a reader that meets anything but an integer must read the lines instead. A line or entry
// replaced through a REPLACE makes the nets of its days NULL as well. line_count is the
// number of lines summed; a row at zero stands for no lines.
//
// positive_net_micros is the sum of the lines' nets that are above zero (what a line adds to
// an account's debit side, a credit never taking it back), exact under the same rule, except
// that a line whose own net is not an exact integer makes it NULL.

namespace corvane {

// Creates the table and its triggers, filled from the lines as they stand, when any of them
// is missing or differs from its definition, in one transaction; otherwise does nothing.
// Runs at every start, so a file already at the current schema version gets them too.
// Throws StartupError.
void ensure_account_day_balances(db::Connection& conn);
// The objects and the script that drops and rebuilds them.
const DerivedTables& account_day_balance_tables();

// An SQL expression giving the stored decimal text `side` in millionths as an integer, NULL
// unless it is digits with at most one inner point, six fractional and thirty integer
// digits; a REAL beyond 64 bits.
std::string sql_side_micros(std::string_view side);

// The statements a table kept from the posted and reversed lines runs on each change: the
// line NEW added, the line OLD taken away, the lines of the entry NEW added, those of the
// entry OLD taken away (each only where the entry counts).
struct FinalizedLineChanges {
    std::string add_new_line;
    std::string remove_old_line;
    std::string add_new_entry;
    std::string remove_old_entry;
};

// The six triggers "<prefix>_line_ai|ad|au" and "<prefix>_entry_ai|ad|au" running them on
// every change to lines and entries that moves a line in or out of the posted and reversed
// ones; an entry's `entry_column`, when given, counts as such a change too. A line's
// `line_column`, when given, counts too, and a line without it (NULL) is not kept at all
// unless `lines_without_column` says it is.
std::string finalized_line_triggers(std::string_view prefix, std::string_view entry_column,
                                    const FinalizedLineChanges& changes, std::string_view line_column = "",
                                    bool lines_without_column = false);

// The books and days ({book_id, posting_date}) whose kept rows differ from their lines.
std::vector<DerivedKey> account_day_balance_disagreements(db::Connection& conn);
std::vector<DerivedKey> account_day_balance_disagreements_in(db::Connection& conn, const DayRange& range);

// Sums those books and days afresh from their lines; the writes that keep the sums.
DerivedRebuild prepare_account_day_balance_rebuild(db::Connection& conn, std::span<const DerivedKey> days);
// Writes the day balances of a book that has none from its journal.
void fill_account_day_balances_of_new_book(db::Connection& conn, const std::string& book_id);

}  // namespace corvane
