#include "routes/native_v1/cash_application/party_deposit.h"

#include "error/api_error.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace party_deposit {

// Sums a one-column statement of stored amounts exactly.
Decimal summed(db::Statement& select, std::string_view field_path) {
    Decimal total;
    while (select.step()) total += decimal_from_text(select.column_text(0), field_path);
    return total;
}

}  // namespace party_deposit

Decimal available_party_deposit(db::Connection& conn, const CashApplicationSide& side, std::string_view book_id,
                                const PartyDepositDraw& draw) {
    try {
        const std::string cash = quote_sql_identifier(side.cash_table);
        const std::string party = quote_sql_identifier(side.party_key);
        // Only documents whose entry stands count: a cancelled or replaced posting is reversed.
        auto unapplied = conn.prepare("SELECT d.unapplied_amount FROM " + cash +
                                      " AS d JOIN journal_entries AS e ON e.id = d.journal_entry_id AND e.status = 'posted'"
                                      " WHERE d.book_id = ?1 AND d." + party + " = ?2 AND d.currency = ?3");
        unapplied.bind_all(book_id, draw.party_id, draw.currency);
        // A schedule recognises its cash document's unapplied cash; a cancelled one keeps only
        // what it recognised.
        auto scheduled = conn.prepare(
            "SELECT CASE WHEN s.status = 'cancelled' THEN s.recognized_amount ELSE s.amount_total END"
            " FROM recognition_schedules AS s JOIN " + cash + " AS d ON d.id = s.source_document_id"
            " JOIN journal_entries AS e ON e.id = d.journal_entry_id AND e.status = 'posted'"
            " WHERE s.book_id = ?1 AND s.source_document_kind = ?4 AND d." + party + " = ?2 AND d.currency = ?3");
        scheduled.bind_all(book_id, draw.party_id, draw.currency, side.cash_word);
        auto refunded = conn.prepare("SELECT r.amount_total FROM " + quote_sql_identifier(side.refund_table) +
                                     " AS r JOIN journal_entries AS e ON e.id = r.journal_entry_id AND e.status = 'posted'"
                                     " WHERE r.book_id = ?1 AND r." + party + " = ?2 AND r.currency = ?3"
                                     " AND r.refund_mode = 'balance' AND r.id IS NOT ?4");
        refunded.bind_all(book_id, draw.party_id, draw.currency, draw.refund_id);
        return party_deposit::summed(unapplied, "unapplied_amount") - party_deposit::summed(scheduled, "amount_total") -
               party_deposit::summed(refunded, "amount_total");
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

void ensure_party_deposit_covers(db::Connection& conn, const CashApplicationSide& side, std::string_view book_id,
                                 const PartyDepositDraw& draw) {
    const Decimal available = available_party_deposit(conn, side, book_id, draw);
    if (draw.amount <= available) return;
    const std::string shown = decimal_to_scale_text(available.is_negative() ? Decimal{} : available, kMoneyPlaces);
    throw ApiError::conflict(std::string(side.party_code) + "_DEPOSIT_EXCEEDED",
                             "amount exceeds the available " + std::string(side.unapplied_word) + " of " + shown +
                                 " " + draw.currency);
}

void ensure_cash_document_withdrawable(db::Connection& conn, const CashApplicationSide& side,
                                       std::string_view book_id, std::string_view document_id) {
    const nlohmann::json document = side.read_cash(conn, book_id, document_id);
    // A cancelled document holds nothing any more; the action's own refusal follows.
    if (document_string(document, "status") == "cancelled") return;
    ensure_party_deposit_covers(
        conn, side, book_id,
        {document_string(document, side.party_key).value_or(""), document_string(document, "currency").value_or(""),
         document_money(document, "unapplied_amount", std::string(side.cash_word) + ".unapplied_amount"),
         std::nullopt});
}

}  // namespace corvane
