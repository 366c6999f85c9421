#pragma once

#include "db/sqlite.h"

// The kept search text of each expense and sales receipt (document_search_texts): the text
// the list layer searches in the completed document, written by the document's writers.
// Triggers delete a document's text whenever anything its completed form shows changes,
// by whatever path: its row, its party's row, its entry, the entry's lines, stored source
// lines and document links. A document without a kept text is searched by completing it,
// so a kept text is never out of date. The texts of one book and document table lie
// together, so a search reads them in one pass.

namespace corvane {

// Creates the table (empty) and its triggers when any of them is missing; otherwise does
// nothing. Runs at every start. Failures are StartupErrors.
void ensure_document_search_texts(db::Connection& conn);

}  // namespace corvane
