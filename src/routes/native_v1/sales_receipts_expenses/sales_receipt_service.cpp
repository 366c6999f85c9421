#include "routes/native_v1/sales_receipts_expenses/sales_receipt_service.h"

#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/sales_receipts_expenses/sales_receipt_records.h"

namespace corvane {

namespace sales_receipt_service {

constexpr std::string_view kSalesReceiptStatuses[] = {"posted", "cancelled"};

// The receiving account refuses at "account_id" whatever the request called it, and a
// reference that names nothing falls back to the default cash account.
std::string resolve_receiving_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                      const std::optional<std::string>& reference, std::string_view) {
    return resolve_cash_account(conn, book_id, headers, reference);
}

const PostedDocumentKind kSalesReceiptKind{
    .word = "sales receipt",
    .title = "Sales receipt",
    .plural = "sales receipts",
    .code_prefix = "SALES_RECEIPT",
    .source_type = "sales_receipt",
    .numbering = kSalesReceiptNumbering,
    .party_column = "customer_id",
    .control_column = "cash_account_id",
    .date_column = "sale_date",
    .party = PartyKind::customer,
    .direction = "sales",
    .line_accounts = &kSalesDocumentAccounts,
    .control_account = kOperatingCashAccount,
    .business_account = kRevenueAccount,
    .business_field = "revenue_account_id",
    .control_on_debit = true,
    .stock_out = DocumentStockDirection::sale,
    .stock_return = DocumentStockDirection::sales_return,
    .stock_reason = "Sales receipt {} inventory issue",
    .statuses = kSalesReceiptStatuses,
    .default_status = "posted",
    .void_status = "cancelled",
    .reopen_status = "posted",
    .read = &get_sales_receipt,
    .entity = "sales_receipt",
    .source_ref_prefix = "sales-receipt",
    .has_amount_due = false,
    .paid_at_once = true,
    .cancel_action = "cancel",
    .cancelled_word = "cancelled",
    .resolve_control_account = &resolve_receiving_account,
    .keeps_search_text = true,
};

}  // namespace sales_receipt_service

const PostedDocumentKind& sales_receipt_document_kind() { return sales_receipt_service::kSalesReceiptKind; }


}  // namespace corvane
