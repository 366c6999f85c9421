#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/cash_application/cash_application_side.h"

// What a party holds with the book on its side's unapplied account (customer deposits,
// vendor advances), per currency: the unapplied cash of its posted cash documents and what
// its standing credit notes left beyond what their documents still owed, less what
// recognition schedules take from that cash and the balance refunds drawn and not
// reversed. Every draw on that account (an application, a balance refund) and every action
// that takes from it (a cash document cancelled or replaced smaller, a credit note reversed)
// asks first, so no party's deposit and no such account changes sign against its normal
// balance.

namespace corvane {

struct PartyDepositDraw {
    std::string party_id;
    std::string currency;
    Decimal amount;
    // A balance refund being replaced: its current draw is given back first.
    std::optional<std::string> refund_id;
};

Decimal available_party_deposit(db::Connection& conn, const CashApplicationSide& side, std::string_view book_id,
                                const PartyDepositDraw& draw);

// The available deposit less the unapplied cash of the party's documents: credit-note
// excess, less what schedules and balance refunds took. At zero or above, every document's
// unapplied cash is still held.
Decimal party_deposit_beyond_unapplied_cash(db::Connection& conn, const CashApplicationSide& side,
                                            std::string_view book_id, const PartyDepositDraw& draw);

// 409 "{PARTY}_DEPOSIT_EXCEEDED" "amount exceeds the available {unapplied_word} of {available}
// {currency}" when the draw is larger, the available amount at `places`: those of the draw's
// money in its currency.
void ensure_party_deposit_covers(db::Connection& conn, const CashApplicationSide& side, std::string_view book_id,
                                 const PartyDepositDraw& draw, std::uint32_t places);

// A cash document's cancellation takes its unapplied cash away, a replacement what it holds
// beyond its new amount `kept`: refused the same way when balance refunds already drew on it.
// The refusal prints at the places the document's own amounts are kept at.
void ensure_cash_document_withdrawable(db::Connection& conn, const CashApplicationSide& side,
                                       std::string_view book_id, std::string_view document_id,
                                       const Decimal& kept = Decimal());

// A credit note's reversal takes back what the note, entry `note_entry_id` of one of the
// side's counter-documents, left on the party's deposits: refused the same way when the
// party no longer holds it, printed at the places of the credited document's money. Runs
// before the reversal.
void ensure_credit_note_excess_withdrawable(db::Connection& conn, const CashApplicationSide& side,
                                            std::string_view book_id, std::string_view note_entry_id);

}  // namespace corvane
