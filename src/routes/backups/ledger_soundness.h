#pragma once

// What a book must be before a restore or an import may put it in place of, or beside, the
// live books: a journal the ledger's own writers could have left, and, for a backup, a file
// whose pages read, whose book tables are tables, and whose rows refer only to rows it holds.
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace corvane {

// The first fault found in a journal: the table and id of the row, and what is wrong.
struct LedgerFault {
    std::string table;
    std::string id;
    std::string problem;

    // "journal_entries row <id> <problem>".
    std::string text() const { return table + " row " + id + " " + problem; }
};

// The first row of the journal held in `schema` (of the book `book_id` only, when given)
// that the ledger refuses: an entry date that is no calendar date, an amount that is not a
// plain decimal text within the ledger's range (six places), a posted or reversed entry with
// fewer than two lines, or one whose debits and credits differ in a source currency or in
// the functional amounts. Drafts may be unbalanced.
std::optional<LedgerFault> first_journal_fault(db::Connection& conn, std::string_view schema,
                                               const std::optional<std::string>& book_id);

// The first reason the backup attached to `conn` as `schema` cannot be restored, judged
// against the live tables of `restored_tables` in the main schema of `conn`: damaged pages,
// a book table that is a view (or anything but a table), a table that lacks a column the
// live table requires, a row that a live table's NOT NULL or CHECK rules refuse, a value the
// API would not have written in a ruled column (book_row_rules.h), a reference to a row it
// does not hold (between restored tables), or a journal fault. Nothing when it is sound.
std::optional<std::string> backup_soundness_problem(db::Connection& conn, std::string_view schema);

}  // namespace corvane
