/*
 * Defines what sets an expense apart from other posted documents: a descriptor of names, columns,
 * accounts and switches, plus the functions that need expense rules. The shared flows get the
 * descriptor through expense_document_kind and call back through its function pointers, to read
 * the expense or to resolve its accounts. The replace_fallback functions supply stored values when
 * an expense is replaced.
 */
#include "routes/native_v1/sales_receipts_expenses/expense_service.h"

#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/sales_receipts_expenses/expense_records.h"
#include "routes/native_v1/vendor_payments/payment_funding_account.h"

namespace corvane {

namespace expense_service {

// The descriptor's default, void and reopen statuses all come from this pair, so a renamed status
// has to change there as well.
constexpr std::string_view kExpenseStatuses[] = {"posted", "cancelled"};

// Several fields depend on one another or on the table description. There is no due column and
// has_amount_due is false, in line with row keys that hold no amount_due. The funding account
// fills the control role: it is stored in funding_account_id, resolved by
// resolve_payment_funding_account, and posted last on the credit side. keeps_search_text must stay
// on because the expense list searches the kept texts.
const PostedDocumentKind kExpenseKind{
    .word = "expense",
    .title = "Expense",
    .plural = "expenses",
    .code_prefix = "EXPENSE",
    .control_code = "",
    .control_word = "",
    .source_type = "expense",
    .numbering = kExpenseNumbering,
    .party_column = "vendor_id",
    .control_column = "funding_account_id",
    .date_column = "expense_date",
    .due_column = "",
    .party = PartyKind::vendor,
    .direction = "purchase",
    .line_accounts = &kExpenseDocumentAccounts,
    .control_account = kOperatingCashAccount,
    .business_account = kOperatingExpenseAccount,
    .business_field = "expense_account_id",
    .credit_excess_account = {},
    .credit_excess_field = "",
    .control_on_debit = false,
    .stock_out = DocumentStockDirection::purchase,
    .stock_return = DocumentStockDirection::vendor_refund,
    .stock_reason = "Expense {} inventory receipt",
    .credit_stock_reason = "",
    .create_statuses = {},
    .statuses = kExpenseStatuses,
    .default_status = "posted",
    .void_status = "cancelled",
    .reopen_status = "posted",
    .credit_status = "",
    .full_due_message = "",
    .void_blocked_message = "",
    .read = &get_expense,
    .read_by_number = nullptr,
    .control_account_of = nullptr,
    .has_amount_due = false,
    .resolve_business_account = &resolve_expense_document_account,
    .paid_at_once = true,
    .control_line_last = true,
    .dates_before_stock = true,
    .cancel_action = "cancel",
    .cancelled_word = "cancelled",
    .resolve_control_account = &resolve_payment_funding_account,
    .keeps_search_text = true,
};

}  // namespace expense_service

const PostedDocumentKind& expense_document_kind() { return expense_service::kExpenseKind; }


std::string resolve_expense_document_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                             const std::optional<std::string>& reference, std::string_view field) {
    // The default exists for every expense, whether or not a line needs it.
    std::optional<std::string> default_account;
    // Only a missing reference brings in the default account, which may be created on the spot. A
    // reference that is present but empty still counts as one: no default is made, and the shared
    // resolver receives the reference as it is.
    if (!reference)
        default_account = create_default_account(conn, book_id, kOperatingExpenseAccount, headers)["id"].get<std::string>();
    // Uses the same account rules that the descriptor names in line_accounts, so both accept the
    // same accounts.
    return resolve_document_business_account_reference(conn, book_id, reference, default_account, field,
                                                       kExpenseDocumentAccounts);
}

std::string replace_fallback_vendor_id(const nlohmann::json& document) {
    return replace_fallback_text(document, "vendor_id");
}

// A stored "EUR" comes back as "EUR"; a null or absent currency gives the empty text.
std::string replace_fallback_currency(const nlohmann::json& document) {
    return replace_fallback_text(document, "currency");
}

std::string replace_fallback_expense_date(const nlohmann::json& document) {
    return replace_fallback_text(document, "expense_date");
}

}  // namespace corvane
