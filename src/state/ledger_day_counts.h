#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "state/derived_tables.h"

// The number of posted and reversed lines per book and posting date, kept in
// ledger_day_line_counts by triggers within the writing statement, so that the general
// ledger's first page counts its range in a row per day instead of every line.

namespace corvane {

// The objects, the script that drops and rebuilds them from the journal, and the query that
// lists every kept day whose count differs from the journal's (none when in step).
const DerivedTables& ledger_day_counts_tables();
const std::string& ledger_day_counts_check_sql();

// Creates the table and its triggers, counted from the journal, when any is missing. Runs at
// every start. Throws StartupError.
void ensure_ledger_day_counts(db::Connection& conn);

// The posted and reversed lines of the book dated from `date_from` through `date_to` and not
// after `snapshot` (texts compared as such). Throws db::DbError.
std::uint64_t kept_ledger_line_count(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                     std::string_view date_to, std::string_view snapshot);

}  // namespace corvane
