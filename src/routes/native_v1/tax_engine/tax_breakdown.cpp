#include "routes/native_v1/tax_engine/tax_breakdown.h"

namespace corvane {

std::string document_tax_primary_account_id(const std::vector<ResolvedTaxRuleComponent>& components) {
    for (const auto& component : components)
        if (component.account_type == "asset") return component.account_id;
    return components.empty() ? std::string() : components.front().account_id;
}

Decimal document_tax_claimable_amount_total(const std::vector<ResolvedTaxRuleComponent>& components,
                                            const Decimal& fallback) {
    if (components.empty()) return fallback.round_dp(2);
    Decimal total;
    for (const auto& component : components)
        if (component.account_type == "asset") total += component.claimable_amount;
    return total.round_dp(2);
}

}  // namespace corvane
