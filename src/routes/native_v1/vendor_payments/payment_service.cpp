/*
 * Posts new payments and describes the payment to the shared document flows through one constant
 * of words, columns, accounts and callbacks. Creation checks the request, resolves three accounts,
 * posts a balanced journal entry and only then stores the payment row, which needs the entry's id.
 * The stored payment is read back through the normal reader to serve the search text, the audit
 * record and the answer. Cancelling and reopening reach this code through the guards and the row
 * callback in the constant.
 */
#include "routes/native_v1/vendor_payments/payment_service.h"

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "routes/native_v1/cash_application/party_deposit.h"
#include "routes/native_v1/vendor_payments/payables_application.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/posted_documents/document_creation.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/vendor_payments/payment_funding_account.h"
#include "routes/native_v1/vendor_payments/payment_records.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace payment_service {

constexpr std::string_view kPaymentStatuses[] = {"unapplied", "partial", "applied", "void", "cancelled"};

void ensure_payment_cancellable(const json& payment) {
    ensure_cash_document_fully_unapplied(payment, "payment", "PAYMENT_CANCEL_NOT_ALLOWED",
                                         "payment can only be cancelled once it is fully unapplied");
}

// A reopened payment holds its whole amount as a vendor advance again.
void reopen_payment_row(db::Connection& conn, const HeaderList&, std::string_view book_id, const json& payment,
                        std::string_view, std::string_view entry_id, std::string_view) {
    reopen_cash_document_row(conn, "payments", book_id, payment, entry_id);
}

// The action arrives as a word, and "cancel" must stay equal to cancel_action in kPaymentKind;
// changing one alone would skip the withdrawal check.
void guard_payment_action(db::Connection& conn, std::string_view book_id, std::string_view payment_id,
                          std::string_view action) {
    ensure_cash_document_action_allowed(conn, book_id, "payment", payment_id, action);
    if (action == "cancel") ensure_cash_document_withdrawable(conn, payables_application_side(), book_id, payment_id);
}

// The columns get_payment may fill from the journal entry when the row holds none, so the value
// shown can differ from the stored one.
constexpr std::string_view kPaymentInferredAccounts[] = {"ap_account_id", "unapplied_account_id"};

// Payables sit on the debit side here, with the funding account as the credit. Voiding goes by the
// name of cancelling, and a reopened payment starts again as "unapplied". Empty texts and null
// pointers mark what a payment lacks, such as a due date, stock movements and a lookup by number.
// Designated initializers must keep the member order of PostedDocumentKind.
const PostedDocumentKind kPaymentKind{
    .word = "payment",
    .title = "Payment",
    .plural = "payments",
    .code_prefix = "PAYMENT",
    .control_code = "AP",
    .control_word = "payables",
    .source_type = "payment",
    .numbering = kPaymentNumbering,
    .party_column = "vendor_id",
    .control_column = "ap_account_id",
    .date_column = "payment_date",
    .due_column = "",
    .party = PartyKind::vendor,
    .direction = "purchase",
    .line_accounts = nullptr,
    .control_account = kAccountsPayableAccount,
    .business_account = kOperatingCashAccount,
    .business_field = "funding_account",
    .credit_excess_account = kVendorAdvancesAccount,
    .credit_excess_field = "unapplied_account_id",
    .control_on_debit = true,
    .stock_reason = "",
    .credit_stock_reason = "",
    .create_statuses = {},
    .statuses = kPaymentStatuses,
    .default_status = "unapplied",
    .void_status = "cancelled",
    .reopen_status = "unapplied",
    .credit_status = "",
    .full_due_message = "",
    .void_blocked_message = "payment can only be cancelled once it is fully unapplied",
    .read = &get_payment,
    .read_by_number = nullptr,
    .control_account_of = &resolve_payment_ap_account_id_from_value,
    .has_amount_due = false,
    .guard_void = &ensure_payment_cancellable,
    .cancel_action = "cancel",
    .cancelled_word = "cancelled",
    .cleared_amount_column = "unapplied_amount",
    .guard_action = &guard_payment_action,
    .reopen_row = &reopen_payment_row,
    .keeps_search_text = true,
    .inferred_account_columns = kPaymentInferredAccounts,
};

// A status that is missing or not a string counts as not given.
std::optional<std::string> explicit_status(const json& payload) {
    const json* value = payload_field(payload, "status");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace payment_service

const PostedDocumentKind& payment_document_kind() { return payment_service::kPaymentKind; }

// Opens no transaction of its own. Default accounts and the journal entry may be written before
// the payment row, so the caller's transaction must cover the whole call for a late failure to
// undo them together.
json create_payment_record(db::Connection& conn, std::string_view book_id, const json& request,
                           const HeaderList& headers) {
    const PostedDocumentKind& kind = payment_document_kind();
    // The fields below are read from the opening's payload, not from the raw request. The two
    // references point into this object, so it has to live until the end of the function.
    const PostedDocumentOpening opening = open_posted_document(conn, kind, book_id, request);
    const json& payload = opening.payload;
    const std::string& number = opening.number;

    const std::string payment_date = required_date(payload, "payment_date");
    // Upper case comes first because the decimal places and the exchange rate are both looked up
    // by this code: "usd" has to count as "USD".
    const std::string currency = ascii_upper(required_string(payload, "currency"));
    // The policy is the one in force on the payment date, even when the posting date is later.
    const PolicyInfo policy = effective_policy_info(conn, book_id, payment_date);
    const std::uint32_t places = cash_money_places(policy, currency);
    const Decimal amount_total = required_decimal_positive(payload, "amount_total", places);
    // Left out, the whole amount counts as unapplied, so a payment of 100.00 becomes a vendor
    // advance of 100.00.
    const Decimal unapplied_amount =
        optional_decimal(payload_field(payload, "unapplied_amount"), "unapplied_amount", places).value_or(amount_total);
    // Must run before the preapplied part is computed, since that subtraction relies on the
    // unapplied amount not exceeding the total.
    validate_remaining_balance(amount_total, unapplied_amount, "unapplied_amount");
    const std::string status = derive_cash_application_status(amount_total, unapplied_amount,
                                                              payment_service::explicit_status(payload), "status");
    const std::string posting_date = posting_date_on_or_after(payload, payment_date, kind.date_column);
    const Decimal exchange_rate = resolve_exchange_rate(payload, currency, policy);

    // The row stores this reference as the request gave it, and NULL when the default account was
    // used, while the journal line carries the resolved id. The other two accounts are stored as
    // resolved ids.
    const std::optional<std::string> funding_reference = optional_string(payload, "funding_account");
    const std::string funding_account =
        resolve_payment_funding_account(conn, book_id, headers, funding_reference, "funding_account");
    const std::string advances_account =
        resolve_typed_account(conn, book_id, headers, optional_string(payload, "unapplied_account_id"),
                              "unapplied_account_id", kVendorAdvancesAccount);
    const std::string ap_account = resolve_typed_account(conn, book_id, headers, optional_string(payload, "ap_account_id"),
                                                         "ap_account_id", kAccountsPayableAccount);
    // Has to wait for all three ids: a code and a name in the request can mean the same account,
    // which only the ids reveal.
    ensure_distinct_payment_settlement_accounts("funding_account", funding_account, ap_account, advances_account);

    // The preapplied part settles payables in general at once; no bill is touched.
    const Decimal preapplied = round_money(amount_total - unapplied_amount, places);
    const std::optional<std::string> description = optional_string(payload, "description");
    const json* attachments = payload_field(payload, "attachment_ids");
    const json* dimensions_value = payload_field(payload, "dimensions");
    const json dimensions = dimensions_value ? *dimensions_value : json(nullptr);

    std::vector<json> lines;
    const auto add_line = [&](const std::string& account, bool debit, const Decimal& amount) {
        // The number comes from the lines already added, so lines count 1, 2, 3 without a gap even
        // when one of the debits is left out.
        json line = journal_line_payload(static_cast<std::int64_t>(lines.size() + 1), account, currency, exchange_rate,
                                         debit, amount, places);
        line["dimensions"] = dimensions;
        lines.push_back(std::move(line));
    };
    // With a total of 100.00 and 40.00 unapplied, payables are debited 60.00, advances 40.00, and
    // funding is credited 100.00. The preapplied part is the remainder of the total, so debits
    // equal the credit. A part of zero gets no line.
    if (preapplied > Decimal()) add_line(ap_account, true, preapplied);
    if (unapplied_amount > Decimal()) add_line(advances_account, true, unapplied_amount);
    add_line(funding_account, false, amount_total);

    // The fallback text, such as "Payment 17" for number 17, goes to the entry only; the payment
    // row keeps NULL when no description was given.
    const json entry = create_posted_entry(
        conn, book_id,
        document_entry_payload(kind, payment_date, posting_date, number,
                               description.value_or(std::string(kind.title) + " " + number),
                               attachments ? *attachments : json::array(), std::move(lines)),
        headers);
    const std::optional<std::string> entry_id = document_string(entry, "id");
    if (!entry_id) throw ApiError::internal("payment journal entry id missing");

    const std::string id = crypto::uuid_v4();
    const std::string now = now_or_internal();
    // Parameter ?15 fills both time columns, so a new payment has equal created_at and updated_at.
    // Amounts are stored as text with the currency's decimal places.
    run_cached(conn, R"SQL(
        INSERT INTO payments (id, book_id, vendor_id, journal_entry_id, ap_account_id, unapplied_account_id,
                              payment_number, payment_date, currency, amount_total, unapplied_amount, status,
                              funding_account, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?15))SQL",
               id, book_id, opening.party_id, *entry_id, ap_account, advances_account, number, payment_date, currency,
               money_text(amount_total, places), money_text(unapplied_amount, places),
               status, funding_reference, description, now);
    // Read back instead of assembled from the local values, so the answer and the audit record
    // also hold the vendor's name, the attachments and the schedule fields, just as a later read
    // shows them.
    json payment = get_payment(conn, book_id, id);
    keep_document_search_text(conn, payment_document_kind(), book_id, payment);
    // There is no earlier state to record for a creation, hence the nullopt in front of the new
    // payment.
    write_audit(conn, std::string(book_id), "payment", id, "create", headers, std::nullopt, payment);
    return payment;
}

}  // namespace corvane
