#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "state/derived_tables.h"
#include "state/derived_table_check.h"

// The kept number of rows per book of the tables whose lists take their total from it:
// journal entries (per status as well), customers, vendors, attachments, expenses, sales
// receipts, customer receipts, invoices, bills, purchase receipts, vendor payments,
// refunds, statement lines and fixed asset events. One table, kept_row_counts, written by triggers within the writing statement,
// spares the first page of those lists a count over every row of a large book.

namespace corvane {

// Creates the table and its triggers, and counts every book afresh, when any of them is
// missing or differs from its definition (or a file still has the older per-kind count
// tables); otherwise does nothing.
// Runs at every start, so a file already at the current schema version gets them too.
// Failures are StartupErrors.
void ensure_list_row_counts(db::Connection& conn);
// The objects and the script that drops and rebuilds them.
const DerivedTables& kept_row_count_tables();

// The number of rows of `table` (one of those kept, other than "journal_entries") in the
// book whose creation time, normalised as the lists compare it, is not after `snapshot`;
// nullopt when the kept count cannot tell (not yet checked since the start, no count kept
// for the book, a row replaced since, or a row may have been created after the snapshot)
// and the rows must be counted. Throws db::DbError.
std::optional<std::uint64_t> kept_row_count_up_to(db::Connection& conn, std::string_view table,
                                                  std::string_view book_id, std::string_view snapshot);

// kept_row_count_up_to for one table and book, as a list asks it for its first page's total.
// The table and book must outlive it.
inline std::function<std::optional<std::uint64_t>(db::Connection&, const std::string&)> kept_row_count_of(
    std::string_view table, std::string_view book_id) {
    return [table, book_id](db::Connection& conn, const std::string& snapshot) {
        return kept_row_count_up_to(conn, table, book_id, snapshot);
    };
}

// The kept number of rows of `table` in the book, or in the whole file when `book_id` is
// none; of one status only when `status` is given (journal entries). Throws db::DbError.
std::int64_t kept_row_count(db::Connection& conn, std::string_view table, const std::optional<std::string>& book_id,
                            const std::optional<std::string>& status);

// kept_row_count of one book, or nullopt when it may be wrong (not yet checked since the
// start, or a row of the book's table was replaced since) and the rows must be counted.
std::optional<std::int64_t> trusted_kept_row_count(db::Connection& conn, std::string_view table,
                                                   std::string_view book_id, const std::optional<std::string>& status);

// The tables and books ({table_name, book_id}) whose kept counts differ from their rows.
std::vector<DerivedKey> kept_row_count_disagreements(db::Connection& conn);

// Counts those tables and books afresh; the writes that keep the counts.
DerivedRebuild prepare_kept_row_count_rebuild(db::Connection& conn, std::span<const DerivedKey> keys);
// Counts the rows of a book that has no counts yet.
void fill_kept_row_counts_of_new_book(db::Connection& conn, const std::string& book_id);

}  // namespace corvane
