#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/runtime_folders.h"

// The :add-attachments and :remove-attachments actions of the posted documents (invoices,
// bills, receipts, payments, sales receipts, expenses, customer and vendor refunds). A
// document keeps its evidence on its journal entry, so the flow is the same for every
// kind; a kind plugs in its descriptor.

namespace corvane {

struct DocumentAttachmentKind {
    std::string_view word;         // "invoice": in the refusal of a document without entry
    std::string_view entity_type;  // "invoice": on the document's audit row
    // The document's JSON as its get route answers it, attachment_ids included; the
    // kind's own not-found error when the book has no such document.
    nlohmann::json (*read)(db::Connection& conn, std::string_view book_id, std::string_view document_id);
};

enum class AttachmentChange { add, remove };

// The action's work inside the write frame: the book, the caller's "draft_write", the
// payload, the document before; 409 "SUBLEDGER_NOT_POSTED" "{word} must be posted before
// attachments can be added|removed" without a journal_entry_id text; the link change on
// that entry; the document after, with an audit row on the document only when its JSON
// changed. Answers 200 with the document after.
WriteResult document_attachment_action(Tx& tx, const DocumentAttachmentKind& kind, AttachmentChange change,
                                       std::string_view book_id, std::string_view document_id,
                                       const nlohmann::json& payload, const HeldFolder& evidence_dir);

}  // namespace corvane
