#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"

// The entries that the transfer and bank deposit lists take as items in SQL (posted or
// reversed, of the kind's source type, their lines and accounts well formed), kept in
// journal_resource_list_entries by triggers on entries, lines and accounts within the
// writing statement, with the accounts of their lines; and their number per book and kind
// (journal_resource_list_counts) and per book, kind and account
// (journal_resource_list_account_counts), so that a list's first page reads its total
// instead of judging every entry of the book.
// The triggers only mark the entries a change may touch (journal_resource_list_stale_entries),
// so that the statements writing entries and lines stay cheap to compile; the service's
// writes judge the marked entries before they commit (keep_stale_journal_resource_entries),
// and while an entry is marked (a change by another client) the lists count instead.

namespace corvane {

// The objects and the script that drops them and builds them afresh from the journal.
const DerivedTables& journal_resource_list_count_tables();

// Creates the tables and their triggers, filled from the journal, when any is missing or
// differs from its definition. Runs at every start. Throws StartupError.
void ensure_journal_resource_list_counts(db::Connection& conn);

// The check after start: kept entries and counts that differ from the journal, and their
// repair, which builds both tables afresh.
std::vector<DerivedKey> journal_resource_list_count_disagreements(db::Connection& conn);
DerivedRebuild prepare_journal_resource_list_count_rebuild(db::Connection& conn, std::span<const DerivedKey> keys);

// Judges every listed entry of a book that has none kept yet (after a bulk write of a new
// book past the triggers), within the caller's transaction. Throws db::DbError.
void fill_journal_resource_list_counts_of_new_book(db::Connection& conn, const std::string& book_id);

// Judges the marked entries afresh into the kept tables, within the caller's write
// transaction; nothing when none is marked. Throws db::DbError.
void keep_stale_journal_resource_entries(db::Connection& conn);

// The number of the book's well-formed entries of `source_type` ("transfer",
// "bank_deposit"), with an account only those holding a line on it, whose creation time,
// as the lists compare it, is not after `snapshot`; nullopt when the count cannot tell
// (not checked since the start, an entry still marked, or an entry may be newer than the
// snapshot) and the entries must be counted. Throws db::DbError.
std::optional<std::uint64_t> kept_journal_resource_count(db::Connection& conn, std::string_view source_type,
                                                         std::string_view book_id,
                                                         const std::optional<std::string>& account_id,
                                                         std::string_view snapshot);

}  // namespace corvane
