#include "routes/native_v1/cash_application/cash_on_offer.h"

#include <algorithm>

#include "routes/native_v1/cash_application/party_deposit.h"

namespace corvane {

Decimal& CashOnOffer::held(const std::string& party_id, const std::string& currency) {
    auto found = held_.find({party_id, currency});
    if (found == held_.end()) {
        const PartyDepositDraw nothing{party_id, currency, Decimal{}, std::nullopt};
        const Decimal available = available_party_deposit(conn_, side_, book_id_, nothing);
        found = held_.emplace(std::make_pair(party_id, currency), available.is_negative() ? Decimal{} : available)
                    .first;
    }
    return found->second;
}

Decimal CashOnOffer::document_offer(const std::string& party_id, const std::string& currency,
                                    const Decimal& unapplied) {
    if (!unapplied.is_positive()) return Decimal{};
    return std::min(unapplied, held(party_id, currency));
}

Decimal CashOnOffer::take(const std::string& party_id, const std::string& currency, const Decimal& unapplied) {
    const Decimal offer = document_offer(party_id, currency, unapplied);
    held(party_id, currency) -= offer;
    return offer;
}

}  // namespace corvane
