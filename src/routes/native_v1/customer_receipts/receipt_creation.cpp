/*
 * Turns a request into a posted journal entry and the receipts row that points to it. Creation
 * fills in customer defaults, draws a number, settles amounts and accounts into a ReceiptPosting,
 * posts the entry, and only then inserts the row. The two builders at the top turn a
 * ReceiptPosting into journal lines and an entry payload, and replacing a receipt uses them too.
 * Number, entry, row, search text and audit record belong to one caller-owned transaction.
 */
#include "routes/native_v1/customer_receipts/receipt_creation.h"

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/customer_receipts/receipt_records.h"
#include "routes/native_v1/customers_vendors/counterparty_records.h"
#include "routes/native_v1/customers_vendors/counterparty_service.h"
#include "routes/native_v1/document_lines/document_lifecycle.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/customer_receipts/receipt_corrections.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

std::vector<json> receipt_entry_lines(const ReceiptPosting& posting) {
    std::vector<json> lines;
    const auto add = [&](const std::string& account, bool debit, const Decimal& amount) {
        // The size is taken before the line is pushed, so numbering starts at 1 and has no gap
        // when a credit is left out.
        json line = journal_line_payload(static_cast<std::int64_t>(lines.size()) + 1, account, posting.currency,
                                         posting.exchange_rate, debit, amount, posting.places);
        line["dimensions"] = posting.dimensions;
        lines.push_back(std::move(line));
    };
    const Decimal preapplied = round_money(posting.amount_total - posting.unapplied_amount, posting.places);
    add(posting.deposit_account, true, posting.amount_total);
    // Zero credits are skipped: a wholly unapplied receipt has no receivables line, and a wholly
    // applied one has no unapplied line.
    if (preapplied.is_positive()) add(posting.ar_account, false, preapplied);
    if (posting.unapplied_amount.is_positive()) add(posting.unapplied_account, false, posting.unapplied_amount);
    return lines;
}

// The number appears twice, inside the source id and as the external id, so both must come from
// the same receipt.
json receipt_entry_payload(std::string_view number, std::string_view receipt_date, std::string_view posting_date,
                           std::string_view description, json attachment_ids, const ReceiptPosting& posting) {
    return document_entry_payload("receipt", "receipt:" + std::string(number), receipt_date, posting_date, number,
                                  description, std::move(attachment_ids), receipt_entry_lines(posting));
}

// Validation errors are thrown before the entry is posted, but a number may already have been
// drawn by then; undoing that is left to the caller's transaction.
json create_receipt_record(db::Connection& conn, std::string_view book_id, const json& request,
                           const HeaderList& headers) {
    const std::string customer_id = required_string(request, "customer_id");
    // Comes first because the defaults merged in next are looked up by this customer.
    ensure_party_exists(conn, PartyKind::customer, book_id, customer_id);
    // From here on the merged payload is read instead of the request, so that customer defaults
    // take effect.
    const json payload = customer_payload_with_defaults(conn, book_id, request);
    // Refused before a number is drawn, so a request that tries to choose its own number does not
    // use one up.
    if (payload_field(payload, "receipt_number") != nullptr)
        throw validation_failed("receipt_number is system-generated and must be omitted", "receipt_number");
    const std::string number = resolve_document_number(conn, book_id, kReceiptNumbering);

    const std::string receipt_date = required_date(payload, "receipt_date");
    ReceiptPosting posting;
    posting.currency = ascii_upper(required_string(payload, "currency"));
    const PolicyInfo policy = effective_policy_info(conn, book_id, receipt_date);
    // Must precede the amounts, which are both read at this scale.
    posting.places = cash_money_places(policy, posting.currency);
    posting.amount_total = required_decimal_positive(payload, "amount_total", posting.places);
    // When absent, the whole amount counts as unapplied: 250.00 received with no unapplied_amount
    // leaves 250.00 on customer deposits.
    posting.unapplied_amount =
        optional_decimal(payload_field(payload, "unapplied_amount"), "unapplied_amount", posting.places)
            .value_or(posting.amount_total);
    // Checked before the status is derived and before the lines are built, since both rely on the
    // unapplied amount fitting within the total.
    validate_remaining_balance(posting.amount_total, posting.unapplied_amount, "unapplied_amount");
    // The status comes from the two amounts, with any status in the payload passed along, so it is
    // not simply copied from the request.
    const std::string status = derive_cash_application_status(
        posting.amount_total, posting.unapplied_amount, document_string(payload, "status"), "status");
    const std::string posting_date = posting_date_on_or_after(payload, receipt_date, "receipt_date");
    posting.exchange_rate = resolve_exchange_rate(payload, posting.currency, policy);
    // The row keeps this reference as given, possibly none, while the journal line uses the
    // account resolved from it.
    const std::optional<std::string> deposit_reference = optional_string(payload, "deposit_account");
    posting.deposit_account = resolve_cash_account(conn, book_id, headers, deposit_reference);
    posting.unapplied_account = resolve_typed_account(conn, book_id, headers, optional_string(payload, "unapplied_account_id"),
                                                      "unapplied_account_id", kCustomerDepositsAccount);
    // Needed even when nothing is applied from the start, because the row records the receivables
    // account.
    posting.ar_account = resolve_typed_account(conn, book_id, headers, optional_string(payload, "ar_account_id"),
                                               "ar_account_id", kAccountsReceivableAccount);
    const std::optional<std::string> description = optional_string(payload, "description");
    const json* attachments = payload_field(payload, "attachment_ids");
    const json* dimensions = payload_field(payload, "dimensions");
    posting.dimensions = dimensions ? *dimensions : json(nullptr);

    // Posted ahead of the insert because the row carries the entry's id. A missing description
    // becomes "Receipt " and the number on the entry, while the row keeps the description as sent.
    const json entry = create_posted_entry(
        conn, book_id,
        receipt_entry_payload(number, receipt_date, posting_date, description.value_or("Receipt " + number),
                              attachments ? *attachments : json::array(), posting),
        headers);
    const std::optional<std::string> entry_id = document_string(entry, "id");
    // Without an id the row could not be tied to its entry, so creation stops here as an internal
    // error.
    if (!entry_id) throw ApiError::internal("receipt journal entry id missing");

    const std::string id = crypto::uuid_v4();
    // Taken once, so created_at and updated_at are equal on a new receipt.
    const std::string now = now_or_internal();
    run_cached(conn,
               "INSERT INTO receipts (id, book_id, customer_id, journal_entry_id, ar_account_id, "
               "unapplied_account_id, receipt_number, receipt_date, currency, amount_total, unapplied_amount, "
               "status, deposit_account, description, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
               id, book_id, customer_id, *entry_id, posting.ar_account, posting.unapplied_account, number,
               receipt_date, posting.currency, money_text(posting.amount_total, posting.places),
               money_text(posting.unapplied_amount, posting.places), status, deposit_reference,
               description, now, now);
    // The stored row is read back once and then used for the search text, the audit record and the
    // return value, so the three agree.
    json receipt = get_receipt(conn, book_id, id);
    keep_document_search_text(conn, receipt_document_kind(), book_id, receipt);
    // There is no earlier state on creation, hence the empty "before" value.
    write_audit(conn, std::string(book_id), "receipt", id, "create", headers, std::nullopt, receipt);
    return receipt;
}

}  // namespace corvane
