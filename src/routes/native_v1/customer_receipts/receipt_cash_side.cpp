/*
 * Builds the two descriptors that let the shared cash application code work on customer receipts
 * settling invoices. The first carries the wording, tables, JSON keys and reader functions for
 * applying cash; the second carries the queries and row converters of the workspace, and reaches
 * the first through application_side. Both are constants built at start-up, and the accessors at
 * the end hand out references to them.
 */
#include "routes/native_v1/customer_receipts/receipt_cash_side.h"

#include "routes/native_v1/customer_receipts/receipt_corrections.h"
#include "routes/native_v1/customer_receipts/receipt_records.h"
#include "routes/native_v1/sales_invoices/invoice_service.h"
#include "routes/native_v1/sales_invoices/invoice_records.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"

namespace corvane {

namespace receipt_cash_sides {

// Creation credits a receipt's unapplied amount to the unapplied account, so applying it later has
// to debit that account, hence unapplied_debited_on_apply.
const CashApplicationSide kReceivables{
    .cash_word = "receipt",
    .cash_code = "RECEIPT",
    .counter_word = "invoice",
    .counter_plural = "invoices",
    .party_word = "customer",
    .party_code = "CUSTOMER",
    .control_code = "AR",
    .control_word = "receivables",
    .unapplied_word = "customer deposits",
    .party_key = "customer_id",
    .cash_number_key = "receipt_number",
    .counter_number_key = "invoice_number",
    .counter_key = "invoice_id",
    .control_key = "ar_account_id",
    .cash_table = "receipts",
    .ledger_table = "receipt_applications",
    .ledger_owner = "receipt_id",
    .counter_table = "invoices",
    .refund_table = "customer_refunds",
    .unapplied_account = kCustomerDepositsAccount,
    .control_account = kAccountsReceivableAccount,
    .unapplied_debited_on_apply = true,
    .apply_total_line_first = true,
    .apply_policy_on_posting_date = true,
    .apply_status_fallback = "issued",
    .read_cash = &get_receipt,
    .read_counter = &get_invoice,
    .cash_control_account = &resolve_receipt_ar_account_id_from_value,
    .cash_unapplied_account = &resolve_receipt_unapplied_account_id_from_value,
    .counter_control_account = &resolve_invoice_ar_account_id_from_value,
    .cash_kind = &receipt_document_kind,
    .counter_kind = &invoice_document_kind,
};

// Works on the whole list in place, adding to the invoices what the plain row conversion leaves
// out.
void complete_invoices(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json>& invoices) {
    attach_invoice_control_account_fields(conn, book_id, invoices);
    attach_document_tax_fields(conn, book_id, invoices);
}

// Built above the workspace descriptor because namespace-scope objects in one source file are
// initialised in order of definition.
const std::string kReceiptSelect =
    "SELECT " + std::string(kReceiptColumns) + " FROM receipts r JOIN customers c ON c.id = r.customer_id";
const std::string kInvoiceSelect =
    "SELECT " + std::string(kInvoiceColumns) + " FROM invoices i JOIN customers c ON c.id = i.customer_id";

// cash_alias and counter_alias must stay the same as the table aliases r and i written in the two
// selects; renaming one alone would break SQL that is built on both.
const ApplyWorkspaceSide kReceivablesWorkspace{
    .cash_param = "receipt_id",
    .counter_param = "invoice_id",
    .party_param = "customer_id",
    .cash_list_key = "receipts",
    .counter_list_key = "invoices",
    .allocatable_key = "selected_receipt_allocatable",
    .balance_key = "open_invoice_balance",
    .schedule_source_kind = "receipt",
    .cash_date_key = "receipt_date",
    .cash_select = kReceiptSelect,
    .cash_alias = "r",
    .cash_to_json = &receipt_to_json,
    .counter_select = kInvoiceSelect,
    .counter_alias = "i",
    .counter_to_json = &invoice_to_json,
    .complete_counters = &complete_invoices,
    .control_match_key = "",
    .application_side = &receipt_cash_side,
};

}  // namespace receipt_cash_sides

const CashApplicationSide& receipt_cash_side() { return receipt_cash_sides::kReceivables; }
const ApplyWorkspaceSide& receipt_workspace_side() { return receipt_cash_sides::kReceivablesWorkspace; }

}  // namespace corvane
