/*
 * Builds, as a compile-time constant, the descriptor that the shared posted-document flows use to
 * handle sales receipts, and hands it out by reference. It takes the paid-at-once customer kind as
 * its base and overrides the wording, numbering, column names, stock directions and function
 * hooks.
 */
#include "routes/native_v1/sales_receipts_expenses/sales_receipt_service.h"

#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/sales_receipts_expenses/sales_receipt_records.h"

namespace corvane {

namespace sales_receipt_service {

// The receiving account refuses at "account_id" whatever the request called it, and a
// reference that names nothing falls back to the default cash account.
std::string resolve_receiving_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                      const std::optional<std::string>& reference, std::string_view) {
    return resolve_cash_account(conn, book_id, headers, reference);
}

constexpr PostedDocumentKind sales_receipt_kind() {
    // A member not assigned below keeps the value the paid-at-once base gives it, so a change to
    // that base reaches sales receipts too.
    PostedDocumentKind kind = paid_at_once_document_kind(PartyKind::customer);
    kind.word = "sales receipt";
    kind.title = "Sales receipt";
    kind.plural = "sales receipts";
    kind.code_prefix = "SALES_RECEIPT";
    kind.source_type = "sales_receipt";
    kind.numbering = kSalesReceiptNumbering;
    kind.control_column = "cash_account_id";
    kind.date_column = "sale_date";
    kind.control_on_debit = true;
    kind.stock_out = DocumentStockDirection::sale;
    kind.stock_return = DocumentStockDirection::sales_return;
    kind.stock_reason = "Sales receipt {} inventory issue";
    kind.read = &get_sales_receipt;
    kind.entity = "sales_receipt";
    kind.source_ref_prefix = "sales-receipt";
    kind.resolve_control_account = &resolve_receiving_account;
    kind.keeps_search_text = true;
    return kind;
}

constexpr PostedDocumentKind kSalesReceiptKind = sales_receipt_kind();

}  // namespace sales_receipt_service

// The constant has static storage, so the reference stays valid for the whole run and no caller
// receives a copy of its own.
const PostedDocumentKind& sales_receipt_document_kind() { return sales_receipt_service::kSalesReceiptKind; }


}  // namespace corvane
