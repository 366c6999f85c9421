#pragma once

#include "db/sqlite.h"

// The number of journal entries of each book and status, kept in journal_entry_counts by
// triggers on journal_entries within the writing statement, so that the entry list's total
// needs no scan of a book's entries.

namespace corvane {

// Creates the table and its triggers when any of them is missing, filled from the entries
// as they stand, in one transaction. Not part of the versioned script: every start runs
// it, so a file already at the current version gets them too. Throws StartupError.
void ensure_journal_entry_counts(db::Connection& conn);

}  // namespace corvane
