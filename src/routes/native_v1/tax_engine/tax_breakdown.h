#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decimal/decimal.h"

// The tax of one document line: what the computation produces, what tax detail JSON
// holds, and what the tax posting lines and document tax summaries add up.

namespace corvane {

// One rule component applied to a line.
struct ResolvedTaxRuleComponent {
    std::string code;
    std::string name;
    Decimal rate;
    std::string account_id;
    std::string account_type;       // "asset" or "liability" when the line was computed
    std::string compound_on;        // "net" or "net_plus_prior_additive_tax"
    std::string settlement_effect;  // "add", "deduct" or "none"
    Decimal base_amount;            // at the breakdown's places
    Decimal tax_amount;
    Decimal claimable_amount;
};

struct DocumentTaxBreakdown {
    std::string tax_code_id;
    std::string tax_account_id;  // empty when there are no components
    std::string treatment;
    Decimal subtotal_amount;
    Decimal tax_amount;  // equals settlement_tax_amount when computed
    Decimal claimable_tax_amount;
    Decimal settlement_tax_amount;
    Decimal gross_amount;
    std::optional<Decimal> tax_amount_override;
    std::optional<std::string> tax_override_reason;
    Decimal tax_claimable_ratio{1};
    std::vector<ResolvedTaxRuleComponent> components;
    // Places of every amount above: the book's scale, or a foreign currency's places. Set by
    // the computation from its caller, and by a reader from the stored text.
    std::uint32_t places = 0;
};

// The account of the first "asset" component, else of the first component; "" for none.
// A withholding receivable on a sales rule is therefore the primary account.
std::string document_tax_primary_account_id(const std::vector<ResolvedTaxRuleComponent>& components);

// With components: the claimable amounts of the "asset" components summed, rounded to
// `places` (0 when none is an asset). Without components: the fallback rounded to `places`.
Decimal document_tax_claimable_amount_total(const std::vector<ResolvedTaxRuleComponent>& components,
                                            const Decimal& fallback, std::uint32_t places);

}  // namespace corvane
