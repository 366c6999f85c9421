/*
 * Describes purchase receipts to the shared posted-document flows through one constant descriptor
 * of names, columns, accounts, statuses and function pointers. Through those pointers the flows
 * come back to this code to check lines, to find the accrual account and to refuse voiding a
 * billed receipt. The descriptor names columns and statuses as text, so a renamed column or status
 * has to be changed here as well.
 */
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_service.h"

#include <fmt/format.h>

#include "error/api_error.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_records.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

namespace purchase_receipt_service {

// "billed" is neither the default, the void nor the reopen status of the kind below; a receipt
// gets it when it is linked to a bill.
constexpr std::string_view kStatuses[] = {"received", "billed", "void"};

ApiError line_error(size_t index, std::string_view key, std::string_view code, std::string_view message) {
    return ApiError::validation(fmt::format("lines[{}].{}", index, key), std::string(code), std::string(message));
}

// The link is what matters, not the status text: a bill still holds the goods.
void refuse_void_while_billed(const nlohmann::json& receipt) {
    // An unlinked receipt carries linked_bill_id as JSON null, which counts as no text and lets
    // the void go on.
    if (document_string(receipt, "linked_bill_id"))
        throw ApiError::conflict("PURCHASE_RECEIPT_VOID_NOT_ALLOWED",
                                 "billed purchase receipts must be released from the linked bill before they can be "
                                 "voided");
}

// Adapts the shared lookup to the signature the descriptor wants. It reaches the kind through the
// accessor because the constant is defined further down and itself points to this function.
std::optional<std::string> accrual_account_of(db::Connection& conn, std::string_view book_id,
                                              const nlohmann::json& receipt) {
    return document_control_account_from_value(conn, book_id, purchase_receipt_document_kind(), receipt);
}

// The accrual account is the control side and is credited, as control_on_debit is false; the
// debits take their accounts from line_accounts. Receipts have no amount due, so the due column
// and the credit fields stay empty. Reopening returns a receipt to "received", the status it was
// created with.
const PostedDocumentKind kPurchaseReceiptKind{
    .word = "purchase receipt",
    .title = "Purchase receipt",
    .plural = "purchase receipts",
    .code_prefix = "PURCHASE_RECEIPT",
    .control_code = "ACCRUAL",
    .control_word = "accrual",
    .source_type = "purchase_receipt",
    .numbering = kPurchaseReceiptNumbering,
    .party_column = "vendor_id",
    .control_column = "accrual_account_id",
    .date_column = "receipt_date",
    .due_column = "",
    .party = PartyKind::vendor,
    .direction = "purchase",
    .line_accounts = &kPurchaseReceiptAccounts,
    .control_account = kInventoryClearingAccount,
    .business_account = {},
    .business_field = "",
    .credit_excess_account = {},
    .credit_excess_field = "",
    .control_on_debit = false,
    .stock_out = DocumentStockDirection::purchase,
    .stock_return = DocumentStockDirection::vendor_refund,
    .stock_reason = "Purchase receipt {} inventory receipt",
    .credit_stock_reason = "",
    .create_statuses = {},
    .statuses = kStatuses,
    .default_status = "received",
    .void_status = "void",
    .reopen_status = "received",
    .credit_status = "",
    .full_due_message = "",
    .void_blocked_message = "",
    .read = &get_purchase_receipt,
    .read_by_number = nullptr,
    .control_account_of = &accrual_account_of,
    .entity = "purchase_receipt",
    .source_ref_prefix = "purchase-receipt",
    .has_amount_due = false,
    .party_defaults = false,
    .rate_column = "exchange_rate",
    .check_lines = &validate_purchase_receipt_document_lines,
    .guard_void = &refuse_void_while_billed,
    .keeps_search_text = true,
};

}  // namespace purchase_receipt_service

// The reference is to a constant that lives as long as the program, so callers may keep it.
const PostedDocumentKind& purchase_receipt_document_kind() { return purchase_receipt_service::kPurchaseReceiptKind; }

// The descriptor hands this to the shared flows as check_lines, so the signature must stay as that
// field expects.
void validate_purchase_receipt_document_lines(const std::vector<DocumentInputLine>& lines) {
    using purchase_receipt_service::line_error;
    if (lines.empty())
        throw validation_failed("purchase receipts require at least one inventory line", "lines");
    // Lines are checked in request order. If the first is fine and the second names a
    // non-inventory item and also has a tax, the error is PURCHASE_RECEIPT_ITEM_INVALID at
    // lines[1].item_id, and the tax is not reported.
    for (size_t i = 0; i < lines.size(); ++i) {
        const DocumentInputLine& line = lines[i];
        // Comes first because the type check below dereferences the item.
        if (!line.item)
            throw line_error(i, "item_id", "PURCHASE_RECEIPT_ITEM_REQUIRED",
                             "purchase receipt lines must reference inventory items");
        if (line.item->item_type != "inventory")
            throw line_error(i, "item_id", "PURCHASE_RECEIPT_ITEM_INVALID",
                             "purchase receipt lines must reference inventory items");
        if (line.tax)
            throw line_error(i, "tax_code_id", "PURCHASE_RECEIPT_TAX_NOT_ALLOWED",
                             "purchase receipts record goods received before the supplier tax document arrives; add "
                             "tax on the linked bill instead");
    }
}

}  // namespace corvane
