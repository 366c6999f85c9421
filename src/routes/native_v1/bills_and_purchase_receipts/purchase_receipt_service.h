#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/posted_documents/document_creation.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// Purchase receipts take goods into stock before the vendor's bill: one posted entry that
// credits the receipt accrual account (default "2205") and debits each item's inventory
// account, the stock received at the line amounts, no tax. They are a posted-document kind
// without an amount due: created, voided and reopened by the shared flows; a bill that
// clears a receipt links it, and a linked receipt cannot be voided.

namespace corvane {

const PostedDocumentKind& purchase_receipt_document_kind();

// Every line names an inventory item and carries no tax; 400 at the first line that does
// not.
void validate_purchase_receipt_document_lines(const std::vector<DocumentInputLine>& lines);

}  // namespace corvane
