#include "routes/native_v1/cash_application/party_deposit.h"

#include "error/api_error.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "decimal/money.h"

namespace corvane {

namespace party_deposit {

// Sums a one-column statement of stored amounts exactly.
Decimal summed(db::Statement& select, std::string_view field_path) {
    Decimal total;
    while (select.step()) total += decimal_from_text(select.column_text(0), field_path);
    return total;
}

// The lines credit notes of the side's counter-documents left with the document's party:
// those on the side the deposits hold, on an account of the deposits' type, in the
// document's currency. On that side the applied part sits on the control account, of the
// other type, and a returned good's cost on cost of goods, an expense.
std::string credit_note_excess_lines(const CashApplicationSide& side, std::string_view columns,
                                     std::string_view where) {
    const std::string held = side.unapplied_debited_on_apply ? "l.credit_source" : "l.debit_source";
    const std::string number = "d." + quote_sql_identifier(side.counter_number_key);
    // The notes are found by the range of their source reference and their documents by
    // number, so that neither every entry nor every document of the book is read.
    return "SELECT " + std::string(columns) + held + " FROM journal_entries AS e JOIN " +
           quote_sql_identifier(side.counter_table) + " AS d ON d.book_id = e.book_id AND " + number +
           " = substr(e.source_ref, length('credit-note:' || ?4 || ':') + 1)"
           " AND e.source_ref = 'credit-note:' || ?4 || ':' || " + number +
           " JOIN journal_lines AS l ON l.entry_id = e.id AND l.source_currency = d.currency"
           " JOIN accounts AS a ON a.id = l.account_id AND a.type = ?5"
           " WHERE e.book_id = ?1 AND e.source_ref > 'credit-note:' || ?4 || ':'"
           " AND e.source_ref < 'credit-note:' || ?4 || ';' AND e.source_type = 'credit_note' AND " +
           std::string(where);
}

// What schedules took, in their documents' currency: each schedule's recognised part of
// its functional amount, of the document's amount (the whole of it, unapplied, when the
// schedule began), at the places that document's amount is kept at. A party's deposit
// spans documents of several dates, which need not share one policy's scale.
Decimal scheduled_in_document_currency(db::Statement& select) {
    Decimal total;
    while (select.step()) {
        const Decimal taken = decimal_from_text(select.column_text(0), "amount_total");
        const Decimal functional = decimal_from_text(select.column_text(1), "amount_total");
        const Decimal document = decimal_from_text(select.column_text(2), "amount_total");
        if (functional == document || !functional.is_positive())
            total += taken;
        else
            total += divide_rounded(taken * document, functional, document.scale());
    }
    return total;
}

}  // namespace party_deposit

namespace {

// The unapplied cash of the party's posted cash documents.
Decimal unapplied_cash_held(db::Connection& conn, const CashApplicationSide& side, std::string_view book_id,
                            const PartyDepositDraw& draw) {
    try {
        // Only documents whose entry stands count: a cancelled or replaced posting is reversed.
        auto unapplied = conn.prepare("SELECT d.unapplied_amount FROM " + quote_sql_identifier(side.cash_table) +
                                      " AS d JOIN journal_entries AS e ON e.id = d.journal_entry_id AND e.status = 'posted'"
                                      " WHERE d.book_id = ?1 AND d." + quote_sql_identifier(side.party_key) +
                                      " = ?2 AND d.currency = ?3");
        unapplied.bind_all(book_id, draw.party_id, draw.currency);
        return party_deposit::summed(unapplied, "unapplied_amount");
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace

Decimal party_deposit_beyond_unapplied_cash(db::Connection& conn, const CashApplicationSide& side,
                                            std::string_view book_id, const PartyDepositDraw& draw) {
    try {
        const std::string cash = quote_sql_identifier(side.cash_table);
        const std::string party = quote_sql_identifier(side.party_key);
        // A schedule recognises its cash document's unapplied cash; a cancelled one keeps only
        // what it recognised. Schedules count in the functional currency, the deposit in the
        // document's: their share is taken back to the document's amount.
        auto scheduled = conn.prepare(
            "SELECT CASE WHEN s.status = 'cancelled' THEN s.recognized_amount ELSE s.amount_total END,"
            " s.amount_total, d.amount_total"
            " FROM recognition_schedules AS s JOIN " + cash + " AS d ON d.id = s.source_document_id"
            " JOIN journal_entries AS e ON e.id = d.journal_entry_id AND e.status = 'posted'"
            " WHERE s.book_id = ?1 AND s.source_document_kind = ?4 AND d." + party + " = ?2 AND d.currency = ?3");
        scheduled.bind_all(book_id, draw.party_id, draw.currency, side.cash_word);
        auto refunded = conn.prepare("SELECT r.amount_total FROM " + quote_sql_identifier(side.refund_table) +
                                     " AS r JOIN journal_entries AS e ON e.id = r.journal_entry_id AND e.status = 'posted'"
                                     " WHERE r.book_id = ?1 AND r." + party + " = ?2 AND r.currency = ?3"
                                     " AND r.refund_mode = 'balance' AND r.id IS NOT ?4");
        refunded.bind_all(book_id, draw.party_id, draw.currency, draw.refund_id);
        // A reversed note gave its excess back with its document's due.
        auto credited = conn.prepare(party_deposit::credit_note_excess_lines(
            side, "", "e.status = 'posted' AND d." + party + " = ?2 AND d.currency = ?3"));
        credited.bind_all(book_id, draw.party_id, draw.currency, side.counter_word, side.unapplied_account.type);
        return party_deposit::summed(credited, "amount") - party_deposit::scheduled_in_document_currency(scheduled) -
               party_deposit::summed(refunded, "amount_total");
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

Decimal available_party_deposit(db::Connection& conn, const CashApplicationSide& side, std::string_view book_id,
                                const PartyDepositDraw& draw) {
    return unapplied_cash_held(conn, side, book_id, draw) +
           party_deposit_beyond_unapplied_cash(conn, side, book_id, draw);
}

void ensure_party_deposit_covers(db::Connection& conn, const CashApplicationSide& side, std::string_view book_id,
                                 const PartyDepositDraw& draw, std::uint32_t places) {
    const Decimal available = available_party_deposit(conn, side, book_id, draw);
    if (draw.amount <= available) return;
    const std::string shown = money_text(available.is_negative() ? Decimal{} : available, places);
    throw ApiError::conflict(std::string(side.party_code) + "_DEPOSIT_EXCEEDED",
                             "amount exceeds the available " + std::string(side.unapplied_word) + " of " + shown +
                                 " " + draw.currency);
}

void ensure_cash_document_withdrawable(db::Connection& conn, const CashApplicationSide& side,
                                       std::string_view book_id, std::string_view document_id, const Decimal& kept) {
    const nlohmann::json document = side.read_cash(conn, book_id, document_id);
    // A cancelled document holds nothing any more; the action's own refusal follows.
    if (document_string(document, "status") == "cancelled") return;
    const Decimal taken =
        document_money(document, "unapplied_amount", std::string(side.cash_word) + ".unapplied_amount") - kept;
    if (!taken.is_positive()) return;
    ensure_party_deposit_covers(conn, side, book_id,
                                {document_string(document, side.party_key).value_or(""),
                                 document_string(document, "currency").value_or(""), taken, std::nullopt},
                                document_money_places(document));
}

void ensure_credit_note_excess_withdrawable(db::Connection& conn, const CashApplicationSide& side,
                                            std::string_view book_id, std::string_view note_entry_id) {
    std::optional<PartyDepositDraw> draw;
    std::uint32_t places = 0;
    try {
        auto excess = conn.prepare(party_deposit::credit_note_excess_lines(
            side, "d." + quote_sql_identifier(side.party_key) + ", d.currency, d.amount_total, ",
            "e.status = 'posted' AND e.id = ?2"));
        excess.bind_all(book_id, note_entry_id, nullptr, side.counter_word, side.unapplied_account.type);
        while (excess.step()) {
            if (!draw) {
                draw = PartyDepositDraw{excess.column_text(0), excess.column_text(1), Decimal(), std::nullopt};
                places = decimal_from_text(excess.column_text(2), "amount_total").scale();
            }
            draw->amount += decimal_from_text(excess.column_text(3), "amount");
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (draw && draw->amount.is_positive()) ensure_party_deposit_covers(conn, side, book_id, *draw, places);
}

}  // namespace corvane
