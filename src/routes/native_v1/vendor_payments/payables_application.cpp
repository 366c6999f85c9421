/*
 * Describes vendor payments and bills to the shared cash-application code as two constant tables
 * of words, column names, account types and function pointers. One table drives applying and
 * unapplying, the other the workspace that lists payments beside bills, and the second refers back
 * to the first through payables_application_side. The logic here is limited to filling in extra
 * bill fields; the rest is data handed out by reference.
 */
#include "routes/native_v1/vendor_payments/payables_application.h"

#include "routes/native_v1/bills_and_purchase_receipts/bill_records.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_service.h"
#include "routes/native_v1/vendor_payments/payment_service.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"
#include "routes/native_v1/vendor_payments/payment_records.h"

namespace corvane {

namespace payables_application {

// A payment of 100.00 starts as 100.00 of vendor advances. Applying 40.00 to a bill debits
// payables and credits advances by 40.00, leaving 60.00 to apply. Designated initializers must
// stay in the order the struct declares its fields.
const CashApplicationSide kPayablesSide{
    .cash_word = "payment",
    .cash_code = "PAYMENT",
    .counter_word = "bill",
    .counter_plural = "bills",
    .party_word = "vendor",
    .party_code = "VENDOR",
    .control_code = "AP",
    .control_word = "payables",
    .unapplied_word = "vendor advances",
    .party_key = "vendor_id",
    .cash_number_key = "payment_number",
    .counter_number_key = "bill_number",
    .counter_key = "bill_id",
    .control_key = "ap_account_id",
    .cash_table = "payments",
    .ledger_table = "payment_applications",
    .ledger_owner = "payment_id",
    .counter_table = "bills",
    .refund_table = "vendor_refunds",
    .unapplied_account = kVendorAdvancesAccount,
    .control_account = kAccountsPayableAccount,
    // Advances are an asset: an application credits them and debits payables.
    .unapplied_debited_on_apply = false,
    .apply_total_line_first = false,
    .apply_policy_on_posting_date = false,
    .apply_status_fallback = "open",
    .read_cash = &get_payment,
    .read_counter = &get_bill,
    .cash_control_account = &resolve_payment_ap_account_id_from_value,
    .cash_unapplied_account = &resolve_payment_unapplied_account_id_from_value,
    .counter_control_account = &resolve_bill_ap_account_id_from_value,
    .cash_kind = &payment_document_kind,
    .counter_kind = &bill_document_kind,
};

// Works on the whole list in place, adding to bills that have already been turned into JSON.
void complete_bills(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json>& bills) {
    attach_bill_control_account_fields(conn, book_id, bills);
    attach_document_tax_fields(conn, book_id, bills);
}

// The alias p has to match cash_alias in the workspace table, and b in the bill query
// counter_alias. Both strings must stay defined above that table, since objects in one source file
// are initialised from top to bottom.
const std::string kPaymentSelect =
    "SELECT " + std::string(kPaymentColumns) + " FROM payments p JOIN vendors v ON v.id = p.vendor_id";
const std::string kBillSelect =
    "SELECT " + std::string(kBillColumns) + " FROM bills b JOIN vendors v ON v.id = b.vendor_id";

// The table pairs each select with the function that turns its rows into JSON, so a change to a
// column list has to be matched in that function.
const ApplyWorkspaceSide kPayablesWorkspace{
    .cash_param = "payment_id",
    .counter_param = "bill_id",
    .party_param = "vendor_id",
    .cash_list_key = "payments",
    .counter_list_key = "bills",
    .allocatable_key = "selected_payment_allocatable",
    .balance_key = "open_bill_balance",
    .schedule_source_kind = "payment",
    .cash_date_key = "payment_date",
    .cash_select = kPaymentSelect,
    .cash_alias = "p",
    .cash_to_json = &payment_to_json,
    .counter_select = kBillSelect,
    .counter_alias = "b",
    .counter_to_json = &bill_to_json,
    .complete_counters = &complete_bills,
    // Only bills on the payment's own payables account, when the payment stores one.
    .control_match_key = "ap_account_id",
    .application_side = &payables_application_side,
};

}  // namespace payables_application

// Both references are to objects with static lifetime, so callers may keep them, or their address,
// without owning anything.
const CashApplicationSide& payables_application_side() { return payables_application::kPayablesSide; }
const ApplyWorkspaceSide& payables_workspace_side() { return payables_application::kPayablesWorkspace; }

}  // namespace corvane
