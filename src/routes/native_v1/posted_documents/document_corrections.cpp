/*
 * Corrects documents that are already posted by working on their journal entries: a void reverses
 * the entry, a reopen posts a copy of the former one, a replacement reverses the old entry and
 * posts a new one, and a tax code change edits the entry in place. Each operation loads the
 * document as a before image, runs the kind's checks, changes the journal, then the stock, row and
 * links where they are concerned, and ends with a fresh read for the audit and the answer.
 * PostedDocumentKind supplies the table, columns, wording and optional callbacks, so one flow
 * serves different kinds. All work goes through the caller's Tx and refusals are thrown, so a
 * half-done correction is undone by that Tx and not here.
 */
#include "routes/native_v1/posted_documents/document_corrections.h"

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_carry_over.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/customers_vendors/counterparty_records.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/fiscal_periods/posting_period_lock.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/posted_documents/document_modes.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/document_tax_replacement.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace posted_document_corrections {

// The document as every correction starts: book, caller, the before image.
json load_for_correction(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                         std::string_view document_id) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    // Callers keep this JSON unchanged and hand it to write_audit as the before image, so it has
    // to be read ahead of any write.
    return kind.read(tx, book_id, document_id);
}

bool is_void(const PostedDocumentKind& kind, const json& document) {
    // The void status is the kind's own word. A document without a status compares unequal and so
    // counts as not void.
    return document_string(document, "status") == std::string(kind.void_status);
}

// `message` is the tail of a sentence that starts with the kind's word: "bill" and "must have a
// source entry" give "bill must have a source entry".
std::string posted_entry_id(const PostedDocumentKind& kind, const json& document, std::string_view message) {
    std::optional<std::string> entry_id = document_string(document, "journal_entry_id");
    if (!entry_id) throw ApiError::conflict("SUBLEDGER_NOT_POSTED", std::string(kind.word) + " " + std::string(message));
    return *entry_id;
}

std::string entry_id_of(const json& entry, std::string_view missing_message) {
    std::optional<std::string> id = document_string(entry, "id");
    // Used on entries this request has just written, so a missing id is an internal error and not
    // a conflict the client could resolve.
    if (!id) throw ApiError::internal(std::string(missing_message));
    return *id;
}

// The trimmed text of a non-blank string member, else none.
std::optional<std::string> non_blank_member(const json& payload, std::string_view key) {
    const std::optional<std::string> text = document_string(payload, key);
    if (!text) return std::nullopt;
    // `trimmed` is a view into the local `text`, so the result is copied into a string of its own
    // before returning. Text of white space alone counts as absent, which lets the callers'
    // value_or fallbacks apply.
    const std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// One UPDATE of the kind's table by book and id; `assignments` use ?3 onwards.
void update_document_row(db::Connection& conn, const PostedDocumentKind& kind, std::string_view assignments,
                         std::string_view book_id, std::string_view document_id,
                         const std::vector<std::optional<std::string>>& values) {
    // The table and columns come from the kind's fixed descriptor, never from a request.
    const std::string sql = "UPDATE " + quote_sql_identifier(kind.numbering.table) + " SET " +
                            std::string(assignments) + " WHERE book_id = ?1 AND id = ?2";
    try {
        db::Statement& update = conn.cached(sql);
        update.bind(1, book_id).bind(2, document_id);
        // ?1 and ?2 are taken by the WHERE clause, so values[0] goes to ?3, values[1] to ?4 and so
        // on. A caller's list must follow the numbering it wrote in `assignments`.
        int index = 3;
        for (const std::optional<std::string>& value : values) update.bind(index++, value);
        update.step();
        // The statement is cached under its SQL text and shared by later calls, so it is reset
        // once it has run.
        update.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

WriteResult audited_after(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                          std::string_view document_id, std::string_view action, const json& before) {
    // Read back instead of patching `before`, so the audit and the response show what was stored.
    // Callers therefore come here last, after the row, the links and the source lines are written.
    json after = kind.read(tx, book_id, document_id);
    write_audit(tx, std::string(book_id), document_entity(kind), document_id, action, tx.headers(), before, after);
    // `after` is moved out only once the audit has used it.
    return Ok(std::move(after));
}

// The plan of a posting: the kind's cover of the lines (its links checked), then the
// stock and entry lines.
DocumentPostingPlan plan_posting(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                 const json& document, const DocumentEntryLayout& layout,
                                 const std::vector<DocumentInputLine>& lines, std::string_view number,
                                 std::string_view document_date, std::string_view posting_date,
                                 std::vector<std::string> linked_ids,
                                 const std::optional<std::string>& current_document_id) {
    // A kind without cover_lines plans with an empty cover. `current_document_id` names the
    // document whose own links may stay: a replacement passes its id, while a reopen passes none
    // because the void has already let its links go.
    DocumentLineCover cover;
    if (kind.cover_lines)
        cover = kind.cover_lines(
            tx, DocumentCoverRequest{book_id, document_string(document, kind.party_column).value_or(""),
                                     layout.currency, layout.exchange_rate, std::string(document_date),
                                     std::string(posting_date), &lines, std::string(number),
                                     layout.control_account_id, std::move(linked_ids), current_document_id});
    return plan_document_posting(tx, kind, book_id, layout, lines, number, std::move(cover));
}

}  // namespace posted_document_corrections


// Gathers the document, its entry id and its entry for corrections that need a live posting.
// `refusal` is the suffix of the error code, and `cannot`, `not_posted` and `entry_not_posted` are
// sentence tails. The checks run in a fixed order that decides which refusal a client sees: the
// kind's guard, void, the extra check, no entry, entry not posted.
PostedDocumentState load_posted_for_correction(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                               std::string_view document_id, std::string_view refusal,
                                               std::string_view cannot, std::string_view not_posted,
                                               std::string_view entry_not_posted, const char* guard_action,
                                               const std::function<void(const json&)>& extra_check) {
    using namespace posted_document_corrections;
    PostedDocumentState state;
    state.document = load_for_correction(tx, kind, book_id, document_id);
    // A null `guard_action` skips the guard even when the kind has one; the tax code correction
    // calls it that way.
    if (kind.guard_action && guard_action) kind.guard_action(tx, book_id, document_id, guard_action);
    if (is_void(kind, state.document))
        throw ApiError::conflict(document_code(kind, refusal), std::string(kind.void_status) + " " +
                                                                   std::string(kind.plural) + " " + std::string(cannot));
    if (extra_check) extra_check(state.document);
    state.entry_id = posted_entry_id(kind, state.document, not_posted);
    state.entry = get_entry_from_conn(tx, book_id, state.entry_id);
    // Having an entry id is not enough: the entry must itself stand as posted, or a replacement
    // would go on to reverse an entry that no longer counts as posted.
    if (document_string(state.entry, "status") != std::string("posted"))
        throw ApiError::conflict("ENTRY_NOT_POSTED", std::string(kind.word) + " " + std::string(entry_not_posted));
    return state;
}

namespace posted_document_corrections {

// "Void" or "Cancel": the verb of the default reason.
std::string cancel_verb(const PostedDocumentKind& kind) {
    std::string verb(kind.cancel_action);
    // ASCII arithmetic that needs a lower-case first letter: 'v' is 118, less 97 plus 65 gives 86,
    // 'V'. The kind's cancel_action must therefore start with a to z; an empty one is left as it
    // is.
    if (!verb.empty()) verb[0] = static_cast<char>(verb[0] - 'a' + 'A');
    return verb;
}

// An open item keeps its party and currency; the correction is dated by the action date
// and the control account cannot change.
ReplacementHeader settle_open_item_replacement(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                               const json& before, const json& payload) {
    // party_id stays unset here, in line with the open-item UPDATE, which writes neither party nor
    // currency.
    ReplacementHeader header;
    // The request's date wins, then the stored one; with neither, an empty text goes to
    // checked_date.
    header.document_date = checked_date(
        non_blank_member(payload, kind.date_column).value_or(document_string(before, kind.date_column).value_or("")),
        kind.date_column);
    // Falls back from the request to the stored due date and then to the new document date, so a
    // document without a due date falls due on its own date.
    header.due_date =
        checked_date(non_blank_member(payload, kind.due_column)
                         .value_or(document_string(before, kind.due_column).value_or(header.document_date)),
                     kind.due_column);
    // Compared as text, which relies on the checked dates sorting in date order. The stored due
    // date can fail too: with 31 May stored, moving the document to 10 June without sending a new
    // due date is refused.
    if (header.due_date < header.document_date)
        throw validation_failed(std::string(kind.due_column) + " must be on or after " + std::string(kind.date_column),
                                std::string(kind.due_column));
    // This is the date of the correction itself, used for both the reversal and the new entry. It
    // has no tie to the document date here, unlike the paid-at-once case.
    header.posting_date = optional_action_date(payload, "posting_date");
    // The policy is the one in force on the document date, not on the correction date, so a
    // backdated replacement follows the rules of its own time.
    header.policy = effective_policy_info(tx, book_id, header.document_date);
    // Taken from the stored document; a currency in the request is not consulted here. The
    // functional currency steps in when none is stored, so the policy must be known first.
    header.currency = document_string(before, "currency").value_or(header.policy.functional_currency);
    // The rate is read again: the old entry's rate is never carried over.
    header.exchange_rate = resolve_exchange_rate(payload, header.currency, header.policy);
    header.control_account = resolve_correction_control_account(
        tx, book_id, tx.headers(), kind, payload, kind.control_account_of(tx, book_id, before),
        "replaced " + std::string(kind.plural) + " must keep the original " + std::string(kind.control_word) +
            " control account");
    return header;
}

// The lines of a replacement: the request's line content, its lines naming no account on
// the requested business account or else the one inferred from the old entry; without line
// content the old entry's lines.
std::vector<DocumentInputLine> replacement_lines(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                                 const json& payload, const json& before,
                                                 const std::string& old_entry_id, const std::string& tax_mode,
                                                 std::uint32_t places) {
    // A request that changes, say, just a date brings no line content. The lines then come from
    // the old entry, so this has to run while that entry is still the document's posting.
    if (!payload_has_document_line_content(payload)) {
        ensure_lines_to_reload(kind, before);
        return load_document_input_lines_for_entry(tx, book_id, old_entry_id, kind.direction);
    }
    std::vector<ParsedDocumentInputLine> parsed =
        parse_document_input_lines(tx, book_id, payload, kind.direction, tax_mode, places);
    // Resolved only when some line names no account, so a request whose lines are complete does
    // not depend on a default being found.
    std::optional<std::string> default_account;
    if (lines_need_document_business_account(tx, book_id, kind, parsed)) {
        // A document paid at once names its business account only with a non-blank text.
        const bool named = kind.paid_at_once ? non_blank_member(payload, kind.business_field).has_value()
                                             : payload_field(payload, kind.business_field) != nullptr;
        if (named)
            default_account = resolve_document_business_account(tx, kind, book_id, tx.headers(),
                                                                optional_string(payload, kind.business_field));
        else
            default_account = load_document_primary_business_account_id_for_entry(
                tx, book_id, old_entry_id, kind.business_field, *kind.line_accounts);
    }
    // The parsed lines are moved in, so the question whether a default account is needed has to be
    // answered before this call.
    return resolve_document_input_lines(tx, book_id, std::move(parsed), "lines", *kind.line_accounts,
                                        default_account, tax_mode, places);
}

}  // namespace posted_document_corrections

// Open to other flows that replace a posting, so that they refuse with the same codes and wording
// as replace_posted_document. Its guard action is "replace" and it adds no extra check.
PostedDocumentState load_posted_for_replacement(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                                std::string_view document_id) {
    return load_posted_for_correction(tx, kind, book_id, document_id, "REPLACE_NOT_ALLOWED", "cannot be replaced",
                                      "must be posted before it can be replaced",
                                      "replacement requires a posted source entry", "replace", {});
}

ReplacementHeader settle_paid_at_once_replacement(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                                  const json& before, const json& payload) {
    using posted_document_corrections::non_blank_member;
    ReplacementHeader header;
    // The party may change here, since no open balance hangs on it. The stored one fills in when
    // the request names none, and either is then checked against the book.
    header.party_id = non_blank_member(payload, kind.party_column)
                          .value_or(replace_fallback_text(before, kind.party_column));
    ensure_party_exists(tx, kind.party, book_id, header.party_id);
    header.document_date = checked_date(
        non_blank_member(payload, kind.date_column).value_or(replace_fallback_text(before, kind.date_column)),
        kind.date_column);
    // Defaults to the document date, where an open item takes the action date: the replacement of
    // a document paid at once keeps the day it was paid unless told otherwise.
    header.posting_date =
        checked_date(non_blank_member(payload, "posting_date").value_or(header.document_date), "posting_date");
    // Equal dates pass; a document of 10 June cannot be posted on 9 June.
    if (header.posting_date < header.document_date)
        throw validation_failed("posting_date must be on or after " + std::string(kind.date_column), "posting_date");
    // Upper-cased before the rate is looked up, so "eur" and "EUR" resolve alike and the row
    // stores a single form.
    header.currency =
        ascii_upper(non_blank_member(payload, "currency").value_or(replace_fallback_text(before, "currency")));
    header.policy = effective_policy_info(tx, book_id, header.document_date);
    // Needs both the currency and the policy settled above; a rate used by the old entry is not
    // taken over.
    header.exchange_rate = resolve_exchange_rate(payload, header.currency, header.policy);
    // The control account may change as well, unlike that of an open item; the stored one is the
    // fallback.
    header.control_account = resolve_document_control_account(
        tx, kind, book_id, tx.headers(),
        replace_fallback_reference(non_blank_member(payload, kind.control_column), before, kind.control_column));
    return header;
}


// Swaps one entry for another and returns the new id. It touches the journal and the bank line
// matches and nothing else: storing the id on the document, moving stock, syncing links and
// auditing stay with the caller.
std::string repost_document_entry(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                  const std::string& old_entry_id, const json& payload,
                                  const std::string& reversal_date, const std::string& reason,
                                  const json& new_entry) {
    using namespace posted_document_corrections;
    // Taken before the reversal, which clears the matches.
    const std::vector<BankLineMatchSnapshot> snapshots =
        matched_bank_line_snapshots_for_entry(tx, book_id, old_entry_id);
    // The date and reason are built here, while the request's payload travels beside them to the
    // approval step of the reversal.
    const json reversal_input = {{"reversal_date", reversal_date}, {"reason", reason}};
    reverse_entry_with_request_approval(tx, tx.headers(), book_id, old_entry_id, payload, reversal_input);
    const json entry = create_posted_entry(tx, book_id, new_entry, tx.headers());
    const std::string entry_id = entry_id_of(entry, "replacement " + std::string(kind.word) + " entry id missing");
    // Runs last because it needs the ids of both entries: the matches saved at the start are
    // attached to the new entry in place of the old one.
    remap_bank_line_matches_after_entry_replacement(tx, book_id, snapshots, old_entry_id, entry_id, tx.headers());
    return entry_id;
}

// Reverses the entry and its stock, then marks the row void. Every refusal decided here comes
// before the reversal, the first write.
WriteResult void_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                 std::string_view document_id, const json& payload) {
    using namespace posted_document_corrections;
    const json before = load_for_correction(tx, kind, book_id, document_id);
    // The guard is told the kind's own cancel action, which is also the action name written to the
    // audit.
    if (kind.guard_action) kind.guard_action(tx, book_id, document_id, kind.cancel_action);
    // The error code is built from the kind's status: a void status of "void" gives the suffix
    // ALREADY_VOID.
    if (is_void(kind, before))
        throw ApiError::conflict(document_code(kind, "ALREADY_" + ascii_upper(kind.void_status)),
                                 std::string(kind.word) + " is already " + std::string(kind.void_status));
    // Runs after the already-void check, so this callback can count on a document that is not
    // void.
    if (kind.guard_void) kind.guard_void(before);
    if (kind.has_amount_due) {
        // Both at the currency's places: a document an earlier build kept with more places
        // (15413.50 yen) is whole again at what its entry posted (15,414).
        const PolicyInfo policy =
            effective_policy_info(tx, book_id, document_string(before, kind.date_column).value_or(""));
        const std::uint32_t places =
            document_currency_places(policy, document_string(before, "currency").value_or(policy.functional_currency));
        // Handed to document_gross_amount together with the entry id. The gross is what the due
        // amount is measured against, so amount_total is not compared with it directly.
        const Decimal amount_total = document_money(before, "amount_total", "amount_total");
        const Decimal gross = round_money(
            document_gross_amount(tx, book_id, document_string(before, "journal_entry_id"), amount_total), places);
        const Decimal amount_due = document_money_at(before, "amount_due", "amount_due", places);
        // Only a wholly unsettled document may be voided. With a gross of 1000 and 200 paid, 800
        // is due, the two differ and the void is refused; otherwise the payment would be left
        // settling a reversed entry.
        if (amount_due != gross)
            throw ApiError::conflict(document_code(kind, "VOID_NOT_ALLOWED"), std::string(kind.void_blocked_message));
    }
    const std::string entry_id =
        posted_entry_id(kind, before, "must be posted before it can be " + std::string(kind.cancelled_word));
    const std::string number = document_display_number(kind, before);
    // The reversal is dated by the request's action_date. For a kind with the action "void" and
    // the word "bill", the default reason for number 17 reads "Void bill 17".
    const json reversal_input = {
        {"reversal_date", optional_action_date(payload, "action_date")},
        {"reason", action_reason(payload, cancel_verb(kind) + " " + std::string(kind.word) + " " + number)}};
    const json reversal =
        reverse_entry_with_request_approval(tx, tx.headers(), book_id, entry_id, payload, reversal_input);
    const std::string reversal_id = entry_id_of(reversal, std::string(kind.word) + " reversal entry id missing");
    // Needs both ids: the movements to undo belong to the original entry, and the reversal is the
    // entry that answers for undoing them.
    reverse_document_stock(tx, book_id, entry_id, reversal_id);
    // Nothing is due any more, written at the document's places.
    const std::string nothing = money_text(Decimal(), document_money_places(before));
    // Both columns share ?3, so one list of values serves either. amount_due takes precedence when
    // a kind has it; a kind with neither column changes just its status. journal_entry_id is left
    // alone on purpose of order: a later reopen finds the former entry through it.
    if (kind.has_amount_due || !kind.cleared_amount_column.empty())
        update_document_row(tx, kind,
                            quote_sql_identifier(kind.has_amount_due ? std::string_view("amount_due")
                                                                     : kind.cleared_amount_column) +
                                " = ?3, status = ?4, updated_at = ?5",
                            book_id, document_id, {nothing, std::string(kind.void_status), now_or_internal()});
    else
        update_document_row(tx, kind, "status = ?3, updated_at = ?4", book_id, document_id,
                            {std::string(kind.void_status), now_or_internal()});
    // The document keeps its list, so a reopen links the same documents again.
    if (kind.sync_links) kind.sync_links(tx, book_id, document_id, document_linked_ids(kind, before), {});
    return audited_after(tx, kind, book_id, document_id, kind.cancel_action, before);
}

namespace posted_document_corrections {

// A reopened line document: its lines and stock posted again, the full gross due,
// "overdue" once past its due date.
void reopen_line_document_row(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                              std::string_view document_id, const json& before, const std::string& former_entry_id,
                              const std::string& entry_id, const std::string& posting_date,
                              const std::string& number, const DocumentStockPlan& stock) {
    // Stays empty for a document that posts no lines, such as one in balance mode; the later steps
    // accept the empty list.
    std::vector<DocumentInputLine> lines;
    if (document_posts_lines(kind, before))
        lines = load_document_input_lines_for_entry(tx, book_id, former_entry_id, kind.direction);
    // The void left this list on the row, so it still names the documents that were linked before.
    const std::vector<std::string> linked_ids = document_linked_ids(kind, before);
    if (kind.cover_lines) {
        // The linked documents are checked again as a new posting would: the void let
        // them go, so each must still be free.
        const std::optional<std::string> control_account = kind.control_account_of(tx, book_id, before);
        if (!control_account)
            throw ApiError::conflict(document_code(kind, std::string(kind.control_code) + "_ACCOUNT_MISSING"),
                                     std::string(kind.word) + " " + std::string(kind.control_word) +
                                         " control account could not be resolved");
        // Serves the checks of the cover alone, hence a gross of zero and an empty functional
        // currency. The rate is the former entry's, because the reopened entry is a copy of that
        // one.
        const DocumentEntryLayout layout{*control_account, document_string(before, "currency").value_or(""),
                                         load_entry_exchange_rate(tx, former_entry_id), Decimal(), ""};
        // The returned plan is dropped: the copy is already posted and its stock comes in through
        // `stock`. What counts is that a link taken meanwhile makes this throw, which leaves it to
        // the Tx to undo the copy.
        plan_posting(tx, kind, book_id, before, layout, lines, number,
                     document_string(before, kind.date_column).value_or(posting_date), posting_date, linked_ids,
                     std::nullopt);
    }
    // Both dates are the posting date, so the goods move again on the day of the reopen and not on
    // the document's original date.
    apply_document_stock(tx, book_id, entry_id, posting_date, posting_date, stock);

    if (kind.has_amount_due) {
        const Decimal amount_total = decimal_from_text(document_string(before, "amount_total").value_or("0"),
                                                       "amount_total");
        // The gross comes by way of the former entry, the one the new entry was copied from, so
        // the amount due agrees with what has just been posted.
        const Decimal gross = document_gross_amount(tx, book_id, former_entry_id, amount_total);
        const std::string due_date = document_string(before, kind.due_column).value_or(posting_date);
        // Strictly earlier: a document due on 10 June and reopened on 10 June is not overdue,
        // reopened on 11 June it is. In the other case the gross is passed twice, as nothing has
        // been settled on a document that could be voided.
        const std::string status = due_date < posting_date
                                       ? std::string("overdue")
                                       : derive_open_item_status(gross, gross, std::nullopt, kind.statuses,
                                                                 kind.reopen_status, "status");
        // The row must point at the copy from now on, because later corrections act on the entry
        // named by journal_entry_id and the former one is reversed.
        update_document_row(tx, kind, "journal_entry_id = ?3, amount_due = ?4, status = ?5, updated_at = ?6",
                            book_id, document_id,
                            {entry_id, money_text(gross, document_money_places(before)), status, now_or_internal()});
    } else {
        // Without an amount due there is nothing to derive, so the kind's fixed reopen status is
        // written.
        update_document_row(tx, kind, "journal_entry_id = ?3, status = ?4, updated_at = ?5", book_id, document_id,
                            {entry_id, std::string(kind.reopen_status), now_or_internal()});
    }
    // Stored under the new entry id, since later corrections load the lines by the entry the
    // document holds.
    persist_document_source_lines(tx, book_id, document_entity(kind), document_id, entry_id, lines);
    // The mirror of the void, which went from the linked ids to none; here the earlier set is
    // empty and the new set is the kept list.
    if (kind.sync_links) kind.sync_links(tx, book_id, document_id, {}, linked_ids);
}

}  // namespace posted_document_corrections

// Brings a void document back by posting a copy of its former entry under a new date. Stock is
// planned before the copy and applied after it.
WriteResult reopen_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                   std::string_view document_id, const json& payload) {
    using namespace posted_document_corrections;
    const json before = load_for_correction(tx, kind, book_id, document_id);
    if (kind.guard_action) kind.guard_action(tx, book_id, document_id, "reopen");
    if (!is_void(kind, before))
        throw ApiError::conflict(document_code(kind, "REOPEN_NOT_ALLOWED"),
                                 "only " + std::string(kind.void_status) + " " + std::string(kind.plural) +
                                     " may be reopened");
    // Still on the row after a void, which does not clear it. It names the reversed original that
    // is copied below.
    const std::string former_entry_id = posted_entry_id(kind, before, "must have a source entry");
    // Concerns only documents posted from a balance: the party must still hold the amount, which
    // may have been used since the void. Checked before anything is posted.
    if (kind.modes && kind.modes->ensure_balance_held && !document_posts_lines(kind, before))
        kind.modes->ensure_balance_held(tx, book_id, replace_fallback_text(before, kind.party_column),
                                        document_string(before, "currency").value_or(""),
                                        document_money(before, "amount_total", "amount_total"),
                                        document_money_places(before), std::string(document_id));
    const std::string posting_date = optional_action_date(payload, "posting_date");
    // Refuses a closed period before the stock is planned or the copy is posted.
    ensure_posting_period_open(tx, book_id, posting_date, false);
    const std::string number = document_display_number(kind, before);
    const std::string description = action_reason(payload, "Reopen " + std::string(kind.word) + " " + number);
    // The stock is copied from the earlier entry's movements, planned before the copy of the
    // entry is posted: a movement that now takes the last units puts the rest of their
    // value on the copy.
    const DocumentStockPlan stock =
        kind.reopen_row ? DocumentStockPlan{} : plan_reapplied_document_stock(tx, book_id, former_entry_id);
    // Extra lines for the copy, carrying the cost that the stock plan could not place on a
    // movement. They stay empty when the plan has none, and the entry is then a plain copy.
    std::vector<json> residual_lines;
    if (!stock.cost_support_lines.empty()) {
        std::int64_t line_no = 1;
        append_document_stock_cost_lines(residual_lines, line_no,
                                         effective_policy_info(tx, book_id, posting_date).functional_currency, stock);
    }
    // Copied from the former entry and not built from the request, so apart from the residual
    // lines the document's posting returns as it was, under the new date and description.
    const json entry = clone_posted_document_entry(tx, book_id, former_entry_id, posting_date, "reopen", description,
                                                   tx.headers(), std::move(residual_lines));
    const std::string entry_id = entry_id_of(entry, "reopened " + std::string(kind.word) + " entry id missing");
    // A kind with reopen_row takes over the whole row step, stock included, which is why the plan
    // above is left empty for it. Other kinds go through the shared line-document step.
    if (kind.reopen_row)
        kind.reopen_row(tx, tx.headers(), book_id, before, former_entry_id, entry_id, posting_date);
    else
        reopen_line_document_row(tx, kind, book_id, document_id, before, former_entry_id, entry_id, posting_date,
                                 number, stock);
    return audited_after(tx, kind, book_id, document_id, "reopen", before);
}

// Settles and checks the new header, lines and amounts first, then reverses the old entry and
// posts the new one under the same document number, and finally rewrites the row. The id and
// number of the document do not change, only its entry.
WriteResult replace_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                    std::string_view document_id, const json& payload) {
    using namespace posted_document_corrections;
    const PostedDocumentState state = load_posted_for_replacement(tx, kind, book_id, document_id);
    const json& before = state.document;
    const std::string& old_entry_id = state.entry_id;
    const JournalEntry& old_entry = state.entry;

    // Both branches fill the same header, so the steps below need not know which rules applied.
    const ReplacementHeader header = kind.paid_at_once
                                         ? settle_paid_at_once_replacement(tx, kind, book_id, before, payload)
                                         : settle_open_item_replacement(tx, kind, book_id, before, payload);
    const std::string& document_date = header.document_date;
    const std::string& correction_date = header.posting_date;
    const PolicyInfo& policy = header.policy;
    const std::string& currency = header.currency;
    const std::uint32_t places = document_currency_places(policy, currency);
    const Decimal& exchange_rate = header.exchange_rate;
    const std::string& control_account = header.control_account;

    // Mode, lines and amounts. A kind with modes decides its mode again; a balance has no lines.
    std::string mode;
    // Set only when the mode is not the document mode. From here on its presence is the switch: no
    // lines are read and the totals come from its amount.
    std::optional<DocumentBalance> balance;
    if (kind.modes) {
        mode = replacement_mode(kind, payload, before);
        if (mode != kDocumentMode)
            balance = replacement_balance(tx, kind, book_id, tx.headers(), payload, before, control_account, places);
        // Checked before the reversal, with the document's own id passed along, as its old posting
        // still stands at this point.
        if (balance && kind.modes->ensure_balance_held)
            kind.modes->ensure_balance_held(tx, book_id, header.party_id, currency, balance->amount, places,
                                            std::string(document_id));
    }
    // The lines are read while the old entry is still in force, since they may come from it.
    const std::vector<DocumentInputLine> lines =
        balance ? std::vector<DocumentInputLine>{}
                : replacement_lines(tx, kind, book_id, payload, before, old_entry_id, policy.tax_mode, places);
    // Kept apart from the new list because sync_links needs both: with A and B before and B and C
    // requested, it can tell that A is let go and C is added.
    const std::vector<std::string> previous_links = document_linked_ids(kind, before);
    std::vector<std::string> linked_ids = previous_links;
    // Leaving the field out keeps the present links; sending it replaces the whole list and does
    // not add to it.
    if (!kind.linked_field.empty() && payload_field(payload, kind.linked_field) != nullptr)
        linked_ids = optional_string_array(payload_field(payload, kind.linked_field), kind.linked_field);
    // A balance has no tax to add, so gross and total are the same amount.
    const DocumentLineTotals totals =
        balance ? DocumentLineTotals{balance->amount, balance->amount, ""} : document_line_totals(lines);
    // Stays zero for a kind without an amount due, which does not store it.
    Decimal amount_due;
    if (kind.has_amount_due) {
        const Decimal old_gross = round_money(
            document_gross_amount(tx, book_id, old_entry_id,
                                  decimal_from_text(document_string(before, "amount_total").value_or("0"), "amount_total")),
            places);
        const Decimal stored_due =
            round_money(decimal_from_text(document_string(before, "amount_due").value_or("0"), "amount_due"), places);
        // Both at the document's places: the differences are exact.
        const Decimal settled = old_gross - stored_due;
        // What was settled on the old posting carries over to the new one. An old gross of 1000
        // with 700 due means 300 settled: a new gross of 900 leaves 600 due, while 250 is refused
        // because it lies below the 300. This is decided before anything is written.
        if (totals.gross < settled)
            throw validation_failed(
                "replacement gross amount cannot be less than the amount already settled or credited", "lines");
        amount_due = totals.gross - settled;
        validate_remaining_balance(totals.gross, amount_due, "amount_due");
    }

    // Reversal of the old posting. Statement-line matches are taken first: the reversal
    // clears them.
    const std::string number = document_display_number(kind, before);
    const std::vector<BankLineMatchSnapshot> snapshots =
        matched_bank_line_snapshots_for_entry(tx, book_id, old_entry_id);
    // The reversal and the new entry bear the same correction date, so the old amounts leave and
    // the new ones arrive in one period.
    const json reversal_input = {
        {"reversal_date", correction_date},
        {"reason", action_reason(payload, "Replace " + std::string(kind.word) + " " + number)}};
    const json reversal =
        reverse_entry_with_request_approval(tx, tx.headers(), book_id, old_entry_id, payload, reversal_input);
    const std::string reversal_id = entry_id_of(reversal, std::string(kind.word) + " reversal entry id missing");
    // Undone before planning, so the new issue is priced at the restored carrying cost.
    reverse_document_stock(tx, book_id, old_entry_id, reversal_id);

    // New posting; the document's own links stay acceptable to its cover.
    const DocumentEntryLayout layout{control_account, currency, exchange_rate, totals.gross,
                                     policy.functional_currency, balance, policy.scale, places};
    // `linked_ids` is moved away here; the steps below use plan.linked_ids instead.
    DocumentPostingPlan plan = plan_posting(tx, kind, book_id, before, layout, lines, number, document_date,
                                            correction_date, std::move(linked_ids), std::string(document_id));
    // The request's text comes first, then the stored one, and the layout helper gets the lines
    // and number to work with as well.
    const std::string description = document_entry_description(
        kind, replace_fallback_description(optional_string(payload, "description"), before), lines, number);
    // Only plan.lines is moved out; plan.stock and plan.linked_ids are still read afterwards.
    const json entry = create_posted_entry(
        tx, book_id,
        document_entry_payload(kind, document_date, correction_date, number, description,
                               replacement_attachment_ids(payload, old_entry), entry_line_payloads(std::move(plan.lines))),
        tx.headers());
    const std::string entry_id = entry_id_of(entry, "replacement " + std::string(kind.word) + " entry id missing");
    // Follows the posting because the movements are booked under the new entry's id.
    apply_document_stock(tx, book_id, entry_id, document_date, correction_date, plan.stock);
    // Comes after the new entry exists: the matches saved before the reversal are put on it, so
    // reconciled statement lines stay matched.
    remap_bank_line_matches_after_entry_replacement(tx, book_id, snapshots, old_entry_id, entry_id, tx.headers());

    // Records.
    if (kind.paid_at_once) {
        // The placeholders run from ?3 to ?11 in the order of `values` below; a column added to
        // one must be added at the same position in the other.
        std::string assignments = quote_sql_identifier(kind.party_column) + " = ?3, journal_entry_id = ?4, " +
                                  quote_sql_identifier(kind.control_column) + " = ?5, " +
                                  quote_sql_identifier(kind.date_column) +
                                  " = ?6, currency = ?7, amount_total = ?8, status = ?9, description = ?10, "
                                  "updated_at = ?11";
        std::vector<std::optional<std::string>> values{header.party_id,
                                                       entry_id,
                                                       control_account,
                                                       document_date,
                                                       currency,
                                                       money_text(totals.amount_total, places),
                                                       std::string(kind.default_status),
                                                       description,
                                                       now_or_internal()};
        // These two continue the numbering at ?12 and ?13, so they must be pushed after the nine
        // values above.
        if (kind.modes) {
            // A document switched to balance mode keeps no stored lines: `lines` is empty.
            assignments += ", " + quote_sql_identifier(kind.modes->column) + " = ?12, " +
                           quote_sql_identifier(kind.modes->account_column) + " = ?13";
            values.push_back(mode);
            // Written in document mode too, as no value, so that an account from an earlier
            // balance mode does not linger on the row.
            values.push_back(balance ? std::optional(balance->account_id) : std::nullopt);
        }
        update_document_row(tx, kind, assignments, book_id, document_id, values);
        persist_document_source_lines(tx, book_id, document_entity(kind), document_id, entry_id, lines);
        // A document paid at once is finished here; the credit and due-date handling below belongs
        // to open items.
        return audited_after(tx, kind, book_id, document_id, "replace", before);
    }
    // The settled amount mixes payments and credits. The credited part is looked up apart, by a
    // reference made of the kind's word and the document number, so that the status can take
    // account of it.
    const Decimal credited = load_document_credit_note_total(
        tx, book_id, document_credit_note_source_ref(kind.word, number), control_account);
    const std::string status = derive_replaced_document_status(
        document_string(before, "status").value_or(std::string(kind.default_status)), totals.gross, amount_due,
        credited, kind.default_status);
    // Party and currency are absent from this list, which is how an open item keeps them.
    std::string assignments = "journal_entry_id = ?3, " + quote_sql_identifier(kind.control_column) + " = ?4, " +
                              quote_sql_identifier(kind.date_column) + " = ?5, " +
                              quote_sql_identifier(kind.due_column) +
                              " = ?6, amount_total = ?7, amount_due = ?8, status = ?9, description = ?10, "
                              "updated_at = ?11";
    std::vector<std::optional<std::string>> values{entry_id,        control_account,
                                                   document_date,   header.due_date,
                                                   money_text(totals.amount_total, places),
                                                   money_text(amount_due, places),
                                                   status,          description,
                                                   now_or_internal()};
    // The links are stored as JSON text: ids a and b become ["a","b"] and an empty list becomes
    // []. The value takes ?12, right after the nine above.
    if (!kind.linked_column.empty()) {
        assignments += ", " + quote_sql_identifier(kind.linked_column) + " = ?12";
        values.push_back(json(plan.linked_ids).dump());
    }
    update_document_row(tx, kind, assignments, book_id, document_id, values);
    if (kind.sync_links) kind.sync_links(tx, book_id, document_id, previous_links, plan.linked_ids);
    // The new lines go under the new entry id, where the next correction will look for them.
    persist_document_source_lines(tx, book_id, document_entity(kind), document_id, entry_id, lines);
    return audited_after(tx, kind, book_id, document_id, "replace", before);
}

// Changes the tax code on the posted entry itself: no reversal, no new entry and the same entry id
// before and after. Stock, links and bank line matches are therefore left alone. It passes no
// guard action, so the kind's guard is not asked.
WriteResult replace_posted_document_tax_code(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                             std::string_view document_id, const json& payload) {
    using namespace posted_document_corrections;
    const PostedDocumentState state = load_posted_for_correction(
        tx, kind, book_id, document_id, "TAX_REPLACE_NOT_ALLOWED", "cannot replace tax codes",
        "must be posted before tax codes can be corrected", "tax code correction requires a posted source entry",
        nullptr, {});
    const json& before = state.document;
    const std::string& entry_id = state.entry_id;
    // Read before the change, so it can serve as the before image of the entry's audit record.
    const JournalEntry& entry_before = state.entry;
    // Read after the document checks, so a void document is refused as such even when the codes
    // are missing from the request.
    const std::string source_tax_code_id = required_string(payload, "source_tax_code_id");
    const std::string replacement_tax_code_id = required_string(payload, "replacement_tax_code_id");
    replace_document_tax_code_for_entry(tx, book_id, entry_id, kind.direction, source_tax_code_id,
                                        replacement_tax_code_id, optional_string(payload, "tax_override_reason"));
    // The correction lives in the entry; the row gets nothing but a new time stamp.
    update_document_row(tx, kind, "updated_at = ?3", book_id, document_id, {now_or_internal()});
    json after = kind.read(tx, book_id, document_id);
    const JournalEntry entry_after = get_entry_from_conn(tx, book_id, entry_id);
    // Two records are written, one for the entry and one for the document, so the change shows up
    // in the history of either. The other corrections here write only the document's.
    write_audit(tx, std::string(book_id), "journal_entry", entry_id, "replace_tax_code", tx.headers(), entry_before,
                entry_after);
    write_audit(tx, std::string(book_id), document_entity(kind), document_id, "replace_tax_code", tx.headers(), before,
                after);
    return Ok(std::move(after));
}

}  // namespace corvane
