#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"

// What a bill posts. Goods that came in earlier through purchase receipts are already in
// stock against the receipts' clearing account, so a bill naming those receipts debits the
// clearing account for the lines that repeat the receipt lines and moves no stock for
// them; its other lines post and receive goods as usual.

namespace corvane {

// The entry lines, the stock plan and the accepted purchase receipt ids.
using BillPostingPlan = DocumentPostingPlan;

// Read-only. With receipt ids, each receipt must be free (or already this bill's, when
// current_bill_id is given), of the bill's vendor and currency, dated on or before the
// bill's issue and posting dates, posted at the bill's rate, and share one clearing
// account; every receipt line must be repeated by one inventory bill line (earliest
// first) of the same item, account, quantity and amount.
BillPostingPlan build_bill_posting_plan(db::Connection& conn, std::string_view book_id, std::string_view vendor_id,
                                        std::string_view currency, const Decimal& exchange_rate,
                                        std::string_view issue_date, std::string_view posting_date,
                                        const std::vector<DocumentInputLine>& lines, std::string_view bill_number,
                                        std::string_view ap_account_id,
                                        const std::vector<std::string>& purchase_receipt_ids,
                                        const std::optional<std::string>& current_bill_id);

// The bill kind's cover hook: the receipt checks and line matching of the plan.
DocumentLineCover cover_bill_lines_with_purchase_receipts(db::Connection& conn, const DocumentCoverRequest& request);

// "item|account|quantity (4 places)|amount (the line's places)"; a line without an inventory item
// or without a quantity is refused at field_path.
std::string purchase_receipt_line_match_key(const DocumentInputLine& line, std::string_view field_path);

// The default business account of bill-like documents: the reference (id, code or name),
// else "5000" "Operating Expense" (created when missing); it must be an active expense or
// asset account, no statement or tax account. Errors at `field`.
std::string resolve_bill_document_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                          const std::optional<std::string>& reference, std::string_view field);

}  // namespace corvane
