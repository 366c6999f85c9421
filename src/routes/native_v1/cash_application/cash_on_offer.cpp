/*
 * Limits what each cash document may offer to what its party still holds in that currency. The
 * limit is worked out on first need, kept in a map by party and currency, and lowered by take, so
 * the order in which documents are taken decides which of them get the remainder.
 */
#include "routes/native_v1/cash_application/cash_on_offer.h"

#include <algorithm>

#include "routes/native_v1/cash_application/party_deposit.h"

namespace corvane {

std::optional<Decimal>& CashOnOffer::held(const std::string& party_id, const std::string& currency) {
    auto found = held_.find({party_id, currency});
    if (found == held_.end()) {
        const PartyDepositDraw nothing{party_id, currency, Decimal{}, std::nullopt};
        // Summing every document's unapplied cash is needed only when something drew beyond
        // the party's credit-note excess; otherwise each document offers all it holds.
        std::optional<Decimal> cap;
        if (party_deposit_beyond_unapplied_cash(conn_, side_, book_id_, nothing).is_negative()) {
            const Decimal available = available_party_deposit(conn_, side_, book_id_, nothing);
            cap = available.is_negative() ? Decimal{} : available;
        }
        found = held_.emplace(std::make_pair(party_id, currency), cap).first;
    }
    return found->second;
}

Decimal CashOnOffer::document_offer(const std::string& party_id, const std::string& currency,
                                    const Decimal& unapplied) {
    if (!unapplied.is_positive()) return Decimal{};
    const std::optional<Decimal>& cap = held(party_id, currency);
    return cap ? std::min(unapplied, *cap) : unapplied;
}

Decimal CashOnOffer::take(const std::string& party_id, const std::string& currency, const Decimal& unapplied) {
    const Decimal offer = document_offer(party_id, currency, unapplied);
    // With a cap of 100, documents of 70 and 50 are given 70 and then 30, leaving 0. Without a cap
    // there is nothing to lower and each gets its full amount.
    if (std::optional<Decimal>& cap = held(party_id, currency)) *cap -= offer;
    return offer;
}

}  // namespace corvane
