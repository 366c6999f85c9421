#include "routes/native_v1/refunds/refund_side.h"

#include "routes/native_v1/bills_and_purchase_receipts/bill_posting_plan.h"
#include "routes/native_v1/refunds/refund_records.h"

namespace corvane {

namespace refund_side {

std::string resolve_revenue_document_account(db::Connection& conn, std::string_view book_id,
                                             const HeaderList& headers, const std::optional<std::string>& reference,
                                             std::string_view field) {
    return resolve_typed_account(conn, book_id, headers, reference, field, kRevenueAccount);
}

}  // namespace refund_side

const RefundSide& customer_refund_side() {
    static const RefundSide side{
        .kind = "customer_refund",
        .word = "customer refund",
        .title = "Customer refund",
        .code_prefix = "CUSTOMER_REFUND",
        .source_ref_prefix = "customer-refund",
        .collection = "customer-refunds",
        .target_param = "customer_refund_target",
        .numbering = kCustomerRefundNumbering,
        .party = PartyKind::customer,
        .party_column = "customer_id",
        .party_table = "customers",
        .party_code_key = "customer_code",
        .party_name_key = "customer_name",
        .read = &get_customer_refund,
        .refund_account = kCustomerDepositsAccount,
        .direction = "sales",
        .line_accounts = &kSalesDocumentAccounts,
        .document_account_field = "revenue_account_id",
        .resolve_document_account = &refund_side::resolve_revenue_document_account,
        .stock = DocumentInventoryDirection::sales_return,
        .funding_on_debit = false,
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
        .kind = "vendor_refund",
        .word = "vendor refund",
        .title = "Vendor refund",
        .code_prefix = "VENDOR_REFUND",
        .source_ref_prefix = "vendor-refund",
        .collection = "vendor-refunds",
        .target_param = "vendor_refund_target",
        .numbering = kVendorRefundNumbering,
        .party = PartyKind::vendor,
        .party_column = "vendor_id",
        .party_table = "vendors",
        .party_code_key = "vendor_code",
        .party_name_key = "vendor_name",
        .read = &get_vendor_refund,
        .refund_account = kVendorAdvancesAccount,
        .direction = "purchase",
        .line_accounts = &kPurchaseDocumentAccounts,
        .document_account_field = "expense_account_id",
        .resolve_document_account = &resolve_bill_document_account,
        .stock = DocumentInventoryDirection::vendor_refund,
        .funding_on_debit = true,
        .list_spec = {"created_at",
                      "refund_date",
                      {"refund_date", "vendor_refund_number", "vendor_name", "refund_mode", "status", "amount_total",
                       "created_at", "updated_at"},
                      true},
    };
    return side;
}

std::string refund_code(const RefundSide& side, std::string_view suffix) {
    return std::string(side.code_prefix) + "_" + std::string(suffix);
}

RefundMode refund_mode_of(std::string_view text) {
    return text == "document" ? RefundMode::document : RefundMode::balance;
}

std::string_view refund_mode_text(RefundMode mode) { return mode == RefundMode::document ? "document" : "balance"; }

}  // namespace corvane
