/*
 * Describes the bill to the shared posted-document code and creates bills through it. One constant
 * record holds the words, columns, statuses, default accounts and messages of a bill, together
 * with pointers to the functions that read it, find its accounts, match its receipts and keep the
 * receipt links. Shared code calls back through those pointers, so a change of their signatures or
 * of the record reaches every bill operation.
 */
#include "routes/native_v1/bills_and_purchase_receipts/bill_service.h"

#include "routes/native_v1/bills_and_purchase_receipts/bill_posting_plan.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_records.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_links.h"

namespace corvane {

namespace bill_service {

// A new bill can start only in one of these; void is not among them.
constexpr std::string_view kCreateStatuses[] = {"open", "overdue"};

constexpr std::string_view kBillInferredAccounts[] = {"ap_account_id"};

// Designated initializers must keep the order in which PostedDocumentKind declares its members.
// With control_on_debit false the payables stand on the credit side. The linked field, its column,
// cover_lines and sync_links belong together: the first two carry the receipt ids, the others
// check and record them.
const PostedDocumentKind kBillKind{
    .word = "bill",
    .title = "Bill",
    .plural = "bills",
    .code_prefix = "BILL",
    .control_code = "AP",
    .control_word = "payables",
    .source_type = "bill",
    .numbering = kBillNumbering,
    .party_column = "vendor_id",
    .control_column = "ap_account_id",
    .date_column = "issue_date",
    .due_column = "due_date",
    .party = PartyKind::vendor,
    .direction = "purchase",
    .line_accounts = &kPurchaseDocumentAccounts,
    .control_account = kAccountsPayableAccount,
    .business_account = kOperatingExpenseAccount,
    .business_field = "expense_account_id",
    .credit_excess_account = kVendorAdvancesAccount,
    .credit_excess_field = "unapplied_account_id",
    .control_on_debit = false,
    .stock_out = DocumentStockDirection::purchase,
    .stock_return = DocumentStockDirection::vendor_refund,
    .stock_reason = "Bill {} inventory receipt",
    .credit_stock_reason = "Bill credit note {} inventory return",
    .create_statuses = kCreateStatuses,
    .statuses = kBillStatuses,
    .default_status = "open",
    .void_status = "void",
    .reopen_status = "open",
    .credit_status = "open",
    .full_due_message = "amount_due must equal the full gross bill amount when creating a bill; settle reductions "
                        "through payments and applications",
    .void_blocked_message = "bill can only be voided before any settlement or credits are applied",
    .read = &get_bill,
    .read_by_number = &get_bill_by_number,
    .control_account_of = &resolve_bill_ap_account_id_from_value,
    .resolve_business_account = &resolve_bill_document_account,
    .linked_field = "purchase_receipt_ids",
    .linked_column = "purchase_receipt_ids_json",
    .cover_lines = &cover_bill_lines_with_purchase_receipts,
    .sync_links = &sync_purchase_receipt_links_for_bill,
    .keeps_search_text = true,
    .inferred_account_columns = kBillInferredAccounts,
};

}  // namespace bill_service

const PostedDocumentKind& bill_document_kind() { return bill_service::kBillKind; }

// Opens and commits nothing itself, so the caller must hold the transaction and the bill stands or
// falls with it.
nlohmann::json create_bill_in_tx(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                 const nlohmann::json& request, const CallerCheckStep& check_caller) {
    return create_posted_document_in_tx(conn, bill_document_kind(), book_id, headers, request, check_caller);
}

}  // namespace corvane
