#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/tax_engine/tax_breakdown.h"
#include "routes/native_v1/tax_engine/tax_rules.h"

// The tax of one line computed from its tax code's rule for the line's side, as far as
// stored lines need it again: the exclusive rebuild and the steps it is made of.

namespace corvane {

// Absent is 1; rounded to 4 places; outside 0..1, or other than 1 on a "sales" line, is
// 400 "VALIDATION_FAILED" at `ratio_field_path`.
Decimal normalize_tax_claimable_ratio(const std::optional<Decimal>& ratio, std::string_view role,
                                      std::string_view ratio_field_path);

// The tax times the ratio, rounded to 2 places.
Decimal claimable_tax_amount_for_role(const Decimal& tax_amount, const Decimal& ratio);

// The rule's components applied to `subtotal`: compounding on prior "add" taxes, the
// component accounts' types read from the book, an override spread pro rata over the
// computed taxes. Errors name `field_path`.
std::vector<ResolvedTaxRuleComponent> resolve_tax_rule_components(
    db::Connection& conn, std::string_view book_id, const nlohmann::json& tax_code, const TaxDirectionRule& rule,
    const Decimal& subtotal, std::string_view role, const std::optional<Decimal>& tax_amount_override,
    const Decimal& claimable_ratio, std::string_view field_path);

// Settlement tax, gross, claimable total and primary account from the components. Never fails.
DocumentTaxBreakdown tax_breakdown_from_components(std::string_view tax_code_id, std::string_view treatment,
                                                   const Decimal& subtotal,
                                                   const std::optional<Decimal>& tax_amount_override,
                                                   const std::optional<std::string>& tax_override_reason,
                                                   const Decimal& claimable_ratio,
                                                   std::vector<ResolvedTaxRuleComponent> components);

// The breakdown of a stored line at the absolute line amount, net of tax, whatever the
// book's tax mode; the code's status and the accounts' status play no part.
DocumentTaxBreakdown rebuild_document_tax_breakdown_exclusive(
    db::Connection& conn, std::string_view book_id, std::string_view tax_code_id, const Decimal& line_amount,
    std::string_view role, const std::optional<Decimal>& tax_amount_override,
    const std::optional<std::string>& tax_override_reason, const std::optional<Decimal>& tax_claimable_ratio,
    std::string_view field_path);

}  // namespace corvane
