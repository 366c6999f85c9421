#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/cash_application/cash_application_side.h"

// What a party's cash documents offer to apply. A document's stored unapplied amount stays
// as it is when a balance refund pays part of the party's deposit back; an application
// then draws at most what the party still holds in that currency, so every offer does too.
// Each party and currency is asked once per reader.

namespace corvane {

class CashOnOffer {
public:
    CashOnOffer(db::Connection& conn, const CashApplicationSide& side, std::string_view book_id)
        : conn_(conn), side_(side), book_id_(book_id) {}

    // The document's unapplied amount up to the party's available deposit, never below zero.
    Decimal document_offer(const std::string& party_id, const std::string& currency, const Decimal& unapplied);

    // The same, taken out of what the party holds, so that documents read one after another
    // together offer no more than the deposit.
    Decimal take(const std::string& party_id, const std::string& currency, const Decimal& unapplied);

private:
    // What the party still holds to share out; none when every document's unapplied cash is held.
    std::optional<Decimal>& held(const std::string& party_id, const std::string& currency);

    db::Connection& conn_;
    const CashApplicationSide& side_;
    std::string book_id_;
    std::map<std::pair<std::string, std::string>, std::optional<Decimal>> held_;
};

}  // namespace corvane
