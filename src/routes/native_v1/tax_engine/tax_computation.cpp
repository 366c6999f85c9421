#include "routes/native_v1/tax_engine/tax_computation.h"

#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_codes.h"

namespace corvane {

namespace {

using u128 = unsigned __int128;

constexpr std::uint32_t kRatioPlaces = 4;

u128 checked_multiply(u128 value, u128 factor) {
    if (factor != 0 && value > static_cast<u128>(-1) / factor) throw DecimalOverflow("decimal division overflow");
    return value * factor;
}

u128 power_of_ten(std::uint32_t exponent) {
    u128 result = 1;
    for (std::uint32_t i = 0; i < exponent; ++i) result = checked_multiply(result, 10);
    return result;
}

// numerator / denominator rounded half away from zero to `places`; the denominator is
// not zero. The share of an override is the one quotient the tax engine needs.
Decimal divide_rounded(const Decimal& numerator, const Decimal& denominator, std::uint32_t places) {
    const u128 dividend = checked_multiply(numerator.mantissa(), power_of_ten(denominator.scale() + places));
    const u128 divisor = checked_multiply(denominator.mantissa(), power_of_ten(numerator.scale()));
    u128 quotient = dividend / divisor;
    const u128 remainder = dividend % divisor;
    if (remainder >= divisor - remainder) ++quotient;
    return Decimal::from_parts(numerator.is_negative() != denominator.is_negative(), quotient, places);
}

// The claimable-ratio field that belongs to a line's tax code field.
std::string claimable_ratio_field_path(std::string_view tax_code_field_path) {
    constexpr std::string_view suffix = ".tax_code_id";
    if (tax_code_field_path.size() > suffix.size() &&
        tax_code_field_path.substr(tax_code_field_path.size() - suffix.size()) == suffix)
        return std::string(tax_code_field_path.substr(0, tax_code_field_path.size() - suffix.size())) +
               ".tax_claimable_ratio";
    return "tax_claimable_ratio";
}

// Only a purchase component booked to an asset account is claimed in part; any other is
// claimed in full.
Decimal claimable_amount(std::string_view role, const ResolvedTaxRuleComponent& item, const Decimal& ratio) {
    const bool claims_share = role == "purchase" && item.account_type == "asset";
    return claims_share ? claimable_tax_amount_for_role(item.tax_amount, ratio) : item.tax_amount;
}

}  // namespace

Decimal normalize_tax_claimable_ratio(const std::optional<Decimal>& ratio, std::string_view role,
                                      std::string_view ratio_field_path) {
    const Decimal rounded = ratio.value_or(Decimal(1)).round_dp(kRatioPlaces);
    if (rounded.is_negative() || rounded > Decimal(1))
        throw validation_failed("tax_claimable_ratio must be between 0 and 1", std::string(ratio_field_path));
    if (role == "sales" && rounded != Decimal(1))
        throw validation_failed("sales lines must use tax_claimable_ratio = 1", std::string(ratio_field_path));
    return rounded;
}

Decimal claimable_tax_amount_for_role(const Decimal& tax_amount, const Decimal& ratio) {
    return (tax_amount * ratio).round_dp(kMoneyPlaces);
}

std::vector<ResolvedTaxRuleComponent> resolve_tax_rule_components(
    db::Connection& conn, std::string_view book_id, const nlohmann::json& tax_code, const TaxDirectionRule& rule,
    const Decimal& subtotal, std::string_view role, const std::optional<Decimal>& tax_amount_override,
    const Decimal& claimable_ratio, std::string_view field_path) {
    std::vector<ResolvedTaxRuleComponent> resolved;
    if (!tax_rule_treatment_has_tax_components(rule.treatment) || rule.components.empty()) return resolved;

    const std::string path(field_path);
    Decimal prior_additive_tax;
    Decimal total_tax;
    for (const auto& component : rule.components) {
        ResolvedTaxRuleComponent item;
        item.code = component.code;
        item.name = component.name;
        item.rate = decimal_from_text(component.rate, "rate");
        item.account_id = component.account_id;
        item.compound_on = component.compound_on;
        item.settlement_effect = component.settlement_effect;
        item.base_amount = component.compound_on == "net_plus_prior_additive_tax"
                               ? (subtotal + prior_additive_tax).round_dp(kMoneyPlaces)
                               : subtotal.round_dp(kMoneyPlaces);
        item.tax_amount = (item.base_amount * item.rate).round_dp(kMoneyPlaces);

        const nlohmann::json account = get_account_fields(conn, book_id, component.account_id);
        item.account_type = string_member_or(account, "type");
        if (item.account_type != "asset" && item.account_type != "liability")
            throw validation_failed("tax code " + string_member_or(tax_code, "code") + " component " + component.code +
                                        " must use an asset or liability account",
                                    path);

        item.claimable_amount = claimable_amount(role, item, claimable_ratio);
        // Only added taxes raise the base of later compounding components.
        if (item.settlement_effect == "add") prior_additive_tax += item.tax_amount;
        total_tax += item.tax_amount;
        resolved.push_back(std::move(item));
    }

    if (!tax_amount_override) return resolved;
    const Decimal override_amount = tax_amount_override->round_dp(kMoneyPlaces);
    // A sole component takes the whole override, whatever its computed tax.
    if (resolved.size() > 1 && !total_tax.is_positive())
        throw validation_failed("tax_amount_override requires a positive implied tax total", path);
    // Pro rata by computed tax; the last component takes the remainder so the shares add
    // up to the override exactly.
    Decimal given;
    for (size_t i = 0; i < resolved.size(); ++i) {
        auto& item = resolved[i];
        const Decimal share = i + 1 < resolved.size()
                                  ? divide_rounded(override_amount * item.tax_amount, total_tax, kMoneyPlaces)
                                  : (override_amount - given).round_dp(kMoneyPlaces);
        given += share;
        item.tax_amount = share;
        item.claimable_amount = claimable_amount(role, item, claimable_ratio);
    }
    return resolved;
}

DocumentTaxBreakdown tax_breakdown_from_components(std::string_view tax_code_id, std::string_view treatment,
                                                   const Decimal& subtotal,
                                                   const std::optional<Decimal>& tax_amount_override,
                                                   const std::optional<std::string>& tax_override_reason,
                                                   const Decimal& claimable_ratio,
                                                   std::vector<ResolvedTaxRuleComponent> components) {
    Decimal settlement;
    for (const auto& component : components) {
        if (component.settlement_effect == "add") settlement += component.tax_amount;
        else if (component.settlement_effect == "deduct") settlement -= component.tax_amount;
    }
    DocumentTaxBreakdown breakdown;
    breakdown.tax_code_id = std::string(tax_code_id);
    breakdown.treatment = std::string(treatment);
    breakdown.subtotal_amount = subtotal.round_dp(kMoneyPlaces);
    breakdown.settlement_tax_amount = settlement.round_dp(kMoneyPlaces);
    breakdown.tax_amount = breakdown.settlement_tax_amount;
    breakdown.gross_amount = (subtotal + settlement).round_dp(kMoneyPlaces);
    breakdown.claimable_tax_amount = document_tax_claimable_amount_total(components, settlement);
    breakdown.tax_account_id = document_tax_primary_account_id(components);
    breakdown.tax_amount_override = tax_amount_override;
    breakdown.tax_override_reason = tax_override_reason;
    breakdown.tax_claimable_ratio = claimable_ratio;
    breakdown.components = std::move(components);
    return breakdown;
}

DocumentTaxBreakdown rebuild_document_tax_breakdown_exclusive(
    db::Connection& conn, std::string_view book_id, std::string_view tax_code_id, const Decimal& line_amount,
    std::string_view role, const std::optional<Decimal>& tax_amount_override,
    const std::optional<std::string>& tax_override_reason, const std::optional<Decimal>& tax_claimable_ratio,
    std::string_view field_path) {
    const std::string path(field_path);
    const nlohmann::json tax_code = get_tax_code(conn, book_id, tax_code_id);
    if (!direction_supports_tax_role(string_member_or(tax_code, "direction"), role))
        throw ApiError::validation(path, "TAX_DIRECTION_INVALID",
                                   "tax code " + string_member_or(tax_code, "code", tax_code_id) +
                                       " does not support " + std::string(role) + " postings");
    const TaxDirectionRule rule = tax_direction_rule_for_direction(tax_code, role, field_path);
    const Decimal ratio =
        normalize_tax_claimable_ratio(tax_claimable_ratio, role, claimable_ratio_field_path(field_path));
    std::optional<Decimal> override_amount;
    if (tax_amount_override) {
        if (tax_amount_override->is_negative())
            throw validation_failed("tax_amount_override must not be negative", path);
        override_amount = tax_amount_override->round_dp(kMoneyPlaces);
    }
    const Decimal subtotal = line_amount.abs().round_dp(kMoneyPlaces);
    auto components = resolve_tax_rule_components(conn, book_id, tax_code, rule, subtotal, role, override_amount,
                                                   ratio, field_path);
    return tax_breakdown_from_components(tax_code_id, rule.treatment, subtotal, override_amount, tax_override_reason,
                                         ratio, std::move(components));
}

}  // namespace corvane
