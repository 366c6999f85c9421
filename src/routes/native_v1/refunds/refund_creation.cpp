/*
 * Creates a refund, from request payload to posted journal entry, stock movement, refund row,
 * source lines and audit record. The payload decides between two modes: with document lines the
 * refund is built from those lines, and without them it is a plain amount against one refund
 * account. Both modes fill the same posting input, and one plan made from it supplies the entry,
 * the stock changes and the total. The entry is posted before the row is inserted because the row
 * stores the entry's id.
 */
#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/refunds/refund_posting_plan.h"
#include "routes/native_v1/refunds/refund_records.h"
#include "routes/native_v1/refunds/refund_service.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/vendor_payments/payment_funding_account.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace refund_creation {

// The values of one new row, gathered so that the insert takes a single argument. Status is not
// among them, since a refund created here is written as posted.
struct RefundRow {
    std::string id;
    std::string party_id;
    std::string journal_entry_id;
    std::string funding_account_id;
    // Set for a balance refund only; a document refund stores null, as its accounts belong to its
    // lines.
    std::optional<std::string> refund_account_id;
    RefundMode mode;
    std::string number;
    std::string refund_date;
    std::string currency;
    // Taken from the posting plan in both modes, so the row's total comes from the same source as
    // the entry.
    Decimal amount_total;
    std::optional<std::string> description;
    std::string created_at;
};

void insert_refund_row(db::Connection& conn, const RefundSide& side, std::string_view book_id, const RefundRow& row) {
    // Table and column names come from the fixed side descriptor, never from a request.
    const std::string sql = "INSERT INTO " + quote_sql_identifier(side.document->numbering.table) + " (id, book_id, " +
                            quote_sql_identifier(side.document->party_column) +
                            ", journal_entry_id, funding_account_id, refund_account_id, "
                            "refund_mode, " +
                            quote_sql_identifier(side.document->numbering.number_column) +
                            ", refund_date, currency, amount_total, status, description, created_at, "
                            "updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                            "?15)";
    // The values bind by position, so their order must match the column list above: "posted" lands
    // on ?12 for status, and created_at is passed twice, for ?14 and ?15, so a new row starts with
    // equal created_at and updated_at.
    run_cached(conn, sql, row.id, book_id, row.party_id, row.journal_entry_id, row.funding_account_id,
               row.refund_account_id, refund_mode_text(row.mode), row.number, row.refund_date, row.currency,
               decimal_to_scale_text(row.amount_total, kMoneyPlaces), "posted", row.description, row.created_at,
               row.created_at);
}

}  // namespace refund_creation

// Finds the account a balance refund is booked against, from the payload's reference or the side's
// own account settings. The check runs on the resolved id, so it also catches a clash when the
// payload named no refund account.
std::string resolve_balance_refund_account(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                                           const HeaderList& headers, const std::optional<std::string>& reference,
                                           std::string_view funding_account_id) {
    const std::string account_id =
        resolve_typed_account(conn, book_id, headers, reference, "refund_account_id", side.refund_account);
    if (account_id == funding_account_id)
        throw ApiError::validation("funding_account_id", document_code(*side.document, "FUNDING_ACCOUNT_CONFLICT"),
                                   "funding_account_id must differ from refund_account_id so the refund "
                                   "does not "
                                   "self-offset");
    return account_id;
}

WriteResult create_refund(Tx& tx, const RefundSide& side, std::string_view book_id, const json& payload) {
    using namespace refund_creation;
    const HeaderList& headers = tx.headers();
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    // The payload key for the party is the same text as the party column, so it differs by side.
    const std::string party_id = required_string(payload, side.document->party_column);
    ensure_party_exists(tx, side.document->party, book_id, party_id);
    const std::string number_key(side.document->numbering.number_column);
    // A number sent by the client is refused, not ignored, so the caller cannot believe it was
    // kept.
    if (payload_field(payload, number_key) != nullptr)
        throw ApiError::validation(number_key, "VALIDATION_FAILED",
                                   number_key + " is system-generated and must be omitted");
    const std::string number = resolve_document_number(tx, book_id, side.document->numbering);
    const std::string refund_date = required_date(payload, "refund_date");
    // Upper-cased once here, so "eur" becomes "EUR" for the rate lookup, the posting header and
    // the row alike.
    const std::string currency = ascii_upper(required_string(payload, "currency"));
    // The policy is the one in force on the refund date, even when posting_date is later. Its
    // functional currency and tax mode are used further down.
    const PolicyInfo policy = effective_policy_info(tx, book_id, refund_date);
    const Decimal exchange_rate = resolve_exchange_rate(payload, currency, policy);
    const std::string funding_account_id = resolve_payment_funding_account(
        tx, book_id, headers, optional_string(payload, "funding_account_id"), "funding_account_id");
    const std::string posting_date =
        checked_date(optional_string(payload, "posting_date").value_or(refund_date), "posting_date");
    // The same day passes and one day earlier is refused. This compares strings, so it depends on
    // both dates being written year first with padded months and days.
    if (posting_date < refund_date)
        throw validation_failed("posting_date must be on or after refund_date", "posting_date");

    RefundPostingInput input;
    // No mode is read from the payload: the presence of line content alone selects document mode.
    input.mode = payload_has_document_line_content(payload) ? RefundMode::document : RefundMode::balance;
    // Filled by position, so the order here must follow the header's own fields; several are
    // strings, and swapping two would still compile.
    input.header = {
        number, refund_date, posting_date, currency, exchange_rate, policy.functional_currency, funding_account_id};
    if (input.mode == RefundMode::balance) {
        // Read only in balance mode. A document refund gets its total from the plan.
        input.refund_amount = required_decimal_positive(payload, "refund_amount");
        input.refund_account_id = resolve_balance_refund_account(
            tx, side, book_id, headers, optional_string(payload, "refund_account_id"), funding_account_id);
    } else {
        // Resolved (and created when missing) even when every line names its own account.
        const std::string document_account = resolve_document_business_account(
            tx, *side.document, book_id, headers, optional_string(payload, side.document->business_field));
        // The account resolved above is handed over together with the parsed lines, and the tax
        // mode must be the same in parsing and resolving.
        input.lines = resolve_document_input_lines(
            tx, book_id, parse_document_input_lines(tx, book_id, payload, side.document->direction, policy.tax_mode),
            "lines", *side.document->line_accounts, document_account, policy.tax_mode);
    }
    input.description = optional_string(payload, "description");
    const json* attachments = payload_field(payload, "attachment_ids");
    // Absent attachments become an empty array, so the plan is given an array instead of null.
    input.attachment_ids = attachments ? *attachments : json::array();

    const RefundPostingPlan plan = build_refund_posting_plan(tx, side, book_id, input);
    const json entry = create_posted_entry(tx, book_id, plan.entry_payload, headers);
    const std::optional<std::string> entry_id = document_string(entry, "id");
    if (!entry_id) throw ApiError::internal(std::string(side.document->word) + " journal entry id missing");
    // Needs the id of the posted entry, so it cannot move above the posting. Cancelling later
    // finds this stock by that same id.
    apply_document_stock(tx, book_id, *entry_id, refund_date, posting_date, plan.stock);

    // The row id is made here, ahead of the insert, because the source lines, the re-read and the
    // audit record all need it.
    const RefundRow row{crypto::uuid_v4(),
                        party_id,
                        *entry_id,
                        funding_account_id,
                        input.mode == RefundMode::balance ? std::optional(input.refund_account_id) : std::nullopt,
                        input.mode,
                        number,
                        refund_date,
                        currency,
                        plan.amount_total,
                        input.description,
                        now_or_internal()};
    insert_refund_row(tx, side, book_id, row);
    // For a balance refund input.lines was never filled, so an empty list is passed.
    persist_document_source_lines(tx, book_id, side.document->source_type, row.id, *entry_id, input.lines);
    // The response and the audit record share this re-read, so both show the refund as stored and
    // not as requested.
    json refund = get_refund(tx, side, book_id, row.id);
    write_audit(tx, std::string(book_id), side.document->source_type, row.id, "create", headers, std::nullopt, refund);
    return Created(std::move(refund));
}

}  // namespace corvane
