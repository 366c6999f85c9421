#include "routes/native_v1/refunds/refund_side.h"

#include "routes/native_v1/bills_and_purchase_receipts/bill_posting_plan.h"
#include "routes/native_v1/refunds/refund_records.h"
#include "routes/native_v1/refunds/refund_service.h"
#include "routes/native_v1/vendor_payments/payment_funding_account.h"

namespace corvane {

namespace refund_side {

constexpr std::string_view kRefundStatuses[] = {"posted", "cancelled"};

// Only a document refund has lines to store again when it is reopened.
bool keeps_lines(const nlohmann::json& refund) {
    return document_string(refund, "refund_mode") == std::string("document");
}

WriteResult replace_customer_refund(Tx& tx, const PostedDocumentKind&, std::string_view book_id,
                                    std::string_view refund_id, const nlohmann::json& payload) {
    return replace_refund(tx, customer_refund_side(), book_id, refund_id, payload);
}

WriteResult replace_vendor_refund(Tx& tx, const PostedDocumentKind&, std::string_view book_id,
                                  std::string_view refund_id, const nlohmann::json& payload) {
    return replace_refund(tx, vendor_refund_side(), book_id, refund_id, payload);
}

// Money goes out to the customer: business and tax debits, the returned goods' cost, the
// funding credit last.
const PostedDocumentKind kCustomerRefundKind{
    .word = "customer refund",
    .title = "Customer refund",
    .plural = "customer refunds",
    .code_prefix = "CUSTOMER_REFUND",
    .source_type = "customer_refund",
    .numbering = kCustomerRefundNumbering,
    .party_column = "customer_id",
    .control_column = "funding_account_id",
    .date_column = "refund_date",
    .party = PartyKind::customer,
    .direction = "sales",
    .line_accounts = &kSalesDocumentAccounts,
    .control_account = kOperatingCashAccount,
    .business_account = kRevenueAccount,
    .business_field = "revenue_account_id",
    .control_on_debit = false,
    .stock_out = DocumentStockDirection::sales_return,
    .stock_reason = "Customer refund {} inventory return",
    .statuses = kRefundStatuses,
    .default_status = "posted",
    .void_status = "cancelled",
    .reopen_status = "posted",
    .read = &get_customer_refund,
    .entity = "customer_refund",
    .source_ref_prefix = "customer-refund",
    .has_amount_due = false,
    .party_defaults = false,
    .paid_at_once = true,
    .control_line_last = true,
    .cancel_action = "cancel",
    .cancelled_word = "cancelled",
    .resolve_control_account = &resolve_payment_funding_account,
    .keeps_lines = &keeps_lines,
    .replace = &replace_customer_refund,
};

// Money comes back from the vendor: the funding debit first, business and claimable tax
// credits; goods leave stock at what the entry credits to inventory.
const PostedDocumentKind kVendorRefundKind{
    .word = "vendor refund",
    .title = "Vendor refund",
    .plural = "vendor refunds",
    .code_prefix = "VENDOR_REFUND",
    .source_type = "vendor_refund",
    .numbering = kVendorRefundNumbering,
    .party_column = "vendor_id",
    .control_column = "funding_account_id",
    .date_column = "refund_date",
    .party = PartyKind::vendor,
    .direction = "purchase",
    .line_accounts = &kPurchaseDocumentAccounts,
    .control_account = kOperatingCashAccount,
    .business_account = kOperatingExpenseAccount,
    .business_field = "expense_account_id",
    .control_on_debit = true,
    .stock_out = DocumentStockDirection::vendor_refund,
    .stock_reason = "Vendor refund {} inventory return",
    .statuses = kRefundStatuses,
    .default_status = "posted",
    .void_status = "cancelled",
    .reopen_status = "posted",
    .read = &get_vendor_refund,
    .entity = "vendor_refund",
    .source_ref_prefix = "vendor-refund",
    .has_amount_due = false,
    .party_defaults = false,
    .resolve_business_account = &resolve_bill_document_account,
    .paid_at_once = true,
    .cancel_action = "cancel",
    .cancelled_word = "cancelled",
    .resolve_control_account = &resolve_payment_funding_account,
    .keeps_lines = &keeps_lines,
    .replace = &replace_vendor_refund,
};

}  // namespace refund_side

const RefundSide& customer_refund_side() {
    static const RefundSide side{
        .document = &refund_side::kCustomerRefundKind,
        .collection = "customer-refunds",
        .target_param = "customer_refund_target",
        .party_table = "customers",
        .party_code_key = "customer_code",
        .party_name_key = "customer_name",
        .refund_account = kCustomerDepositsAccount,
        .list_spec = {"created_at",
                      "refund_date",
                      {"refund_date", "customer_refund_number", "customer_name", "refund_mode", "status",
                       "amount_total", "created_at", "updated_at"},
                      true},
    };
    return side;
}

const RefundSide& vendor_refund_side() {
    static const RefundSide side{
        .document = &refund_side::kVendorRefundKind,
        .collection = "vendor-refunds",
        .target_param = "vendor_refund_target",
        .party_table = "vendors",
        .party_code_key = "vendor_code",
        .party_name_key = "vendor_name",
        .refund_account = kVendorAdvancesAccount,
        .list_spec = {"created_at",
                      "refund_date",
                      {"refund_date", "vendor_refund_number", "vendor_name", "refund_mode", "status", "amount_total",
                       "created_at", "updated_at"},
                      true},
    };
    return side;
}

RefundMode refund_mode_of(std::string_view text) {
    return text == "document" ? RefundMode::document : RefundMode::balance;
}

std::string_view refund_mode_text(RefundMode mode) { return mode == RefundMode::document ? "document" : "balance"; }

}  // namespace corvane
