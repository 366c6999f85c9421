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

// The kept search text of each expense and sales receipt (document_search_texts): the text
// the list layer searches in the completed document, written by the document's writers.
// Triggers delete a document's text whenever anything its completed form shows changes,
// by whatever path (a REPLACE included): its row, its party's row, its entry, the entry's
// lines, stored source lines and document links. A document without a kept text, or whose
// text does not match its digest, is searched by completing it, so a kept text is never
// out of date. The texts of one book and document table lie
// together, so a search reads them in one pass.

namespace corvane {

// Creates the table (empty) and its triggers when any of them is missing; otherwise does
// nothing. Runs at every start. Failures are StartupErrors.
void ensure_document_search_texts(db::Connection& conn);
// The objects and the script that drops and rebuilds them.
const DerivedTables& document_search_text_tables();

inline std::int64_t document_search_text_digest(std::string_view document_id, std::string_view book_id,
                                                std::string_view document_table,
                                                std::optional<std::string_view> party_id,
                                                std::optional<std::string_view> entry_id, std::string_view text) {
    return kept_text_digest({document_id, book_id, document_table, party_id, entry_id, text});
}

// The texts ({document_id}) whose digest does not match, or whose document is gone.
std::vector<DerivedKey> document_search_text_disagreements(db::Connection& conn);

// Forgets those texts; the lists keep them again as they search.
DerivedRebuild prepare_document_search_text_forgetting(db::Connection& conn,
                                                       std::span<const DerivedKey> documents);

}  // namespace corvane
