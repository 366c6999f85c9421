/*
 * Carries out two actions on a posted vendor payment: replacing it with corrected values, and
 * creating a recognition schedule from its advance. A replacement first loads the payment and
 * checks that it may be corrected, then settles every new value from the request or the old
 * payment, reposts the journal entry, updates the payment row and writes the audit. The two
 * fallback helpers decide which old account stands in when the request names none. The schedule
 * action only describes the payment side and leaves the work to the shared schedule code.
 */
#include "routes/native_v1/vendor_payments/payment_actions.h"

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "routes/native_v1/cash_application/party_deposit.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/posted_documents/document_corrections.h"
#include "routes/native_v1/posted_documents/document_creation.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/recognition_schedules/source_schedule_creation.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/vendor_payments/payables_application.h"
#include "routes/native_v1/vendor_payments/payment_funding_account.h"
#include "routes/native_v1/vendor_payments/payment_records.h"
#include "routes/native_v1/vendor_payments/payment_service.h"

namespace corvane {

using nlohmann::json;


// The request wins as given. Otherwise the stored reference is used with outer blanks removed, so
// " 1010 " becomes "1010", and a blank one counts as absent, leaving the choice to
// resolve_payment_funding_account.
std::optional<std::string> replace_fallback_payment_funding_account(const std::optional<std::string>& requested,
                                                                    const json& payment) {
    if (requested) return requested;
    if (const std::optional<std::string> stored = document_string(payment, "funding_account")) {
        const std::string_view trimmed = trim_white_space(*stored);
        // The view points into the local string, so a copy has to be returned.
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

// Unlike the funding account, the stored value is used as it stands, without trimming or a blank
// check.
std::optional<std::string> replace_fallback_ap_account(const std::optional<std::string>& requested,
                                                       const json& payment) {
    if (requested) return requested;
    return document_string(payment, "ap_account_id");
}

// Order matters: the checks and account lookups come before the repost, the repost before the row
// update because the row stores the new entry id, and the second read after the update so that the
// audit shows the new state.
WriteResult replace_payment(Tx& tx, std::string_view book_id, std::string_view payment_id, const json& payload) {
    const PostedDocumentKind& kind = payment_document_kind();
    const PostedDocumentState state = load_posted_for_correction(
        tx, kind, book_id, payment_id, "REPLACE_NOT_ALLOWED", "cannot be replaced",
        "must be posted before it can be replaced", "replacement requires a posted source entry", "replace",
        [](const json& payment) {
            // The update below sets the unapplied amount to the full new amount, which holds only
            // if no part of the payment is still applied to a bill.
            ensure_cash_document_fully_unapplied(payment, "payment", "PAYMENT_REPLACE_NOT_ALLOWED",
                                                 "payment must be fully unapplied before it can be replaced");
        });
    // A reference into state, which must stay alive to the end; it still holds the old values when
    // the audit is written.
    const json& before = state.document;
    const std::string number = document_display_number(kind, before);

    const std::string payment_date = required_date(payload, "payment_date");
    const std::string posting_date = posting_date_on_or_after(payload, payment_date, kind.date_column);
    // The currency is taken from the old payment, so a replacement cannot change it.
    const std::string currency = document_string(before, "currency").value_or("");
    // The policy is the one in effect on the payment date, even when the posting date is later.
    // Together with the currency it sets how many decimal places the new amount may have.
    const PolicyInfo policy = effective_policy_info(tx, book_id, payment_date);
    const std::uint32_t places = cash_money_places(policy, currency);
    const Decimal new_amount = required_decimal_positive(payload, "amount_total", places);
    // The rate is read again: the old entry's rate is never carried over.
    const Decimal exchange_rate = resolve_exchange_rate(payload, currency, policy);

    // Kept apart from the resolved account: the journal line uses the resolved one, while the
    // payment row stores this reference, or nothing when there is none.
    const std::optional<std::string> funding_reference =
        replace_fallback_payment_funding_account(optional_string(payload, "funding_account"), before);
    const std::string funding_account =
        resolve_payment_funding_account(tx, book_id, tx.headers(), funding_reference, "funding_account");
    const std::string advances_account = resolve_typed_account(
        tx, book_id, tx.headers(),
        replace_fallback_unapplied_account(optional_string(payload, "unapplied_account_id"), before),
        "unapplied_account_id", kVendorAdvancesAccount);
    const std::string ap_account = resolve_typed_account(
        tx, book_id, tx.headers(), replace_fallback_ap_account(optional_string(payload, "ap_account_id"), before),
        "ap_account_id", kAccountsPayableAccount);
    // If two of these were the same account, the lines could cancel out: debiting and crediting
    // 100.00 on one account moves nothing.
    ensure_distinct_payment_settlement_accounts("funding_account", funding_account, ap_account, advances_account);

    const std::string description =
        replace_fallback_description(optional_string(payload, "description"), before).value_or("Payment " + number);
    const json* attachments = payload_field(payload, "attachment_ids");
    const json* before_attachments = payload_field(before, "attachment_ids");
    // Attachments come from the request, then from the old payment, then null.
    const json attachment_ids = attachments ? *attachments : before_attachments ? *before_attachments : json(nullptr);
    const json* dimensions_value = payload_field(payload, "dimensions");
    // Dimensions have no such fallback: when the request leaves them out, both lines get null.
    const json dimensions = dimensions_value ? *dimensions_value : json(nullptr);

    // A smaller payment takes back what balance refunds may already have drawn.
    ensure_cash_document_withdrawable(tx, payables_application_side(), book_id, payment_id, new_amount);
    // The whole new amount is a vendor advance again: the payables account takes no line.
    std::vector<json> lines{journal_line_payload(1, advances_account, currency, exchange_rate, true, new_amount, places),
                            journal_line_payload(2, funding_account, currency, exchange_rate, false, new_amount,
                                                 places)};
    for (json& line : lines) line["dimensions"] = dimensions;
    // Returns the id of the entry that now stands for the payment, which the row must point to
    // from here on.
    const std::string entry_id = repost_document_entry(
        tx, kind, book_id, state.entry_id, payload, posting_date, action_reason(payload, "Replace payment " + number),
        document_entry_payload(kind, payment_date, posting_date, number, description, attachment_ids,
                               std::move(lines)));

    const std::string amount_text = money_text(new_amount, places);
    // The amount is bound once and written to both columns: a replacement of 250.00 gives a total
    // of 250.00 and an unapplied amount of 250.00, in step with the status 'unapplied'. The book
    // id in the condition keeps the update inside this book.
    run_cached(tx, R"SQL(
        UPDATE payments SET journal_entry_id = ?3, ap_account_id = ?4, unapplied_account_id = ?5, payment_date = ?6,
                            amount_total = ?7, unapplied_amount = ?7, status = 'unapplied', funding_account = ?8,
                            description = ?9, updated_at = ?10
        WHERE book_id = ?1 AND id = ?2)SQL",
               book_id, payment_id, entry_id, ap_account, advances_account, payment_date, amount_text,
               funding_reference, description, now_or_internal());
    // Read again instead of patching the old image, so the audit row and the response show what
    // the table now holds.
    json after = get_payment(tx, book_id, payment_id);
    write_audit(tx, std::string(book_id), "payment", payment_id, "replace", tx.headers(), before, after);
    return Ok(std::move(after));
}

// The side descriptor is built once, on the first call, and shared by later ones. Its values are
// positional, so they must follow the field order of SourceScheduleSide.
WriteResult create_payment_recognition_schedule(Tx& tx, std::string_view book_id, std::string_view payment_id,
                                                const json& payload) {
    // A payment's advance becomes expense: each line credits the advances account.
    static const SourceScheduleSide side{
        "payment", "PAYMENT", "Payment", "payment_number", "payment_date", "prepaid_expense", " prepaid expense",
        &get_payment, &resolve_payment_unapplied_account_id_from_value, 1, true,
        "payment vendor advances account could not be resolved",
        "payment vendor advances balance is not available for prepaid recognition", &payables_application_side};
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    return create_source_recognition_schedule(tx, side, book_id, payment_id, payload);
}

}  // namespace corvane
