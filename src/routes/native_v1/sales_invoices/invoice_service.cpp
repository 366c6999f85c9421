/*
 * Describes the invoice to the shared posted-document flows as one constant descriptor: its
 * wording, columns, accounts, statuses and the functions that read an invoice back. The routes,
 * the control account lookup and create_invoice_in_tx all take that same object from
 * invoice_document_kind, so a changed field reaches all of them.
 */
#include "routes/native_v1/sales_invoices/invoice_service.h"

#include "routes/native_v1/sales_invoices/invoice_records.h"

namespace corvane {

namespace invoice_service {

// The default_status below, "issued", is one of these; the void_status is not.
constexpr std::string_view kCreateStatuses[] = {"issued", "open", "overdue"};

std::optional<std::string> invoice_control_account(db::Connection& conn, std::string_view book_id,
                                                   const nlohmann::json& invoice) {
    return resolve_invoice_ar_account_id_from_value(conn, book_id, invoice);
}

// ar_account_id can be answered even when the stored column is blank, since the lookup then falls
// back to the account the entry debits.
constexpr std::string_view kInvoiceInferredAccounts[] = {"ar_account_id"};

// Designated initializers must follow the order in which PostedDocumentKind declares its members,
// so a new field goes in at its declared place. The control account sits on the debit side: an
// invoice of 100 without tax debits receivables 100 and credits revenue 100.
const PostedDocumentKind kInvoiceKind{
    .word = "invoice",
    .title = "Invoice",
    .plural = "invoices",
    .code_prefix = "INVOICE",
    .control_code = "AR",
    .control_word = "receivables",
    .source_type = "invoice",
    .numbering = kInvoiceNumbering,
    .party_column = "customer_id",
    .control_column = "ar_account_id",
    .date_column = "issue_date",
    .due_column = "due_date",
    .party = PartyKind::customer,
    .direction = "sales",
    .line_accounts = &kSalesDocumentAccounts,
    .control_account = kAccountsReceivableAccount,
    .business_account = kRevenueAccount,
    .business_field = "revenue_account_id",
    .credit_excess_account = kCustomerDepositsAccount,
    .credit_excess_field = "unapplied_account_id",
    .control_on_debit = true,
    .stock_out = DocumentStockDirection::sale,
    .stock_return = DocumentStockDirection::sales_return,
    .stock_reason = "Invoice {} inventory issue",
    .credit_stock_reason = "Invoice credit note {} inventory return",
    .create_statuses = kCreateStatuses,
    .statuses = kInvoiceStatuses,
    .default_status = "issued",
    .void_status = "void",
    .reopen_status = "open",
    .credit_status = "open",
    .full_due_message = "amount_due must equal the full gross invoice amount when creating an invoice; settle "
                        "reductions through receipts and applications",
    .void_blocked_message = "invoice can only be voided before any collections or credits are applied",
    .read = &get_invoice,
    .read_by_number = &get_invoice_by_number,
    .control_account_of = &invoice_control_account,
    .read_apart_from_lines = &get_invoice_apart_from_lines,
    .keeps_search_text = true,
    .inferred_account_columns = kInvoiceInferredAccounts,
};

}  // namespace invoice_service

const PostedDocumentKind& invoice_document_kind() { return invoice_service::kInvoiceKind; }

// Opens and commits nothing itself: when this throws, the caller's transaction has to be rolled
// back by the caller. check_caller is handed on, not run here.
nlohmann::json create_invoice_in_tx(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                    const nlohmann::json& request, const CallerCheckStep& check_caller) {
    return create_posted_document_in_tx(conn, invoice_document_kind(), book_id, headers, request, check_caller);
}

}  // namespace corvane
