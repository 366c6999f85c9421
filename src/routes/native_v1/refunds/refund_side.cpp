#include "routes/native_v1/refunds/refund_side.h"

#include "routes/native_v1/bills_and_purchase_receipts/bill_posting_plan.h"
#include "routes/native_v1/cash_application/party_deposit.h"
#include "routes/native_v1/customer_receipts/receipt_cash_side.h"
#include "routes/native_v1/refunds/refund_posting_plan.h"
#include "routes/native_v1/refunds/refund_records.h"
#include "routes/native_v1/vendor_payments/payables_application.h"
#include "routes/native_v1/vendor_payments/payment_funding_account.h"

namespace corvane {

namespace refund_side {

// A balance refund pays back only what the party holds on its side's deposits or advances.
template <const CashApplicationSide& (*side)()>
void ensure_deposit_held(db::Connection& conn, std::string_view book_id, const std::string& party_id,
                         const std::string& currency, const Decimal& amount, std::uint32_t places,
                         const std::optional<std::string>& refund_id) {
    ensure_party_deposit_covers(conn, side(), book_id, {party_id, currency, amount, refund_id}, places);
}

constexpr DocumentModes refund_modes(const DefaultAccount& balance_account,
                                     decltype(DocumentModes::ensure_balance_held) ensure_balance_held) {
    return {.column = "refund_mode",
            .amount_field = "refund_amount",
            .account_column = "refund_account_id",
            .account = balance_account,
            .conflict_code = "FUNDING_ACCOUNT_CONFLICT",
            .conflict_message = "funding_account_id must differ from refund_account_id so the refund does not "
                                "self-offset",
            .amount_required = "refund_amount is required when replacing a document {} with a balance refund",
            .lines_required = "lines are required when replacing a balance {} with a document refund",
            .entry_lines = &refund_entry_lines,
            .ensure_balance_held = ensure_balance_held};
}

constexpr DocumentModes kCustomerRefundModes =
    refund_modes(kCustomerDepositsAccount, &ensure_deposit_held<&receipt_cash_side>);
constexpr DocumentModes kVendorRefundModes =
    refund_modes(kVendorAdvancesAccount, &ensure_deposit_held<&payables_application_side>);

// The two sides are mirrors, paid at once from the funding account and never with the
// party's document defaults. Money goes out to the customer: business and tax debits, the
// returned goods' cost, the funding credit last; a balance draws down the customer's
// deposits. Money comes back from the vendor: the funding debit first, business and
// claimable tax credits, goods leaving stock at what the entry credits to inventory; a
// balance draws down the vendor's advances.
constexpr PostedDocumentKind refund_kind(PartyKind party) {
    const bool customer = party == PartyKind::customer;
    PostedDocumentKind kind = paid_at_once_document_kind(party);
    kind.word = customer ? "customer refund" : "vendor refund";
    kind.title = customer ? "Customer refund" : "Vendor refund";
    kind.plural = customer ? "customer refunds" : "vendor refunds";
    kind.code_prefix = customer ? "CUSTOMER_REFUND" : "VENDOR_REFUND";
    kind.source_type = customer ? "customer_refund" : "vendor_refund";
    kind.numbering = customer ? kCustomerRefundNumbering : kVendorRefundNumbering;
    kind.control_column = "funding_account_id";
    kind.date_column = "refund_date";
    kind.control_on_debit = !customer;
    kind.stock_out = customer ? DocumentStockDirection::sales_return : DocumentStockDirection::vendor_refund;
    kind.stock_reason = customer ? "Customer refund {} inventory return" : "Vendor refund {} inventory return";
    kind.read = customer ? &get_customer_refund : &get_vendor_refund;
    kind.entity = kind.source_type;
    kind.source_ref_prefix = customer ? "customer-refund" : "vendor-refund";
    kind.party_defaults = false;
    // A vendor's document account is a bill's: an expense or asset business account.
    if (!customer) kind.resolve_business_account = &resolve_bill_document_account;
    kind.control_line_last = customer;
    kind.resolve_control_account = &resolve_payment_funding_account;
    kind.modes = customer ? &kCustomerRefundModes : &kVendorRefundModes;
    kind.keeps_search_text = true;
    return kind;
}

constexpr PostedDocumentKind kCustomerRefundKind = refund_kind(PartyKind::customer);
constexpr PostedDocumentKind kVendorRefundKind = refund_kind(PartyKind::vendor);

}  // namespace refund_side

const RefundSide& customer_refund_side() {
    static const RefundSide side{
        .document = &refund_side::kCustomerRefundKind,
        .collection = "customer-refunds",
        .target_param = "customer_refund_target",
        .party_table = "customers",
        .party_code_key = "customer_code",
        .party_name_key = "customer_name",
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
    };
    return side;
}

}  // namespace corvane
