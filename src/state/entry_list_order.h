#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.h"

// The entry list's orders and filters as SQL can give them.
//
// Document numbers (and entry numbers, which posting sets to the document number): the
// list compares two numbers as decimals when both read as one, else as texts trimmed of
// white space and lower-cased in A to Z, byte by byte, and breaks ties by id. SQL walks an
// index in the order of the column's order key, then id: the same order for every number
// that is NULL, blank, or starts and ends with a printed ASCII character (so that trimming
// spaces trims all the list trims) and holds a character no decimal can hold. Entries
// whose number is none of these match the column's unsure condition, which an index of its
// own finds at once; a book holding any is sorted the list's own way.
//
// Posting dates: a date of the shape YYYY-MM-DD (as the entry writer stores it) is its own
// trimmed, lower-cased text, never reads as a decimal, and compares byte by byte as SQL
// compares it; a book holding a posting date of any other shape is sorted and filtered on
// it the list's own way.

namespace corvane {

// A text column of journal_entries the list may sort by in SQL.
struct EntryTextOrder {
    std::string key;           // "trim(column) COLLATE NOCASE", as the order index holds it
    std::string unsure;        // the condition of the numbers SQL may order otherwise
    std::string index;         // the order index over (book_id, key, id)
    std::string unsure_index;  // the partial index of the unsure numbers
};

const EntryTextOrder& entry_document_number_order();
const EntryTextOrder& entry_number_order();

// The condition of a posting date SQL may compare otherwise than the list, and its index.
inline constexpr std::string_view kEntryPostingDateUnsure =
    "NOT (posting_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]')";
inline constexpr std::string_view kEntryPostingDateUnsureIndex = "idx_journal_entries_unsure_posting_date";

// Whether the book holds an entry `condition` finds (one of the unsure conditions above),
// looked up in its partial index `index`. Throws db::DbError.
bool book_has_entry_in(db::Connection& conn, std::string_view book_id, std::string_view index,
                       std::string_view condition);

// Creates the order indexes when missing, so older files get them. Failures are
// StartupErrors.
void ensure_entry_list_order_indexes(db::Connection& conn);

}  // namespace corvane
