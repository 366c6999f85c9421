#pragma once

#include "db/sqlite.h"

// The kept search text of each journal entry (journal_entry_search_texts): the text the
// list layer searches, written by the journal's writers after they store an entry. Triggers
// on journal_entries, journal_lines and document_links delete an entry's text whenever the
// entry, one of its lines or one of its links changes, by whatever path; an entry without
// a kept text is searched by reading it in full. So a kept text is never out of date.

namespace corvane {

// Creates the table (empty) and its triggers when any of them is missing; otherwise does
// nothing. Runs at every start. Failures are StartupErrors.
void ensure_entry_search_texts(db::Connection& conn);

}  // namespace corvane
