#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "state/derived_tables.h"
#include "state/derived_table_check.h"
#include "state/kept_text_digest.h"

// The kept search text of each journal entry (journal_entry_search_texts): the text the
// list layer searches, written by the journal's writers after they store an entry, with
// its digest. Triggers on journal_entries, journal_lines and document_links delete an
// entry's text whenever the entry, one of its lines or one of its links changes, by
// whatever path, a REPLACE included; an entry without a kept text, or whose text does not
// match its digest, is searched by reading it in full. So a kept text is never out of date.

namespace corvane {

// Creates the table (empty) and its triggers when any of them is missing or differs from
// its definition; otherwise does nothing. Runs at every start. Failures are StartupErrors.
void ensure_entry_search_texts(db::Connection& conn);
// The objects and the script that drops and rebuilds them.
const DerivedTables& entry_search_text_tables();

inline std::int64_t entry_search_text_digest(std::string_view entry_id, std::string_view book_id,
                                             std::string_view text) {
    return kept_text_digest({entry_id, book_id, text});
}

// The texts ({entry_id}) whose digest does not match, or whose entry is gone or in
// another book.
std::vector<DerivedKey> entry_search_text_disagreements(db::Connection& conn);

// Forgets those texts; the list keeps them again as it searches.
DerivedRebuild prepare_entry_search_text_forgetting(db::Connection& conn, std::span<const DerivedKey> entries);

}  // namespace corvane
