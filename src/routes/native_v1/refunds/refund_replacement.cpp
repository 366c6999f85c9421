/*
 * Replaces a posted refund by reversing its entry and posting a new one, while the refund row
 * keeps its id and number. The header, the mode and the amount or lines are settled first, from
 * the request or, where allowed, from the stored refund. Then the old entry and stock are
 * reversed, the new ones are posted, the statement-line matches are moved and the row is updated.
 * All steps share one Tx, and the ids returned by earlier steps feed the later ones, which fixes
 * their order.
 */
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_carry_over.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matches.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/posted_documents/document_corrections.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/refunds/refund_posting_plan.h"
#include "routes/native_v1/refunds/refund_records.h"
#include "routes/native_v1/refunds/refund_service.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace refund_replacement {

// The mode text the row receives: line content makes a document refund, the balance keys
// (whatever their value) a balance refund, else the stored mode, else "document".
std::string decide_refund_mode(const json& payload, const json& stored) {
    // Line content is tested first, so a payload with both lines and refund_amount becomes a
    // document refund and the amount is not read. A payload that only changes the date keeps the
    // stored mode.
    if (payload_has_document_line_content(payload)) return "document";
    if (payload_field(payload, "refund_amount") != nullptr || payload_field(payload, "refund_account_id") != nullptr)
        return "balance";
    return document_string(stored, "refund_mode").value_or("document");
}

// The later stock, match and row steps are keyed on this id, so an entry without one stops the
// replacement as an internal error.
std::string new_entry_id(const json& entry, const std::string& missing_message) {
    std::optional<std::string> id = document_string(entry, "id");
    if (!id) throw ApiError::internal(missing_message);
    return *id;
}

}  // namespace refund_replacement

WriteResult replace_refund(Tx& tx, const RefundSide& side, std::string_view book_id, std::string_view refund_id,
                           const json& payload) {
    using namespace refund_replacement;
    const HeaderList& headers = tx.headers();
    const std::string word(side.document->word);

    // The stored refund and its posted entry, then the header values: the request's, else
    // the stored ones; the rate only from the request.
    const PostedDocumentState state = load_posted_for_replacement(tx, *side.document, book_id, refund_id);
    // These are references into state, which therefore has to live until the audit row is written
    // with the old document.
    const json& before = state.document;
    const std::string& old_entry_id = state.entry_id;
    const std::string number = document_display_number(*side.document, before);
    const ReplacementHeader header = settle_paid_at_once_replacement(tx, *side.document, book_id, before, payload);
    const std::string& refund_date = header.document_date;
    const std::string& posting_date = header.posting_date;
    const PolicyInfo& policy = header.policy;

    const std::string mode_text = decide_refund_mode(payload, before);
    // Kept apart from the decided mode: stored amounts or lines may stand in for missing ones only
    // if the stored refund already had that mode.
    const std::optional<std::string> stored_mode = document_string(before, "refund_mode");
    RefundPostingInput input;
    input.mode = refund_mode_of(mode_text);
    input.header = {number, refund_date, posting_date, header.currency, header.exchange_rate,
                    policy.functional_currency, header.control_account};
    if (input.mode == RefundMode::balance) {
        // A refund_amount key that is present is read from the request even if its value is null,
        // with no fallback. Without the key, a stored balance refund of 80.00 is posted again at
        // 80.00, while a stored document refund given only refund_account_id is refused.
        if (payload_field(payload, "refund_amount") != nullptr)
            input.refund_amount = required_decimal_positive(payload, "refund_amount");
        else if (stored_mode == std::string("balance"))
            input.refund_amount = document_money(before, "amount_total", "amount_total");
        else
            throw validation_failed(
                "refund_amount is required when replacing a document " + word + " with a balance refund",
                "refund_amount");
        // The request's account is preferred to the stored one. It is resolved again even when
        // unchanged, because the funding account it must differ from may be new in this request.
        input.refund_account_id = resolve_balance_refund_account(
            tx, side, book_id, headers,
            replace_fallback_refund_account(optional_string(payload, "refund_account_id"), before), header.control_account);
    } else if (payload_has_document_line_content(payload)) {
        std::vector<ParsedDocumentInputLine> parsed =
            parse_document_input_lines(tx, book_id, payload, side.document->direction, policy.tax_mode);
        std::optional<std::string> default_account;
        // The default account is looked up only if some line names none, so a request that names
        // an account on each line does not depend on a default.
        if (std::any_of(parsed.begin(), parsed.end(),
                        [](const ParsedDocumentInputLine& line) { return !line.account_id; })) {
            if (std::optional<std::string> named = optional_string(payload, side.document->business_field))
                default_account = resolve_document_business_account(tx, *side.document, book_id, headers, named);
            else
                default_account = load_document_primary_business_account_id_for_entry(
                    tx, book_id, old_entry_id, side.document->business_field, *side.document->line_accounts);
        }
        input.lines = resolve_document_input_lines(tx, book_id, std::move(parsed), "lines",
                                                   *side.document->line_accounts, default_account, policy.tax_mode);
    } else if (stored_mode == std::string("document")) {
        // No new lines were sent, so the lines of the old entry are posted again under the new
        // header.
        input.lines = load_document_input_lines_for_entry(tx, book_id, old_entry_id, side.document->direction);
    } else {
        throw validation_failed("lines are required when replacing a balance " + word + " with a document refund",
                                "lines");
    }
    input.description = replace_fallback_description(optional_string(payload, "description"), before);
    input.attachment_ids = replacement_attachment_ids(payload, state.entry);
    // The old posting goes; statement-line matches are taken first, since the reversal
    // clears them.
    const std::vector<BankLineMatchSnapshot> snapshots =
        matched_bank_line_snapshots_for_entry(tx, book_id, old_entry_id);
    // The reversal carries the posting date of the replacement, not that of the old entry: a March
    // refund replaced with a posting date in April is reversed in April.
    const json reversal_input = {{"reversal_date", posting_date},
                                 {"reason", action_reason(payload, "Replace " + word + " " + number)}};
    const json reversal =
        reverse_entry_with_request_approval(tx, headers, book_id, old_entry_id, payload, reversal_input);
    const std::string reversal_id = new_entry_id(reversal, word + " reversal entry id missing");
    // The stock reversal is tied to the reversing entry, so that entry has to exist first.
    reverse_document_stock(tx, book_id, old_entry_id, reversal_id);

    // Planned once the old movements are undone: goods the refund sent back are on hand
    // again to be sent back by the replacement.
    const RefundPostingPlan plan = build_refund_posting_plan(tx, side, book_id, input);
    const json entry = create_posted_entry(tx, book_id, plan.entry_payload, headers);
    const std::string entry_id = new_entry_id(entry, "replacement " + word + " entry id missing");
    // Stock movements are recorded under the new entry's id, so they follow its creation.
    apply_document_stock(tx, book_id, entry_id, refund_date, posting_date, plan.stock);
    remap_bank_line_matches_after_entry_replacement(tx, book_id, snapshots, old_entry_id, entry_id, headers);

    // The placeholders must keep the order of the arguments below: ?1 and ?2 are the book and the
    // refund, ?3 to ?12 the new values. The number and created_at are not assigned and so stay as
    // they were.
    const std::string assignments = quote_sql_identifier(side.document->party_column) +
                                    " = ?3, journal_entry_id = ?4, funding_account_id = ?5, "
                                    "refund_account_id = ?6, "
                                    "refund_mode = ?7, refund_date = ?8, currency = ?9, amount_total = ?10, "
                                    "status = 'posted', description = ?11, updated_at = ?12";
    // In document mode refund_account_id is written as NULL, which clears the account of an
    // earlier balance refund.
    run_cached(tx.conn(),
               "UPDATE " + quote_sql_identifier(side.document->numbering.table) + " SET " + assignments +
                   " WHERE book_id = ?1 AND id = ?2",
               book_id, refund_id, header.party_id, entry_id, header.control_account,
               input.mode == RefundMode::balance ? std::optional(input.refund_account_id) : std::nullopt, mode_text,
               refund_date, header.currency, decimal_to_scale_text(plan.amount_total, kMoneyPlaces), plan.description,
               now_or_internal());
    // A refund switched to balance mode keeps no stored lines.
    persist_document_source_lines(tx, book_id, side.document->source_type, refund_id, entry_id, input.lines);
    // Read only after the row and its lines are stored, so the audit row and the answer both show
    // the finished replacement.
    json after = get_refund(tx, side, book_id, refund_id);
    write_audit(tx, std::string(book_id), side.document->source_type, refund_id, "replace", headers, before, after);
    return Ok(std::move(after));
}

}  // namespace corvane
