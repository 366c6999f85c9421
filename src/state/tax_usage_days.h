#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "state/derived_tables.h"

// The tax usage of the posted and reversed entries per book, posting date and tax code
// (tax_usage_day_totals), kept so that the tax summary and the posting runs read a few rows
// per day instead of every tax-coded line since the book began. The figures come from the
// tax engine (each line's stored tax detail, or its rebuild from the code's rules), which
// SQL cannot work out, so the triggers only mark a day stale (tax_usage_stale_days) when
// anything its figures are read from changes, by whatever path: a tax-coded line, its
// entry, a tax code, an account. Lines only added to a day are queued instead
// (tax_usage_added_rows: a posted entry whose tax-coded lines came before its row, with an
// empty line_id, or one line): the day's figures are the kept ones plus theirs, so that a
// write to a day of many lines reads only its own. The service works the stale and the
// queued days out again before its writes commit, and a reader works out from the lines
// every day still marked or queued, so a stale kept figure is never read. Each row is one
// figure ("part") of one code and day, as the decimal text the reader adds up.

namespace corvane {

inline constexpr std::string_view kTaxUsageDayTotals = "tax_usage_day_totals";

// Creates the tables and triggers when any is missing or differs, with every day that has
// tax-coded lines marked stale (the check after the start works them out); otherwise does
// nothing. Runs at every start. Throws StartupError.
void ensure_tax_usage_days(db::Connection& conn);
// The objects and the script that drops them and makes them afresh, every day marked stale.
const DerivedTables& tax_usage_day_tables();

}  // namespace corvane
