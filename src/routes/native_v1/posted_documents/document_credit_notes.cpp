/*
 * Posts credit notes against posted documents and takes their effect back when a note's entry is
 * reversed. Crediting reads the document, finds how much may still be credited, builds a journal
 * entry from requested lines or from one amount, posts it, moves stock and lowers the amount due.
 * The entry's source reference is the link back: reversal parses the kind and number from it,
 * finds the document again and raises its due by what the note settled on the control account.
 * Both directions therefore rely on one reference format, one control account and the same
 * rounding places.
 */
#include "routes/native_v1/posted_documents/document_credit_notes.h"

#include <algorithm>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/credit_note_tax_lines.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/document_tax_postings.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"
#include "state/timestamps.h"

namespace corvane {

using nlohmann::json;

namespace posted_document_credit_notes {

using u128 = unsigned __int128;

// Multiplies step by step so that a value outgrowing 128 bits throws instead of wrapping into a
// wrong share. With no places the value comes back unchanged; 12 scaled up by 3 places becomes
// 12000.
u128 checked_scale_up(u128 value, std::uint32_t places) {
    for (std::uint32_t i = 0; i < places; ++i)
        if (__builtin_mul_overflow(value, static_cast<u128>(10), &value))
            throw DecimalOverflow("decimal division overflow");
    return value;
}

// Due and status go out in one statement, so a reader never finds a new due beside an old status.
// Both values are decided by the caller, which has already read the document; nothing is derived
// here. The amount is stored as text at the document's places.
void update_document_due_and_status(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                         std::string_view document_id, const Decimal& amount_due, std::uint32_t places,
                         std::string_view status) {
    // The table comes from the kind's fixed descriptor, never from a request.
    const std::string sql = "UPDATE " + quote_sql_identifier(kind.numbering.table) +
                            " SET amount_due = ?3, status = ?4, updated_at = ?5 WHERE book_id = ?1 AND id = ?2";
    try {
        db::Statement& update = conn.cached(sql);
        update.bind(1, book_id).bind(2, document_id).bind(3, money_text(amount_due, places));
        update.bind(4, status).bind(5, now_or_internal());
        update.step();
        // The statement stays in the connection's cache, so it is reset here to be ready for its
        // next use.
        update.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

// The document's business account for a note's lines that name none: the request's
// reference, else the one business account of the document's entry (an entry id that is
// absent ends in that lookup's refusal).
std::string credit_business_account(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                                    const HeaderList& headers, const json& payload, const json& document,
                                    bool infer_without_entry) {
    if (const std::optional<std::string> reference = optional_string(payload, kind.business_field))
        return resolve_document_business_account(conn, kind, book_id, headers, reference);
    const std::optional<std::string> entry_id = document_string(document, "journal_entry_id");
    // Crediting by lines passes true, so a document without an entry id goes into the entry lookup
    // with an empty one. Crediting by amount passes false, and such a document falls through to
    // the kind's own resolution without a reference.
    if (entry_id || infer_without_entry)
        return load_document_primary_business_account_id_for_entry(conn, book_id, entry_id.value_or(""),
                                                                   kind.business_field, *kind.line_accounts);
    return resolve_document_business_account(conn, kind, book_id, headers, std::nullopt);
}

// What a credit note moved on the document's control account, on the side that settles
// the document, in source amounts.
Decimal settled_on_control_account(const PostedDocumentKind& kind, const JournalEntry& note,
                                   std::string_view control_account_id) {
    // A document that debits its control account is settled by a credit there, so the note's
    // credit column is the one to read; for the other kinds it is the debit column.
    const std::string_view column = kind.control_on_debit ? "credit_source" : "debit_source";
    Decimal total;
    const json* lines = payload_field(note, "lines");
    if (lines == nullptr || !lines->is_array()) return total;
    for (const json& line : *lines) {
        // The excess line sits on its own account and is left out here whenever that differs from
        // the control account. Several lines on the control account add up, and one without the
        // wanted column adds zero.
        if (document_string(line, "account_id") != std::string(control_account_id)) continue;
        total += decimal_from_text(document_string(line, column).value_or("0"), column);
    }
    // Amounts the journal keeps at the document's places: the sum is exact.
    return total;
}

// The kind and number of the document a credit-note entry credits, from its source reference.
struct CreditedDocument {
    // Points at the descriptor the kind lookup returned and is not null: credited_document_of
    // throws before it would hand out an unknown kind.
    const PostedDocumentKind* kind;
    std::string number;
};
CreditedDocument credited_document_of(const JournalEntry& note) {
    const std::optional<std::string> source_ref = document_string(note, "source_ref");
    if (!source_ref) throw ApiError::internal("credit note source_ref missing");
    constexpr std::string_view kPrefix = "credit-note:";
    // The prefix is 12 characters long, so the part cut off below starts right after its colon.
    if (source_ref->size() < 12 || !source_ref->starts_with(kPrefix))
        throw ApiError::internal("credit note source_ref is invalid");
    const std::string_view rest = std::string_view(*source_ref).substr(kPrefix.size());
    // The first colon ends the kind word and the rest is the number, which may hold colons itself:
    // "credit-note:invoice:A:7" gives "invoice" and "A:7". Blanks around either part are dropped,
    // and a part that is then empty is refused.
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) throw ApiError::internal("credit note source_ref is invalid");
    const std::string kind_word(trim_white_space(rest.substr(0, colon)));
    std::string number(trim_white_space(rest.substr(colon + 1)));
    if (kind_word.empty() || number.empty()) throw ApiError::internal("credit note source_ref is invalid");
    const PostedDocumentKind* kind = credit_note_document_kind(kind_word);
    if (kind == nullptr) throw ApiError::internal("credit note document kind is unsupported");
    return {kind, std::move(number)};
}

}  // namespace posted_document_credit_notes

// Multiplies first and divides once in whole numbers, so there is a single rounding. For 50 x 20 /
// 120 at 2 places the numerator is 1000 x 100 = 100000, the denominator 120, the quotient 833 with
// remainder 40, and the result 8.33.
Decimal proportional_share(const Decimal& amount, const Decimal& part, const Decimal& whole, std::uint32_t places) {
    using namespace posted_document_credit_notes;
    // Dropping trailing zeros keeps the scales small, and with them the powers of ten below, so
    // fewer amounts run into the overflow refusal.
    const Decimal product = (amount * part).normalized();
    const Decimal divisor = whole.normalized();
    if (divisor.is_zero()) throw ApiError::internal("proportional share of a zero whole");
    // product / divisor = (p / 10^sp) / (d / 10^sd); to n places: p * 10^(sd+n) / (d * 10^sp).
    const u128 numerator = checked_scale_up(product.mantissa(), divisor.scale() + places);
    const u128 denominator = checked_scale_up(divisor.mantissa(), product.scale());
    u128 quotient = numerator / denominator;
    const u128 remainder = numerator % denominator;
    // Compares the remainder with what is missing to the next unit, which finds the half without
    // doubling a value that could overflow. For 1 x 1 / 8 at 2 places, 100 / 8 leaves 12 and
    // remainder 4; 4 is not less than 8 - 4, so the result is 0.13.
    if (remainder >= denominator - remainder) ++quotient;
    // The sign is put on after the magnitude is rounded, which is what makes a half go away from
    // zero on both sides.
    return Decimal::from_parts(product.is_negative() != divisor.is_negative(), quotient, places);
}

// Void documents, used-up capacity and too large an amount are refused before the entry is
// created. After that the order is fixed: the entry gives the id that the stock moves need, then
// due and status are written, then the document is read again for the audit and the reply.
WriteResult credit_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                   std::string_view document_id, const json& payload) {
    using namespace posted_document_credit_notes;
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    // This snapshot feeds the calculations and is also the audit's "before", so it has to be taken
    // ahead of any write to the document.
    const json before = kind.read(tx, book_id, document_id);
    if (document_string(before, "status") == std::string(kind.void_status))
        throw ApiError::conflict(document_code(kind, "CREDIT_NOT_ALLOWED"),
                                 "void " + std::string(kind.plural) + " cannot receive credit notes");

    const std::string document_date = document_string(before, kind.date_column).value_or("");
    const PolicyInfo policy = effective_policy_info(tx, book_id, document_date);
    const std::string currency = document_string(before, "currency").value_or(policy.functional_currency);
    const std::uint32_t places = document_currency_places(policy, currency);

    const Decimal amount_total = document_money(before, "amount_total", "amount_total");
    const std::optional<std::string> entry_id = document_string(before, "journal_entry_id");
    const bool has_entry = entry_id && !trim_white_space(*entry_id).empty();
    std::vector<DocumentTaxBreakdown> taxes;
    // Without a journal entry the stored total is the base and there are no taxes to split. With
    // an entry the base becomes the gross and the taxes come from what was really posted, so
    // capacity and tax shares are measured on the same amount.
    Decimal credit_base = round_money(amount_total, places);
    if (has_entry) {
        taxes = load_document_tax_components_for_entry(tx, book_id, *entry_id, kind.direction);
        credit_base = round_money(document_gross_amount(tx, book_id, entry_id, amount_total), places);
    }
    const Decimal amount_due = document_money_at(before, "amount_due", "amount_due", places);
    const std::string number = document_display_number(kind, before);
    const std::string source_ref = document_credit_note_source_ref(kind.word, number);
    const std::optional<std::string> own_control = kind.control_account_of(tx, book_id, before);
    // Earlier notes are found by this source reference, the same string that goes into the new
    // entry below. Building it differently in the two places would make posted notes invisible and
    // let a document be credited twice.
    const Decimal capacity =
        remaining_document_credit_capacity(tx, book_id, source_ref, own_control.value_or(""), credit_base);
    if (!capacity.is_positive())
        throw ApiError::conflict(document_code(kind, "CREDIT_LIMIT_REACHED"),
                                 std::string(kind.word) + " has no remaining amount available to credit");

    const json* requested_lines = payload_field(payload, "lines");
    // A missing, empty or non-array "lines" selects crediting by amount, where a positive
    // "credit_amount" is then required.
    const bool by_lines = requested_lines != nullptr && requested_lines->is_array() && !requested_lines->empty();
    std::vector<DocumentInputLine> lines;
    Decimal credit_amount;
    if (by_lines) {
        std::vector<ParsedDocumentInputLine> parsed =
            parse_document_input_lines(tx, book_id, payload, kind.direction, policy.tax_mode, places);
        std::optional<std::string> default_account;
        // The default account is looked up only when a line needs it, because the lookup can
        // refuse a request whose lines all name their own accounts.
        if (lines_need_document_business_account(tx, book_id, kind, parsed))
            default_account = credit_business_account(tx, kind, book_id, tx.headers(), payload, before, true);
        lines = resolve_document_input_lines(tx, book_id, std::move(parsed), "lines", *kind.line_accounts,
                                             default_account, policy.tax_mode, places);
        // Lines count at their gross because the capacity is a gross amount too: a line of 100
        // with 20 tax on top uses up 120.
        for (const DocumentInputLine& line : lines) credit_amount += document_line_gross(line);
    } else {
        credit_amount = required_decimal_positive(payload, "credit_amount", places);
    }
    // An amount equal to the capacity passes. With a base of 120 and 50 already credited, 70 is
    // accepted and 70.01 is refused.
    if (credit_amount > capacity)
        throw validation_failed("credit_amount cannot exceed the remaining creditable " + std::string(kind.word) +
                                    " amount",
                                "credit_amount");
    const nlohmann::json* posting_value = payload_field(payload, "posting_date");
    // A posting date that is absent, blank or not a string leaves the document's own date in
    // place. Whichever date results goes through the same check.
    std::string posting_date = document_date;
    if (posting_value != nullptr && posting_value->is_string()) {
        const std::string_view trimmed = trim_white_space(posting_value->get_ref<const std::string&>());
        if (!trimmed.empty()) posting_date = std::string(trimmed);
    }
    posting_date = checked_date(posting_date, "posting_date");
    const Decimal exchange_rate = resolve_exchange_rate(payload, currency, policy);
    // Planned once the rate is known: a purchase return moves stock at its functional cost.
    DocumentStockPlan plan =
        by_lines ? plan_document_stock(tx, book_id, lines, kind.stock_return, "lines",
                                       fill_number(kind.credit_stock_reason, number), exchange_rate,
                                       policy.scale)
                 : DocumentStockPlan{};
    const std::string control_account = resolve_correction_control_account(
        tx, book_id, tx.headers(), kind, payload, own_control,
        std::string(kind.word) + " credit notes must use the same " + std::string(kind.control_word) +
            " control account as the original " + std::string(kind.word));
    // Stays empty when crediting by lines, since those lines carry their own accounts. The places
    // below that dereference it are in the by-amount branch, where it is set.
    const std::optional<std::string> business_account =
        by_lines ? std::nullopt
                 : std::optional(credit_business_account(tx, kind, book_id, tx.headers(), payload, before, false));
    const std::string excess_account =
        resolve_typed_account(tx, book_id, tx.headers(), optional_string(payload, kind.credit_excess_field),
                              kind.credit_excess_field, kind.credit_excess_account);
    // Splits the credit at what is still owed. With 30 due and a credit of 50, 30 settles the
    // control account and 20 goes to the excess account; with nothing due the whole credit is
    // excess.
    const Decimal applied = amount_due.is_positive() ? std::min(credit_amount, amount_due) : Decimal();
    const Decimal excess = credit_amount - applied;

    // The note turns the document's sides round: business and tax lines on the control
    // side of the document, the settlement on the business side.
    const bool business_debit = kind.control_on_debit;
    DocumentEntryLines entry_lines;
    std::int64_t line_no = 1;
    // Takes its line numbers from the shared counter at the moment it is called, so the call's
    // position decides both the order and the numbering. A part that is zero gets no line.
    auto append_settlement = [&] {
        if (applied.is_positive())
            entry_lines.add(journal_line_payload(line_no++, control_account, currency, exchange_rate, !business_debit,
                                                 applied));
        if (excess.is_positive())
            entry_lines.add(journal_line_payload(line_no++, excess_account, currency, exchange_rate, !business_debit,
                                                 excess));
    };
    // Purchase notes put the settlement first.
    if (!kind.control_on_debit) append_settlement();
    if (by_lines) {
        // Taxes are gathered over the whole loop and posted after it, so the business lines come
        // first and the tax lines continue their numbering.
        DocumentTaxPostings postings;
        const std::string rate_text = decimal_to_text(exchange_rate);
        for (const DocumentInputLine& line : lines) {
            entry_lines.add_business_line(
                document_business_line_fields(line_no++, line, currency, rate_text, business_debit),
                document_line_entry_priced_stock(line, kind.stock_return));
            if (line.tax) accumulate_document_tax_postings(postings, *line.tax, line.dimensions, true);
        }
        std::vector<json> tax;
        append_document_tax_posting_lines(tax, line_no, currency, exchange_rate, std::move(postings));
        entry_lines.add(std::move(tax));
        // These lines are in the functional currency, not the document's. Their position is
        // remembered, because balancing may have to rebuild them from a changed plan.
        entry_lines.add_cost_lines(line_no, policy.functional_currency, plan);
    } else {
        // The whole base credited takes each tax exactly, at the note's places; a part takes
        // its proportion.
        const bool whole = credit_amount == credit_base;
        std::vector<Decimal> shares;
        Decimal tax_total;
        for (const DocumentTaxBreakdown& tax : taxes) {
            Decimal share = whole ? round_money(tax.tax_amount, places)
                                  : proportional_share(credit_amount, tax.tax_amount, credit_base, places);
            // A share that is not positive becomes zero but is still pushed, since shares, nets
            // and taxes are read by the same index below.
            if (!share.is_positive()) share = Decimal();
            tax_total += share;
            shares.push_back(share);
        }
        // The net is what the tax shares leave over, so net and tax add up to the credited amount
        // whatever the rounding did. With base 120, tax 20 and credit 50, the share is 8.33 and
        // the net 41.67.
        const Decimal net = credit_amount - tax_total;
        if (taxes.empty()) {
            entry_lines.add_business_line(
                journal_line_payload(line_no++, *business_account, currency, exchange_rate, business_debit, net), net);
        }
        // One net line per tax code, carrying the tax it posts, so that each code's usage
        // reads its share; rebuilt from its base the tax could differ by a unit. A code whose
        // net rounds to nothing has no net line (the split gave its part to the others): its
        // tax line, when it has tax, carries the code and its tax alone.
        const std::vector<Decimal> nets = credited_net_by_tax_code(net, taxes, places);
        auto detail_of = [&](std::size_t i) {
            return credited_tax_detail(taxes[i], nets[i], shares[i], credit_amount, credit_base, whole, places);
        };
        // Net lines and tax lines are written in two passes, so the net lines all come before the
        // tax lines.
        for (std::size_t i = 0; i < taxes.size(); ++i) {
            if (nets[i].is_zero()) continue;
            json net_line =
                journal_line_payload(line_no++, *business_account, currency, exchange_rate, business_debit, nets[i]);
            add_document_tax_fields_to_line_payload(net_line, detail_of(i));
            entry_lines.add_business_line(std::move(net_line), nets[i]);
        }
        for (std::size_t i = 0; i < taxes.size(); ++i) {
            if (!shares[i].is_positive()) continue;
            json tax_line = journal_line_payload(line_no++, taxes[i].tax_account_id, currency, exchange_rate,
                                                 business_debit, shares[i]);
            if (nets[i].is_zero()) add_document_tax_fields_to_line_payload(tax_line, detail_of(i));
            entry_lines.add(std::move(tax_line));
        }
    }
    // For a document with its control on the debit side the settlement closes the entry, after the
    // business, tax and cost lines have taken their numbers.
    if (kind.control_on_debit) append_settlement();

    json entry_payload = json::object();
    // The transaction date stays the document's, the date its policy was chosen by; a requested
    // date changes the posting date alone.
    entry_payload["transaction_date"] = document_date;
    entry_payload["posting_date"] = posting_date;
    entry_payload["source_type"] = "credit_note";
    entry_payload["source_ref"] = source_ref;
    entry_payload["description"] =
        optional_string(payload, "reason").value_or("Credit note for " + std::string(kind.word) + " " + number);
    entry_payload["external_doc_ids"] = json::array({number});
    // The lines go as they were built: the one taking the rounding keeps what it was given.
    const std::string note_id = create_posted_entry_id(
        tx, book_id, entry_payload, balanced_document_entry_lines(std::move(entry_lines), policy.scale, places, plan),
        tx.headers());
    if (note_id.empty()) throw ApiError::internal(std::string(kind.word) + " credit note entry id missing");
    apply_document_stock(tx, book_id, note_id, posting_date, posting_date, plan);

    // Never goes below zero: the part of the credit above the due went to the excess account. With
    // 100 due, a credit of 40 leaves 60 and a credit of 130 leaves 0.
    const Decimal new_due = amount_due > credit_amount ? amount_due - credit_amount : Decimal();
    // A due of zero gives "credited" whatever the earlier status was, even if payments had settled
    // most of the document. Otherwise the status is derived from the base and the new due.
    const std::string status = new_due.is_zero() ? std::string("credited")
                                                 : derive_open_item_status(credit_base, new_due, std::nullopt,
                                                                           kind.statuses, kind.credit_status, "status");
    update_document_due_and_status(tx, kind, book_id, document_id, new_due, places, status);
    // Read back from the table so that the audit and the reply show the stored state, not the
    // values computed here.
    json after = kind.read(tx, book_id, document_id);
    write_audit(tx, std::string(book_id), kind.word, document_id, "credit_note", tx.headers(), before, after);
    return Ok(std::move(after));
}

// Changes nothing itself. The source reference is parsed just for the kind, which the check on the
// excess needs, so an entry with a malformed reference is refused here, before it is reversed.
void ensure_credit_note_reversible(db::Connection& conn, std::string_view book_id, const JournalEntry& target) {
    const std::optional<std::string> note_id = document_string(target, "id");
    if (!note_id) throw ApiError::internal("credit note entry id missing");
    ensure_credit_note_excess_held(conn, *posted_document_credit_notes::credited_document_of(target).kind, book_id,
                                   *note_id);
}

// Expects the target to be reversed already, because the credit total read below must no longer
// include it. It works from the document as it stands now, not as it was when the note was posted,
// so payments and other notes made since are kept.
void reverse_credit_note_source_effect(db::Connection& conn, std::string_view book_id, const JournalEntry& target,
                                       const JournalEntry& reversal, const HeaderList& headers) {
    using namespace posted_document_credit_notes;
    const std::optional<std::string> note_id = document_string(target, "id");
    if (!note_id) throw ApiError::internal("credit note entry id missing");
    const std::optional<std::string> reversal_id = document_string(reversal, "id");
    if (!reversal_id) throw ApiError::internal("credit note reversal entry id missing");
    const auto [kind, number] = posted_document_credit_notes::credited_document_of(target);
    // The note's reference carries the document's number, not its id, so the document is found by
    // number and its id is taken from the row.
    const json before = kind->read_by_number(conn, book_id, number);
    const std::optional<std::string> document_id = document_string(before, "id");
    if (!document_id) throw ApiError::internal(std::string(kind->word) + " id missing");
    const std::optional<std::string> control_account = kind->control_account_of(conn, book_id, before);
    // The settled amount is read off this account's lines, so without the account there is no
    // telling how much due to give back.
    if (!control_account)
        throw ApiError::conflict(document_code(*kind, std::string(kind->control_code) + "_ACCOUNT_MISSING"),
                                 std::string(kind->word) + " " + std::string(kind->control_word) +
                                     " control account could not be resolved");
    // What the note settled, in the document's own currency.
    const Decimal settled = settled_on_control_account(*kind, target, *control_account);
    const std::string word(kind->word);
    const PolicyInfo policy =
        effective_policy_info(conn, book_id, document_string(before, kind->date_column).value_or(""));
    const std::uint32_t places =
        document_currency_places(policy, document_string(before, "currency").value_or(policy.functional_currency));
    const Decimal amount_total = document_money(before, "amount_total", word + ".amount_total");
    // The same gross, rounded to the same places, that crediting uses as its base, now serving as
    // the upper limit of the due.
    const Decimal gross = round_money(
        document_gross_amount(conn, book_id, document_string(before, "journal_entry_id"), amount_total), places);
    const Decimal amount_due = document_money_at(before, "amount_due", word + ".amount_due", places);
    // The cap keeps the due from passing the document's gross: with a gross of 120, a due of 100
    // and 30 settled, the due becomes 120, not 130.
    const Decimal new_due = std::min(amount_due + settled, gross);
    // The reversed note no longer counts: it is no longer posted.
    const Decimal remaining = load_document_credit_note_total(
        conn, book_id, document_credit_note_source_ref(kind->word, number), *control_account);
    const std::string status = derive_replaced_document_status(
        document_string(before, "status").value_or("open"), gross, new_due, remaining, "open");
    // A void document owes nothing and stays void: only a reopen gives it a due again.
    if (document_string(before, "status") != std::string(kind->void_status))
        update_document_due_and_status(conn, *kind, book_id, *document_id, new_due, places, status);
    // Also runs for a void document, whose due and status were left alone: the reversal is still
    // audited and its stock still undone.
    const json after = kind->read(conn, book_id, *document_id);
    write_audit(conn, std::string(book_id), kind->word, *document_id, "reverse_credit_note", headers, before, after);
    // The stock to undo is found by the note's entry id, and the reversal's id is passed along for
    // the opposite moves.
    reverse_document_stock(conn, book_id, *note_id, *reversal_id);
}

}  // namespace corvane
