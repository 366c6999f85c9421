// The document kinds whose credit notes the journal can reverse, each with the cash side
// whose deposits or advances hold what a note credits beyond the document's due; a new kind
// adds its line.
#include "routes/native_v1/posted_documents/document_credit_notes.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_service.h"
#include "routes/native_v1/cash_application/party_deposit.h"
#include "routes/native_v1/customer_receipts/receipt_cash_side.h"
#include "routes/native_v1/sales_invoices/invoice_service.h"
#include "routes/native_v1/vendor_payments/payables_application.h"

namespace corvane {

namespace {

struct CreditedKind {
    const PostedDocumentKind& (*kind)();
    const CashApplicationSide& (*excess_side)();
};

constexpr CreditedKind kCreditedKinds[] = {
    {&invoice_document_kind, &receipt_cash_side},
    {&bill_document_kind, &payables_application_side},
};

}  // namespace

const PostedDocumentKind* credit_note_document_kind(std::string_view kind_word) {
    for (const CreditedKind& credited : kCreditedKinds)
        if (credited.kind().word == kind_word) return &credited.kind();
    return nullptr;
}

std::vector<const PostedDocumentKind*> credited_document_kinds() {
    std::vector<const PostedDocumentKind*> kinds;
    for (const CreditedKind& credited : kCreditedKinds) kinds.push_back(&credited.kind());
    return kinds;
}

void ensure_credit_note_excess_held(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                                    std::string_view note_entry_id) {
    for (const CreditedKind& credited : kCreditedKinds)
        if (&credited.kind() == &kind)
            ensure_credit_note_excess_withdrawable(conn, credited.excess_side(), book_id, note_entry_id);
}

}  // namespace corvane
