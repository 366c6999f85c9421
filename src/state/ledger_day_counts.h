#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "state/derived_table_check.h"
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

// The check after start: the kept days that differ from the journal, and their repair, which
// counts the whole table afresh.
std::vector<DerivedKey> ledger_day_count_disagreements(db::Connection& conn);
std::vector<DerivedKey> ledger_day_count_disagreements_in(db::Connection& conn, const DayRange& range);
DerivedRebuild prepare_ledger_day_count_rebuild(db::Connection& conn, std::span<const DerivedKey> keys);
// Adds the day counts of a book that has none from its journal.
void fill_ledger_day_counts_of_new_book(db::Connection& conn, const std::string& book_id);

// The posted and reversed lines of the book dated from `date_from` through `date_to`;
// nullopt when the counts have not passed their check since the start or a day's count was
// lost to a REPLACE, and the lines must be counted. Throws db::DbError.
std::optional<std::uint64_t> kept_ledger_line_count(db::Connection& conn, std::string_view book_id,
                                                    std::string_view date_from, std::string_view date_to);

// The same per posting date of the range, for the days with lines.
std::optional<std::map<std::string, std::uint64_t>> kept_ledger_day_line_counts(db::Connection& conn,
                                                                               std::string_view book_id,
                                                                               std::string_view date_from,
                                                                               std::string_view date_to);

}  // namespace corvane
