/*
 * Reduces the components of a tax rule to one account and one claimable total, in both cases
 * treating those of account type "asset" apart from the rest.
 */
#include "routes/native_v1/tax_engine/tax_breakdown.h"

#include "decimal/money.h"

namespace corvane {

std::string document_tax_primary_account_id(const std::vector<ResolvedTaxRuleComponent>& components) {
    for (const auto& component : components)
        if (component.account_type == "asset") return component.account_id;
    return components.empty() ? std::string() : components.front().account_id;
}

Decimal document_tax_claimable_amount_total(const std::vector<ResolvedTaxRuleComponent>& components,
                                            const Decimal& fallback, std::uint32_t places) {
    if (components.empty()) return round_money(fallback, places);
    Decimal total;
    for (const auto& component : components)
        if (component.account_type == "asset") total += component.claimable_amount;
    // Rounded once after summing, so several components do not each add a rounding difference.
    return round_money(total, places);
}

}  // namespace corvane
