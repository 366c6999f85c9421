#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/request_frame/write_frame.h"

// The corrections of a posted document, each one skeleton over the kind's descriptor;
// all run in the write frame's transaction, first the book, then the caller's scope, and
// answer 200 with the document after the change and an audit row on the document.
//
//   void     reverses the entry (approval "entry.reverse"), undoes the stock movements,
//            nothing left due; only while nothing has been settled or credited;
//   reopen   posts a copy of a void document's former entry on a new date, copies its
//            stock movements, stores its lines again, the full gross due;
//   replace  reverses the entry on a correction date and posts the replacement with the
//            same layout as creation; what was settled or credited stays settled, and
//            matched statement lines follow the new entry;
//   replace_tax_code  re-tags the posted lines from one tax code to another, keeping
//            every posted amount.

namespace corvane {

WriteResult void_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                 std::string_view document_id, const nlohmann::json& payload);
WriteResult reopen_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                   std::string_view document_id, const nlohmann::json& payload);
WriteResult replace_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                    std::string_view document_id, const nlohmann::json& payload);
WriteResult replace_posted_document_tax_code(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                             std::string_view document_id, const nlohmann::json& payload);

}  // namespace corvane
