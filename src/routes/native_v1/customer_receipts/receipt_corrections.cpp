/*
 * Describes a receipt to the shared void and reopen flows, and carries out a replacement itself.
 * The descriptor supplies accounts, statuses and hook functions; the hooks lean on the shared cash
 * document checks and on the receivables side. Replacement loads and checks the posted receipt,
 * works out the new posting, swaps the journal entry, then updates the row and audits the change.
 * Its entry payload comes from the same builder that creation uses, so both post the same shape of
 * entry.
 */
#include "routes/native_v1/customer_receipts/receipt_corrections.h"

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "routes/native_v1/cash_application/party_deposit.h"
#include "routes/native_v1/customer_receipts/receipt_cash_side.h"
#include "routes/native_v1/customer_receipts/receipt_creation.h"
#include "routes/native_v1/customer_receipts/receipt_records.h"
#include "routes/native_v1/document_lines/document_lifecycle.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/posted_documents/document_corrections.h"
#include "routes/native_v1/recognition_schedules/source_schedule_links.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace receipt_corrections {

// The action check runs for whichever action is passed in, while the withdrawable check is added
// for cancel alone. No new amount is given here because a cancelled receipt gives up its whole
// amount; replace_receipt makes the same call with the amount that will remain.
void guard_receipt_action(db::Connection& conn, std::string_view book_id, std::string_view receipt_id,
                          std::string_view action) {
    ensure_cash_document_action_allowed(conn, book_id, "receipt", receipt_id, action);
    if (action == "cancel") ensure_cash_document_withdrawable(conn, receipt_cash_side(), book_id, receipt_id);
}

// Declared ahead of its body because the two depend on each other: the descriptor takes this
// function's address, and the body reads the descriptor's message.
void ensure_receipt_cancellable(const json& receipt);

// A reopened receipt holds its whole amount unapplied again on the copied entry.
void reopen_receipt_row(db::Connection& conn, const HeaderList&, std::string_view book_id, const json& receipt,
                        std::string_view, std::string_view entry_id, std::string_view) {
    // The unnamed parameters are there only to fit the reopen_row hook; the row update needs just
    // the receipt and the id of its new entry.
    reopen_cash_document_row(conn, "receipts", book_id, receipt, entry_id);
}

// Kept at namespace scope so that the array outlives the descriptor's use of it.
constexpr std::string_view kReceiptInferredAccounts[] = {"ar_account_id", "unapplied_account_id"};

// control_on_debit is false because a receipt credits receivables, as receipt_entry_lines does.
// Both default_status and reopen_status are "unapplied", the status replace_receipt also writes,
// so a reopened or replaced receipt starts again with nothing applied.
const PostedDocumentKind kReceiptKind{
    .word = "receipt",
    .title = "Receipt",
    .plural = "receipts",
    .code_prefix = "RECEIPT",
    .control_code = "AR",
    .control_word = "receivables",
    .source_type = "receipt",
    .numbering = kReceiptNumbering,
    .party_column = "customer_id",
    .control_column = "ar_account_id",
    .date_column = "receipt_date",
    .due_column = "",
    .party = PartyKind::customer,
    .direction = "",
    .line_accounts = nullptr,
    .control_account = kAccountsReceivableAccount,
    .business_account = kOperatingCashAccount,
    .business_field = "deposit_account",
    .credit_excess_account = kCustomerDepositsAccount,
    .credit_excess_field = "unapplied_account_id",
    .control_on_debit = false,
    .stock_reason = "",
    .credit_stock_reason = "",
    .create_statuses = {},
    .statuses = {},
    .default_status = "unapplied",
    .void_status = "cancelled",
    .reopen_status = "unapplied",
    .credit_status = "",
    .full_due_message = "",
    .void_blocked_message = "receipt can only be cancelled once it is fully unapplied",
    .read = &get_receipt,
    .read_by_number = nullptr,
    .control_account_of = &resolve_receipt_ar_account_id_from_value,
    .has_amount_due = false,
    .guard_void = &ensure_receipt_cancellable,
    .cancel_action = "cancel",
    .cancelled_word = "cancelled",
    .cleared_amount_column = "unapplied_amount",
    .guard_action = &guard_receipt_action,
    .reopen_row = &reopen_receipt_row,
    .keeps_search_text = true,
    .inferred_account_columns = kReceiptInferredAccounts,
};

// Passes the descriptor's own message, so the text shown when a cancel is refused has one source.
void ensure_receipt_cancellable(const json& receipt) {
    ensure_cash_document_fully_unapplied(receipt, "receipt", "RECEIPT_CANCEL_NOT_ALLOWED",
                                         kReceiptKind.void_blocked_message);
}

}  // namespace receipt_corrections

const PostedDocumentKind& receipt_document_kind() { return receipt_corrections::kReceiptKind; }

// Keeps the receipt's id, number, customer and currency and changes the rest in place. Checks and
// account resolution come before the entry is reposted, and the row is updated last because it
// needs the new entry's id. Runs in the caller's transaction, so the entry and the row must stand
// or fall together.
WriteResult replace_receipt(Tx& tx, std::string_view book_id, std::string_view receipt_id, const json& payload) {
    using namespace receipt_corrections;
    const PostedDocumentKind& kind = receipt_document_kind();
    // The callback adds the receipt's own condition to the shared posted-state checks: with any
    // part applied to an invoice, the new amount could no longer be treated as wholly unapplied
    // below.
    const PostedDocumentState state = load_posted_for_correction(
        tx, kind, book_id, receipt_id, "REPLACE_NOT_ALLOWED", "cannot be replaced",
        "must be posted before it can be replaced", "replacement requires a posted source entry", "replace",
        [](const json& receipt) {
            ensure_cash_document_fully_unapplied(receipt, "receipt", "RECEIPT_REPLACE_NOT_ALLOWED",
                                                 "receipt must be fully unapplied before it can be replaced");
        });
    // A reference into state, which must therefore outlive it. It holds the receipt as it was
    // before the update and serves for fallbacks as well as the audit record.
    const json& before = state.document;

    const std::string receipt_date = required_date(payload, "receipt_date");
    const std::string posting_date = posting_date_on_or_after(payload, receipt_date, "receipt_date");
    ReceiptPosting posting;
    // Currency is read from the stored receipt, not the payload, so a replacement can't change it.
    // Currency and policy together settle the decimal places, which must be known before the
    // amount is read.
    posting.currency = document_string(before, "currency").value_or("");
    const PolicyInfo policy = effective_policy_info(tx, book_id, posting_date);
    posting.places = cash_money_places(policy, posting.currency);
    posting.amount_total = required_decimal_positive(payload, "amount_total", posting.places);
    // Nothing is applied at this point, so the entry gets two lines and no receivables line: an
    // amount of 120.00 debits the deposit account 120.00 and credits the unapplied account 120.00.
    posting.unapplied_amount = posting.amount_total;
    posting.exchange_rate = resolve_exchange_rate(payload, posting.currency, policy);
    // Two forms are kept: the reference goes into the receipts row, while the account resolved
    // from it goes on the journal line.
    const std::optional<std::string> deposit_reference =
        replace_fallback_deposit_account(optional_string(payload, "deposit_account"), before);
    posting.deposit_account = resolve_cash_account(tx, book_id, tx.headers(), deposit_reference);
    posting.unapplied_account = resolve_typed_account(
        tx, book_id, tx.headers(),
        replace_fallback_unapplied_account(optional_string(payload, "unapplied_account_id"), before),
        "unapplied_account_id", kCustomerDepositsAccount);
    // Resolved although the new entry has no receivables line, because the row stores the account.
    posting.ar_account = resolve_typed_account(
        tx, book_id, tx.headers(), replace_fallback_ar_account(optional_string(payload, "ar_account_id"), before),
        "ar_account_id", kAccountsReceivableAccount);
    // Without dimensions in the payload the new lines carry null; those of the earlier entry are
    // not read here.
    const json* dimensions = payload_field(payload, "dimensions");
    posting.dimensions = dimensions ? *dimensions : json(nullptr);

    // A smaller receipt takes back what balance refunds may already have drawn.
    ensure_cash_document_withdrawable(tx, receipt_cash_side(), book_id, receipt_id, posting.amount_total);
    // The number is kept, so the new entry has the same "receipt:{number}" source as the one it
    // replaces.
    const std::string number = document_display_number(kind, before);
    const std::string description =
        replace_fallback_description(optional_string(payload, "description"), before).value_or("Receipt " + number);
    // The old entry's id goes in and the new entry's id comes back; the row must be pointed at the
    // latter. Attachments are worked out from the payload and the old entry.
    const std::string entry_id = repost_document_entry(
        tx, kind, book_id, state.entry_id, payload, posting_date, action_reason(payload, "Replace receipt " + number),
        receipt_entry_payload(number, receipt_date, posting_date, description,
                              replacement_attachment_ids(payload, state.entry), posting));
    const std::string amount = money_text(posting.amount_total, posting.places);
    // One text is bound to both amount columns, which keeps amount_total and unapplied_amount
    // equal, as the literal status 'unapplied' requires.
    run_cached(tx,
               "UPDATE receipts SET journal_entry_id = ?3, ar_account_id = ?4, unapplied_account_id = ?5, "
               "receipt_date = ?6, amount_total = ?7, unapplied_amount = ?8, status = 'unapplied', "
               "deposit_account = ?9, description = ?10, updated_at = ?11 WHERE book_id = ?1 AND id = ?2",
               book_id, receipt_id, entry_id, posting.ar_account, posting.unapplied_account, receipt_date, amount,
               amount, deposit_reference, description, now_or_internal());
    // Read back from the table so that the audit record and the response show the stored row.
    json after = get_receipt(tx, book_id, receipt_id);
    write_audit(tx, std::string(book_id), "receipt", receipt_id, "replace", tx.headers(), before, after);
    return Ok(std::move(after));
}

}  // namespace corvane
