#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/cash_application/cash_application_side.h"

// What a party holds with the book on its side's unapplied account (customer deposits,
// vendor advances): the unapplied cash of its posted cash documents, less what recognition
// schedules take from that cash and the balance refunds drawn and not reversed. Every draw
// on that account (an application, a balance refund) asks first, so the account never
// changes sign against its normal balance.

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

// 409 "{SIDE}_EXCEEDS_AVAILABLE_BALANCE" naming the available amount when the draw is larger.
void ensure_party_deposit_covers(db::Connection& conn, const CashApplicationSide& side, std::string_view book_id,
                                 const PartyDepositDraw& draw);

// A cash document's cancellation takes its unapplied cash away: refused the same way when
// balance refunds already drew on it.
void ensure_cash_document_withdrawable(db::Connection& conn, const CashApplicationSide& side,
                                       std::string_view book_id, std::string_view document_id);

}  // namespace corvane
