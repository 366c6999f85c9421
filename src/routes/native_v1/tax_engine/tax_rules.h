#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"

// The two direction rules of a tax code (sales_rule, purchase_rule): a treatment and the
// components that make up the tax. Normalising request rules, reading stored rules, the
// text forms, and the guards of tax code writes. No tax is computed here.

namespace corvane {

// Places of tax money and of tax rates and ratios.
inline constexpr std::uint32_t kMoneyPlaces = 2;
inline constexpr std::uint32_t kRatePlaces = 4;

struct TaxRuleComponent {
    std::string code;                      // trimmed, ASCII upper-cased, unique in its rule
    std::string name;                      // trimmed
    std::string rate;                      // four fraction digits, 0 or more
    std::string account_id;                // an asset or liability account of the book
    std::string compound_on = "net";       // or "net_plus_prior_additive_tax"
    std::string settlement_effect = "add"; // or "deduct", "none"
    bool operator==(const TaxRuleComponent&) const = default;
};

struct TaxDirectionRule {
    std::string treatment = "out_of_scope";
    std::vector<TaxRuleComponent> components;
    bool operator==(const TaxDirectionRule&) const = default;
};

// "standard", "reverse_charge", "withholding", "custom" (trimmed, ASCII case ignored).
bool tax_rule_treatment_has_tax_components(std::string_view treatment);

// A rule from a request body at `field_path`. Absent: the fallback as passed (or the
// default rule); null: the default rule. Throws the validation errors, or the 404 of an
// unknown component account.
TaxDirectionRule normalize_tax_direction_rule(db::Connection& conn, std::string_view book_id,
                                              const nlohmann::json* value, std::string_view field_path,
                                              const std::optional<TaxDirectionRule>& fallback);

// The rule of one side built from a tax code's flat fields. Never fails.
TaxDirectionRule legacy_tax_direction_rule(bool enabled, const Decimal& rate,
                                           const std::optional<std::string>& tax_account_id,
                                           std::string_view component_code, std::string_view component_name);

// A stored rule (absent or null: the default rule), read strictly without normalising;
// a failure is 400 "failed to parse {field_path}: ..." at field_path.
TaxDirectionRule tax_direction_rule_from_json_value(const nlohmann::json* value, std::string_view field_path);

// The sales_rule or purchase_rule of a tax code JSON; another direction is internal.
TaxDirectionRule tax_direction_rule_for_direction(const nlohmann::json& tax_code, std::string_view direction,
                                                  std::string_view field_path);

// "sales" serves "sales", "purchase" serves "purchase", "both" either (direction trimmed
// and ASCII lower-cased; the role compared as passed).
bool direction_supports_tax_role(std::string_view direction, std::string_view role);

// "purchase" when only the sales side is out of scope, "sales" when only the purchase
// side is, else "both".
std::string tax_code_direction_from_rules(const TaxDirectionRule& sales, const TaxDirectionRule& purchase);

// The account of the first component whose account has `account_type`, or none.
std::optional<std::string> tax_code_primary_account_for_rule(db::Connection& conn, std::string_view book_id,
                                                             const TaxDirectionRule& rule,
                                                             std::string_view account_type);

// The account must exist (404), have `expected_type` (400 "INVALID_TAX_ACCOUNT") and be
// active (400 "ACCOUNT_INACTIVE"), errors at `field_path`.
void ensure_tax_account_role(db::Connection& conn, std::string_view book_id, std::string_view account_id,
                             std::string_view expected_type, std::string_view field_path);

// Refuses a new rate that is a penny-rounding variant of another code of the book with an
// overlapping direction and the same accounts (400 "TAX_CODE_ROUNDING_VARIANT" at "rate").
void reject_rounding_variant_tax_code(db::Connection& conn, std::string_view book_id,
                                      const std::optional<std::string>& excluded_tax_code_id, std::string_view code,
                                      const Decimal& rate, std::string_view direction,
                                      const std::optional<std::string>& payable_account_id,
                                      const std::optional<std::string>& receivable_account_id);

// Field-order text: {"treatment":...,"components":[{"code","name","rate","account_id",
// "compound_on","settlement_effect"}]}, compact.
std::string tax_direction_rule_to_field_order_text(const TaxDirectionRule& rule);
// The rule as a JSON value (keys in byte order).
nlohmann::json tax_direction_rule_to_value(const TaxDirectionRule& rule);

}  // namespace corvane
