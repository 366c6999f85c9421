#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/tax_engine/tax_breakdown.h"
#include "routes/native_v1/tax_engine/tax_rules.h"

// The tax of one line computed from its tax code's rule for the line's side: the line
// computation of every document (exclusive, inclusive, or refused in a book without tax),
// the exclusive rebuild of stored lines, and the steps they are made of.

namespace corvane {

// Absent is 1; rounded to 4 places; outside 0..1, or other than 1 on a "sales" line, is
// 400 "VALIDATION_FAILED" at `ratio_field_path`.
Decimal normalize_tax_claimable_ratio(const std::optional<Decimal>& ratio, std::string_view role,
                                      std::string_view ratio_field_path);

// The tax times the ratio, rounded to `places`.
Decimal claimable_tax_amount_for_role(const Decimal& tax_amount, const Decimal& ratio, std::uint32_t places);

// A rule with its component rates read and its component accounts' types and status
// looked up once, so that a line can be evaluated at many subtotals (the inclusive
// search) without reading the book again.
struct PreparedTaxComponent {
    TaxRuleComponent rule;
    Decimal rate;
    std::string account_type;
};

struct PreparedTaxRule {
    std::vector<PreparedTaxComponent> components;  // empty for a treatment without tax
    std::optional<std::string> inactive_account_id;  // the first component account not active

    // The components at `subtotal`, an override spread pro rata over the computed taxes
    // ("tax_amount_override requires a positive implied tax total" at field_path), every
    // amount at `places`.
    std::vector<ResolvedTaxRuleComponent> components_at(const Decimal& subtotal, std::string_view role,
                                                        const std::optional<Decimal>& tax_amount_override,
                                                        const Decimal& claimable_ratio, std::uint32_t places,
                                                        std::string_view field_path) const;
};

// Reads each component's rate ("invalid decimal" at "rate") and account (404), whose
// type must be asset or liability (400 at field_path), in component order.
PreparedTaxRule prepare_tax_rule(db::Connection& conn, std::string_view book_id, const nlohmann::json& tax_code,
                                 const TaxDirectionRule& rule, std::string_view field_path);

// The rule's components applied to `subtotal`: compounding on prior "add" taxes, the
// component accounts' types read from the book, an override spread pro rata over the
// computed taxes. Errors name `field_path`.
std::vector<ResolvedTaxRuleComponent> resolve_tax_rule_components(
    db::Connection& conn, std::string_view book_id, const nlohmann::json& tax_code, const TaxDirectionRule& rule,
    const Decimal& subtotal, std::string_view role, const std::optional<Decimal>& tax_amount_override,
    const Decimal& claimable_ratio, std::uint32_t places, std::string_view field_path);

// Settlement tax, gross, claimable total and primary account from the components, at
// `places`. Never fails.
DocumentTaxBreakdown tax_breakdown_from_components(std::string_view tax_code_id, std::string_view treatment,
                                                   const Decimal& subtotal,
                                                   const std::optional<Decimal>& tax_amount_override,
                                                   const std::optional<std::string>& tax_override_reason,
                                                   const Decimal& claimable_ratio,
                                                   std::vector<ResolvedTaxRuleComponent> components,
                                                   std::uint32_t places);

// The breakdown of a stored line at the absolute line amount, net of tax, whatever the
// book's tax mode; the code's status and the accounts' status play no part. Amounts at
// `places`, those the line is kept at.
DocumentTaxBreakdown rebuild_document_tax_breakdown_exclusive(
    db::Connection& conn, std::string_view book_id, std::string_view tax_code_id, const Decimal& line_amount,
    std::string_view role, const std::optional<Decimal>& tax_amount_override,
    const std::optional<std::string>& tax_override_reason, const std::optional<Decimal>& tax_claimable_ratio,
    std::uint32_t places, std::string_view field_path);

// The tax codes the lines of one document name, each read, checked, parsed for the side
// and prepared once for all of its lines; the first line naming a code meets its errors.
// Lives for one document's lines on one connection inside one transaction.
class DocumentTaxCodes {
public:
    struct Code {
        nlohmann::json tax_code;
        TaxDirectionRule rule;
        std::optional<PreparedTaxRule> prepared;  // at the first evaluation
    };
    Code* find(std::string_view tax_code_id, std::string_view role);
    Code& add(std::string_view tax_code_id, std::string_view role, Code code);

private:
    std::map<std::string, Code, std::less<>> codes_;  // tax code id, a tab, the role
};

// The tax of one document line in the book's tax mode ("exclusive" or blank: the amount
// is net; "inclusive": the amount is the gross and the subtotal is searched for; "none":
// 400 "TAX_MODE_DISABLED"), every amount at `places`: the book's scale, or the places of
// the document's foreign currency. No tax code (absent or blank): none, unless an override or a
// reason is given (400 "TAX_OVERRIDE_REQUIRES_CODE"). Errors name `field_path` (the
// line's ".tax_code_id"); the claimable-ratio errors name the line's
// ".tax_claimable_ratio".
std::optional<DocumentTaxBreakdown> resolve_document_tax_breakdown(
    db::Connection& conn, std::string_view book_id, const std::optional<std::string>& tax_code_id,
    const Decimal& line_amount, std::string_view role, std::string_view field_path, std::string_view tax_mode,
    const std::optional<Decimal>& tax_amount_override, const std::optional<std::string>& tax_override_reason,
    const std::optional<Decimal>& tax_claimable_ratio, std::uint32_t places, DocumentTaxCodes* codes = nullptr);

}  // namespace corvane
