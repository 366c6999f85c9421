#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/posted_documents/document_stock.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// How a refund becomes one journal entry, the same at creation and at replacement; the
// shared flows post it through the refund kinds' modes.
//   balance   customer: Dr refund account / Cr funding; vendor the mirror;
//   document  customer: business debits, output tax debits, the returned goods' cost
//             pairs (Dr inventory / Cr cost of goods), the funding credit last;
//             vendor: the funding debit first, business credits carrying the tax that
//             cannot be claimed, claimable tax credits; goods leave stock at what the
//             entry credits to inventory.

namespace corvane {

// The entry lines of a refund of `kind`; `layout.balance` set in balance mode.
DocumentEntryLines refund_entry_lines(const PostedDocumentKind& kind, const DocumentEntryLayout& layout,
                                               const std::vector<DocumentInputLine>& lines,
                                               const DocumentStockPlan& stock);

}  // namespace corvane
