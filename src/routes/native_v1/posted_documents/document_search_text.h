#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// The kept search texts of posted documents (see state/document_search_texts.h): written
// here after a document's writer has made its last change to it, read by the list's search.

namespace corvane {

// Keeps the list layer's search text of `document`, the kind's document as its get route
// answers it after the caller's last change to it; nothing for a kind that keeps none.
// A document whose completed form reads more than the sources the texts' triggers watch
// (lines rebuilt from the journal, tax rebuilt from a tax code, an entry of another
// source) keeps none and is completed whenever a search reaches it. Database failures
// are the internal "database error: ...". With `lines`, `document` was read apart from
// its lines (read_apart_from_lines) and these are its lines. `tax_details_stored`, when
// known, says of the entry's stored lines, just written and all of them the document's,
// whether each with a tax code holds a stored detail: they are not read again to tell.
void keep_document_search_text(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                               const nlohmann::json& document,
                               const std::vector<DocumentInputLine>* lines = nullptr,
                               std::optional<bool> tax_details_stored = std::nullopt);
// The same, running `meanwhile` on this thread after the checks that read the database and
// before the text is stored: a large document's text (from its `lines`) is worked out on a
// thread of its own meanwhile. `meanwhile` must not change the document, its lines or
// what the checks read. Once the text is worked out the lines are let go (emptied), so that
// a large document's text is stored without them beside it.
void keep_document_search_text(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                               const nlohmann::json& document, std::vector<DocumentInputLine>* lines,
                               std::optional<bool> tax_details_stored, const std::function<void()>& meanwhile);

// Keeps the texts of the book's documents of the kind that have none, each read as its get
// route answers it: the texts rebuilt from the documents themselves, as after a start that
// found the texts' table anew or a change that forgot them. Returns how many documents had
// none. Database failures are the internal "database error: ...".
std::size_t keep_missing_document_search_texts(db::Connection& conn, const PostedDocumentKind& kind,
                                               std::string_view book_id);

// The same for the answer of an action on `document_id`, when the answer is that document
// (an action may answer with another record, or name the document otherwise).
void keep_answered_document_search_text(db::Connection& conn, const PostedDocumentKind& kind,
                                        std::string_view book_id, std::string_view document_id,
                                        const nlohmann::json& answer);

}  // namespace corvane
