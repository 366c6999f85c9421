// The document kinds whose credit notes the journal can reverse; a new kind adds its line.
#include "routes/native_v1/posted_documents/document_credit_notes.h"
#include "routes/native_v1/sales_invoices/invoice_service.h"

namespace corvane {

const PostedDocumentKind* credit_note_document_kind(std::string_view kind_word) {
    for (const PostedDocumentKind* kind : {&invoice_document_kind()})
        if (kind->word == kind_word) return kind;
    return nullptr;
}

}  // namespace corvane
