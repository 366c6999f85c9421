#pragma once

// The shapes the customer (sales) side and the vendor (purchase) side of the books share:
// each is written once and filled with the words of one side.
#include <string>

#include "routes/discovery/schema_members.h"

namespace corvane::party_shapes {

struct PartySide {
    std::string party;                     // "customer": the counterparty's member prefix
    std::string party_shape;               // "Customer": the counterparty's record shape
    std::string control;                   // "ar": the control account's member prefix
    std::string control_word;              // "receivables"
    std::string line_account;              // "revenue": the account of document lines without their own
    std::string document;                  // "invoice": the document settled on account
    std::string document_statuses;         // its record's statuses
    std::string document_create_statuses;  // the statuses a create request may give
    bool document_links_purchase_receipts;
    std::string cash;                      // "receipt": the cash movement that settles documents
    std::string cash_account;              // its money account member
    std::string cash_account_request;      // that member's schema in a create request
    std::string cash_account_record;       // and in the record
    std::string unapplied_amount_request;  // the create request's unapplied amount
    std::string paid_at_once;              // "sale": the document paid at once, by its date key
    std::string paid_at_once_account;      // its money account member
    std::string paid_at_once_number;       // its number member
};

const PartySide& sales_side();
const PartySide& purchase_side();

std::string counterparty_payload(const PartySide& side, schema_members::Payload payload);
std::string counterparty(const PartySide& side);
std::string counterparty_merge_result(const PartySide& side);

std::string document_create_request(const PartySide& side);
std::string document_replace_request(const PartySide& side);
std::string document_credit_note_request(const PartySide& side);
// A record as its own routes answer it, or as the application workspace lists it: without
// what the workspace does not attach (attachments, lines, recognition schedules).
enum class View { record, workspace_row };
std::string document(const PartySide& side, View view = View::record);

std::string paid_at_once_create_request(const PartySide& side);
std::string paid_at_once_replace_request(const PartySide& side);
std::string paid_at_once_document(const PartySide& side);

std::string refund_create_request(const PartySide& side);
std::string refund_replace_request(const PartySide& side);
std::string refund(const PartySide& side);

std::string cash_create_request(const PartySide& side);
std::string cash_apply_request(const PartySide& side);
std::string cash_unapply_request();
std::string cash_replace_request(const PartySide& side);
std::string cash_movement(const PartySide& side, View view = View::record);
// The workspace of one side, its document and cash rows of the shapes named.
std::string apply_workspace(const PartySide& side, std::string_view document_row, std::string_view cash_row);

}  // namespace corvane::party_shapes
