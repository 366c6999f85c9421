#pragma once

#include <span>
#include <vector>

#include "db/sqlite.h"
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

namespace corvane {

// Creates the table and its triggers, filled from the lines as they stand, when any of them
// is missing or differs from its definition, in one transaction; otherwise does nothing.
// Runs at every start, so a file already at the current schema version gets them too.
// Throws StartupError.
void ensure_account_day_balances(db::Connection& conn);

// The books and days ({book_id, posting_date}) whose kept rows differ from their lines.
std::vector<DerivedKey> account_day_balance_disagreements(db::Connection& conn);

// Sums those books and days afresh from their lines; the writes that keep the sums.
DerivedRebuild prepare_account_day_balance_rebuild(db::Connection& conn, std::span<const DerivedKey> days);

}  // namespace corvane
