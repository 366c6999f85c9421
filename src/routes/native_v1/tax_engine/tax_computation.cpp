/*
 * Works out the tax of one document line. A tax code is reduced to its rule for the line's side,
 * prepare_tax_rule adds rates and account data, components_at turns a subtotal into component
 * amounts, and tax_breakdown_from_components sums them. resolve_document_tax_breakdown runs the
 * line checks, then takes the entered amount as the subtotal or searches for the subtotal behind a
 * gross amount; DocumentTaxCodes lets several lines share what was read. The exclusive rebuild
 * takes a shorter path with fewer checks. Amounts are rounded at each step, so the order of
 * rounding is part of the result.
 */
#include "routes/native_v1/tax_engine/tax_computation.h"

#include "decimal/money.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_codes.h"
#include "routes/native_v1/tax_engine/tax_rules.h"

namespace corvane {

namespace {

// The claimable-ratio field that belongs to a line's tax code field.
std::string claimable_ratio_field_path(std::string_view tax_code_field_path) {
    // For example, "lines[0].tax_code_id" gives "lines[0].tax_claimable_ratio". A path without
    // that ending, including a bare "tax_code_id", gives the plain field name.
    constexpr std::string_view suffix = ".tax_code_id";
    if (tax_code_field_path.size() > suffix.size() &&
        tax_code_field_path.substr(tax_code_field_path.size() - suffix.size()) == suffix)
        return std::string(tax_code_field_path.substr(0, tax_code_field_path.size() - suffix.size())) +
               ".tax_claimable_ratio";
    return "tax_claimable_ratio";
}

// Only a purchase component booked to an asset account is claimed in part; any other is
// claimed in full.
Decimal claimable_amount(std::string_view role, const ResolvedTaxRuleComponent& item, const Decimal& ratio,
                         std::uint32_t places) {
    // With a ratio of 0.25, a purchase tax of 20.00 on an asset account is claimable for 5.00, and
    // the same tax on a liability account for 20.00.
    const bool claims_share = role == "purchase" && item.account_type == "asset";
    return claims_share ? claimable_tax_amount_for_role(item.tax_amount, ratio, places) : item.tax_amount;
}

}  // namespace

// Does the part of the work that does not depend on the amount, so that one result can serve many
// subtotals. A treatment without tax components yields an empty rule and no account is read, even
// if the rule lists components. Otherwise the components keep the rule's order, which compounding
// relies on.
PreparedTaxRule prepare_tax_rule(db::Connection& conn, std::string_view book_id, const nlohmann::json& tax_code,
                                 const TaxDirectionRule& rule, std::string_view field_path) {
    PreparedTaxRule prepared;
    if (!tax_rule_treatment_has_tax_components(rule.treatment)) return prepared;
    prepared.components.reserve(rule.components.size());
    for (const auto& component : rule.components) {
        PreparedTaxComponent& item = prepared.components.emplace_back();
        item.rule = component;
        item.rate = decimal_from_text(component.rate, "rate");
        const nlohmann::json account = get_account_fields(conn, book_id, component.account_id);
        item.account_type = string_member_or(account, "type");
        if (item.account_type != "asset" && item.account_type != "liability")
            throw validation_failed("tax code " + string_member_or(tax_code, "code") + " component " + component.code +
                                        " must use an asset or liability account",
                                    std::string(field_path));
        // The first inactive account is only noted here, not refused. LineTaxEvaluator turns it
        // into an error, while resolve_tax_rule_components does not look at it.
        if (!prepared.inactive_account_id && string_member_or(account, "status") != "active")
            prepared.inactive_account_id = component.account_id;
    }
    return prepared;
}

// Components are computed in order, each rounded before the next uses it. With subtotal 100.00, an
// added 10% tax gives 10.00; a following 5% tax on "net_plus_prior_additive_tax" then has base
// 110.00 and gives 5.50. Without that setting its base is 100.00 and its tax 5.00. An empty rule
// returns no components, whatever the override.
std::vector<ResolvedTaxRuleComponent> PreparedTaxRule::components_at(
    const Decimal& subtotal, std::string_view role, const std::optional<Decimal>& tax_amount_override,
    const Decimal& claimable_ratio, std::uint32_t places, std::string_view field_path) const {
    std::vector<ResolvedTaxRuleComponent> resolved;
    if (components.empty()) return resolved;
    resolved.reserve(components.size());

    Decimal prior_additive_tax;
    Decimal total_tax;
    for (const auto& component : components) {
        ResolvedTaxRuleComponent& item = resolved.emplace_back();
        item.code = component.rule.code;
        item.name = component.rule.name;
        item.rate = component.rate;
        item.account_id = component.rule.account_id;
        item.account_type = component.account_type;
        item.compound_on = component.rule.compound_on;
        item.settlement_effect = component.rule.settlement_effect;
        item.base_amount = item.compound_on == "net_plus_prior_additive_tax"
                               ? round_money(subtotal + prior_additive_tax, places)
                               : round_money(subtotal, places);
        item.tax_amount = round_money(item.base_amount * item.rate, places);
        item.claimable_amount = claimable_amount(role, item, claimable_ratio, places);
        // Only added taxes raise the base of later compounding components.
        if (item.settlement_effect == "add") prior_additive_tax += item.tax_amount;
        total_tax += item.tax_amount;
    }

    if (!tax_amount_override) return resolved;
    const Decimal override_amount = round_money(*tax_amount_override, places);
    // A sole component takes the whole override, whatever its computed tax.
    if (resolved.size() > 1 && !total_tax.is_positive())
        throw validation_failed("tax_amount_override requires a positive implied tax total", std::string(field_path));
    // Pro rata by computed tax; the last component takes the remainder so the shares add
    // up to the override exactly.
    Decimal given;
    // Continuing with computed taxes of 10.00 and 5.50, an override of 10.00 gives the first
    // component 10.00 * 10.00 / 15.50 = 6.45 and the last one 10.00 - 6.45 = 3.55. The base
    // amounts stay as computed.
    for (size_t i = 0; i < resolved.size(); ++i) {
        auto& item = resolved[i];
        const Decimal share = i + 1 < resolved.size()
                                  ? divide_rounded(override_amount * item.tax_amount, total_tax, places)
                                  : round_money(override_amount - given, places);
        given += share;
        item.tax_amount = share;
        // The claimable part was derived from the computed tax, so it has to be derived again from
        // the share.
        item.claimable_amount = claimable_amount(role, item, claimable_ratio, places);
    }
    return resolved;
}

// A missing ratio counts as 1. Rounding comes before the range check, so a value that exceeds 1 by
// less than the rounding can show is accepted as 1. Sales lines accept no other value than 1,
// which makes their tax claimable in full.
Decimal normalize_tax_claimable_ratio(const std::optional<Decimal>& ratio, std::string_view role,
                                      std::string_view ratio_field_path) {
    const Decimal rounded = ratio.value_or(Decimal(1)).round_dp(kUnitPlaces);
    if (rounded.is_negative() || rounded > Decimal(1))
        throw validation_failed("tax_claimable_ratio must be between 0 and 1", std::string(ratio_field_path));
    if (role == "sales" && rounded != Decimal(1))
        throw validation_failed("sales lines must use tax_claimable_ratio = 1", std::string(ratio_field_path));
    return rounded;
}

Decimal claimable_tax_amount_for_role(const Decimal& tax_amount, const Decimal& ratio, std::uint32_t places) {
    return round_money(tax_amount * ratio, places);
}

std::vector<ResolvedTaxRuleComponent> resolve_tax_rule_components(
    db::Connection& conn, std::string_view book_id, const nlohmann::json& tax_code, const TaxDirectionRule& rule,
    const Decimal& subtotal, std::string_view role, const std::optional<Decimal>& tax_amount_override,
    const Decimal& claimable_ratio, std::uint32_t places, std::string_view field_path) {
    // The prepared rule lives for this call only, so the accounts are read again each time.
    // Callers that evaluate several subtotals keep a PreparedTaxRule instead.
    const PreparedTaxRule prepared = prepare_tax_rule(conn, book_id, tax_code, rule, field_path);
    return prepared.components_at(subtotal, role, tax_amount_override, claimable_ratio, places, field_path);
}

// The settlement tax is what the components add to or take from the amount due; a component with
// any other effect stays listed but does not change the gross. With subtotal 100.00, an added tax
// of 20.00 and a deducted one of 5.00, the settlement tax is 15.00 and the gross 115.00.
DocumentTaxBreakdown tax_breakdown_from_components(std::string_view tax_code_id, std::string_view treatment,
                                                   const Decimal& subtotal,
                                                   const std::optional<Decimal>& tax_amount_override,
                                                   const std::optional<std::string>& tax_override_reason,
                                                   const Decimal& claimable_ratio,
                                                   std::vector<ResolvedTaxRuleComponent> components,
                                                   std::uint32_t places) {
    Decimal settlement;
    for (const auto& component : components) {
        if (component.settlement_effect == "add") settlement += component.tax_amount;
        else if (component.settlement_effect == "deduct") settlement -= component.tax_amount;
    }
    DocumentTaxBreakdown breakdown;
    breakdown.tax_code_id = std::string(tax_code_id);
    breakdown.treatment = std::string(treatment);
    breakdown.subtotal_amount = round_money(subtotal, places);
    breakdown.settlement_tax_amount = round_money(settlement, places);
    breakdown.tax_amount = breakdown.settlement_tax_amount;
    breakdown.gross_amount = round_money(subtotal + settlement, places);
    breakdown.claimable_tax_amount = document_tax_claimable_amount_total(components, settlement, places);
    breakdown.places = places;
    breakdown.tax_account_id = document_tax_primary_account_id(components);
    breakdown.tax_amount_override = tax_amount_override;
    breakdown.tax_override_reason = tax_override_reason;
    breakdown.tax_claimable_ratio = claimable_ratio;
    // The move comes last because the claimable total and the primary account above are still read
    // from the components.
    breakdown.components = std::move(components);
    return breakdown;
}

namespace {

// The code's rule for the side; a code that does not serve the side is refused.
TaxDirectionRule side_rule(const nlohmann::json& tax_code, std::string_view tax_code_id, std::string_view role,
                           std::string_view field_path) {
    if (!direction_supports_tax_role(string_member_or(tax_code, "direction"), role))
        throw ApiError::validation(std::string(field_path), "TAX_DIRECTION_INVALID",
                                   "tax code " + string_member_or(tax_code, "code", tax_code_id) +
                                       " does not support " + std::string(role) + " postings");
    return tax_direction_rule_for_direction(tax_code, role, field_path);
}

// What both line computations establish before any amount: the code, its rule for the
// side, the normalised ratio and the rounded override. The code and the rule are the
// caller's, shared by the lines that name the code.
struct LineTaxBasis {
    // Both are references, so the Code must outlive the basis and any evaluator built on it.
    const nlohmann::json& tax_code;
    const TaxDirectionRule& rule;
    Decimal ratio;
    std::optional<Decimal> override_amount;
    std::uint32_t places;  // of every amount of the line
};

// Checks the ratio before the override, which decides the error a line with both wrong reports.
// Errors about the ratio point at the ratio field, errors about the override at the tax code
// field.
LineTaxBasis line_tax_basis(const DocumentTaxCodes::Code& code, std::string_view role, std::string_view field_path,
                            const std::optional<Decimal>& tax_amount_override,
                            const std::optional<Decimal>& tax_claimable_ratio, std::uint32_t places) {
    LineTaxBasis basis{code.tax_code, code.rule, {}, std::nullopt, places};
    basis.ratio = normalize_tax_claimable_ratio(tax_claimable_ratio, role, claimable_ratio_field_path(field_path));
    if (tax_amount_override) {
        if (tax_amount_override->is_negative())
            throw validation_failed("tax_amount_override must not be negative", std::string(field_path));
        basis.override_amount = round_money(*tax_amount_override, places);
    }
    return basis;
}

// Does not ask whether the code is active: a caller that cares must call
// ensure_tax_code_active_with_policy first. The account slot of the result stays empty until an
// evaluator fills it.
DocumentTaxCodes::Code read_tax_code(db::Connection& conn, std::string_view book_id, std::string_view tax_code_id,
                                     std::string_view role, std::string_view field_path) {
    DocumentTaxCodes::Code code;
    code.tax_code = get_tax_code(conn, book_id, tax_code_id);
    code.rule = side_rule(code.tax_code, tax_code_id, role, field_path);
    return code;
}

enum class TaxModeKind { exclusive, inclusive };

// An empty or blank mode means exclusive. It is read only for lines that have a tax code, so
// "none" refuses those lines and lets the others through.
TaxModeKind read_tax_mode(std::string_view tax_mode, const std::string& field_path) {
    const std::string_view mode = trim_white_space(tax_mode);
    if (mode == "none")
        throw ApiError::validation(field_path, "TAX_MODE_DISABLED",
                                   "tax_mode is set to none for this book policy; tax-coded document lines are disabled");
    if (mode.empty() || mode == "exclusive") return TaxModeKind::exclusive;
    if (mode == "inclusive") return TaxModeKind::inclusive;
    throw validation_failed("invalid tax_mode", field_path);
}

// One line's breakdown at any subtotal. The component accounts are read at the first
// evaluation (where the line's checks put those errors) and kept for the others; their
// status is checked at every evaluation that has components, from what was read.
class LineTaxEvaluator {
public:
    LineTaxEvaluator(db::Connection& conn, std::string_view book_id, std::string_view tax_code_id,
                     std::string_view role, std::string_view field_path, const LineTaxBasis& basis,
                     const std::optional<std::string>& reason, std::optional<PreparedTaxRule>& prepared)
        : conn_(conn),
          book_id_(book_id),
          tax_code_id_(tax_code_id),
          role_(role),
          field_path_(field_path),
          basis_(basis),
          reason_(reason),
          prepared_(prepared) {}

    DocumentTaxBreakdown at(const Decimal& subtotal, const std::optional<Decimal>& override_amount) const {
        // prepared_ refers to the slot inside the shared Code, which is why a const method can
        // fill it. A later line with the same code and side finds the slot filled and reads no
        // accounts.
        if (!prepared_) prepared_ = prepare_tax_rule(conn_, book_id_, basis_.tax_code, basis_.rule, field_path_);
        auto components =
            prepared_->components_at(subtotal, role_, override_amount, basis_.ratio, basis_.places, field_path_);
        if (!components.empty() && prepared_->inactive_account_id)
            throw ApiError::bad_request("ACCOUNT_INACTIVE", "account is inactive: " + *prepared_->inactive_account_id);
        return tax_breakdown_from_components(tax_code_id_, basis_.rule.treatment, subtotal, override_amount, reason_,
                                             basis_.ratio, std::move(components), basis_.places);
    }

private:
    db::Connection& conn_;
    std::string_view book_id_;
    std::string_view tax_code_id_;
    std::string_view role_;
    std::string_view field_path_;
    const LineTaxBasis& basis_;
    const std::optional<std::string>& reason_;
    std::optional<PreparedTaxRule>& prepared_;
};

// True for a rule without components as well.
bool all_components_add(const TaxDirectionRule& rule) {
    for (const auto& component : rule.components)
        if (component.settlement_effect != "add") return false;
    return true;
}

// The subtotal whose gross comes nearest the entered gross: 48 halvings of [0, gross]
// (no early stop), then the neighbours of both bounds a unit of the last place apart,
// earliest best kept; a miss of more than that unit is refused. Returns the breakdown at
// that subtotal.
DocumentTaxBreakdown search_inclusive_subtotal(const LineTaxEvaluator& evaluate, const Decimal& gross,
                                               std::uint32_t places, const std::string& field_path) {
    // Multiplying by 0.5 halves exactly, without a division that would need its own rounding.
    static const Decimal kHalf = *Decimal::parse("0.5");
    const Decimal unit = Decimal::from_parts(false, 1, places);
    Decimal low;
    Decimal high = gross;
    for (int i = 0; i < 48; ++i) {
        // Rounding the midpoint keeps its digits from growing with each halving. For a gross of
        // 110.00 and an added 10% tax, the first midpoint 55 gives 60.50, so the lower bound moves
        // up to 55; the bounds then close in on 100.
        const Decimal mid = ((low + high) * kHalf).round_dp(6);
        if (evaluate.at(mid, std::nullopt).gross_amount > gross) high = mid;
        else low = mid;
    }
    std::optional<DocumentTaxBreakdown> best;
    Decimal best_score;
    // The bounds may fall between two valid money amounts, so the result is picked from rounded
    // candidates around them. Each bound offers up to five; negative ones are skipped, as happens
    // when a bound is near zero.
    for (const Decimal& bound : {low, high}) {
        for (int k = -2; k <= 2; ++k) {
            const Decimal candidate = round_money(bound + unit * Decimal(k), places);
            if (candidate.is_negative()) continue;
            DocumentTaxBreakdown breakdown = evaluate.at(candidate, std::nullopt);
            // An exact hit need not exist. With an added 100% tax and a gross of 0.03, the
            // subtotals 0.01 and 0.02 give 0.02 and 0.04, both 0.01 off; the earlier 0.01 is kept,
            // and the breakdown then shows a gross of 0.02 rather than the entered one.
            const Decimal score = (breakdown.gross_amount - gross).abs();
            // Ties keep the earlier candidate.
            if (!best || score < best_score) {
                best_score = score;
                best = std::move(breakdown);
            }
        }
    }
    if (!best || best_score > unit)
        throw validation_failed("inclusive tax mode could not derive a stable subtotal for this tax rule", field_path);
    return std::move(*best);
}

}  // namespace

// The key joins the code id and the side, since one code can have a different rule for each. The
// book is not in the key, so a store must not be shared between books.
DocumentTaxCodes::Code* DocumentTaxCodes::find(std::string_view tax_code_id, std::string_view role) {
    auto found = codes_.find(std::string(tax_code_id) + '\t' + std::string(role));
    return found == codes_.end() ? nullptr : &found->second;
}

// Replaces an existing entry of the same key, together with the accounts prepared for it.
DocumentTaxCodes::Code& DocumentTaxCodes::add(std::string_view tax_code_id, std::string_view role, Code code) {
    return codes_.insert_or_assign(std::string(tax_code_id) + '\t' + std::string(role), std::move(code)).first->second;
}

// The checks run in a fixed order that decides which error a line reports: code exists and is
// active, code serves the side, ratio, override, tax mode, then the component accounts. A line
// without a code ends before all of them and touches no database.
std::optional<DocumentTaxBreakdown> resolve_document_tax_breakdown(
    db::Connection& conn, std::string_view book_id, const std::optional<std::string>& tax_code_id,
    const Decimal& line_amount, std::string_view role, std::string_view field_path, std::string_view tax_mode,
    const std::optional<Decimal>& tax_amount_override, const std::optional<std::string>& tax_override_reason,
    const std::optional<Decimal>& tax_claimable_ratio, std::uint32_t places, DocumentTaxCodes* codes) {
    const std::string path(field_path);
    if (!tax_code_id || trim_white_space(*tax_code_id).empty()) {
        // A claimable ratio without a code is simply dropped.
        if (tax_amount_override || tax_override_reason)
            throw ApiError::validation(path, "TAX_OVERRIDE_REQUIRES_CODE", "tax override requires tax_code_id");
        return std::nullopt;
    }
    DocumentTaxCodes single;
    // Without a store from the caller, a local one is used for this line. It is declared at
    // function level because code, basis and evaluator all point into it.
    if (codes == nullptr) codes = &single;
    DocumentTaxCodes::Code* code = codes->find(*tax_code_id, role);
    if (code == nullptr) {
        // Runs only when the store lacks the code, so further lines with the same code and side
        // repeat neither this check nor the reads.
        ensure_tax_code_active_with_policy(conn, book_id, *tax_code_id, field_path, false);
        code = &codes->add(*tax_code_id, role, read_tax_code(conn, book_id, *tax_code_id, role, field_path));
    }
    const LineTaxBasis basis =
        line_tax_basis(*code, role, field_path, tax_amount_override, tax_claimable_ratio, places);
    const TaxModeKind mode = read_tax_mode(tax_mode, path);
    const LineTaxEvaluator evaluate(conn, book_id, *tax_code_id, role, field_path, basis, tax_override_reason,
                                    code->prepared);

    DocumentTaxBreakdown breakdown;
    if (mode == TaxModeKind::exclusive) {
        breakdown = evaluate.at(round_money(line_amount, places), basis.override_amount);
    } else {
        const Decimal gross = round_money(line_amount, places);
        const bool rule_has_tax =
            tax_rule_treatment_has_tax_components(basis.rule.treatment) && !basis.rule.components.empty();
        if (basis.override_amount) {
            // The override is taken off the gross as a whole, which works only if all of it is
            // added back. If 20.00 were split into 15.00 added and 5.00 deducted, a gross of
            // 120.00 would come back as 100.00 + 10.00 = 110.00.
            if (rule_has_tax && !all_components_add(basis.rule))
                throw validation_failed(
                    "inclusive tax mode with mixed settlement effects does not support tax_amount_override", path);
            // A gross of 120.00 with an override of 20.00 gives a subtotal of 100.00 directly, so
            // no search is needed.
            const Decimal subtotal = round_money(gross - *basis.override_amount, places);
            if (subtotal.is_negative())
                throw validation_failed("tax_amount_override cannot exceed the entered gross amount", path);
            breakdown = evaluate.at(subtotal, basis.override_amount);
        } else if (!rule_has_tax) {
            // Nothing is added to the amount, so the gross is also the subtotal.
            breakdown = evaluate.at(gross, std::nullopt);
        } else {
            breakdown = search_inclusive_subtotal(evaluate, gross, places, path);
        }
    }

    // Reached by a negative line amount or by deductions larger than the subtotal and added taxes
    // together.
    if (breakdown.gross_amount.is_negative())
        throw validation_failed("tax breakdown produced a negative gross amount", path);
    // Only asset components take part, because the ratio applies to no others. Their claimable sum
    // is held against their tax sum, both rounded to the line's places.
    if (role == "purchase") {
        Decimal claimable;
        Decimal asset_tax;
        bool has_asset = false;
        for (const auto& component : breakdown.components) {
            if (component.account_type != "asset") continue;
            has_asset = true;
            claimable += component.claimable_amount;
            asset_tax += component.tax_amount;
        }
        if (has_asset && round_money(claimable, places) > round_money(asset_tax, places))
            throw validation_failed("tax_claimable_ratio cannot exceed the claimable tax component total",
                                    claimable_ratio_field_path(field_path));
    }
    return breakdown;
}

// Recomputes a line from given values, always as exclusive. Unlike resolve_document_tax_breakdown,
// it accepts an inactive tax code or component account, reads no tax mode and does not test the
// sign of the gross. The code must still exist and serve the side, and the ratio and override
// checks still apply.
DocumentTaxBreakdown rebuild_document_tax_breakdown_exclusive(
    db::Connection& conn, std::string_view book_id, std::string_view tax_code_id, const Decimal& line_amount,
    std::string_view role, const std::optional<Decimal>& tax_amount_override,
    const std::optional<std::string>& tax_override_reason, const std::optional<Decimal>& tax_claimable_ratio,
    std::uint32_t places, std::string_view field_path) {
    const DocumentTaxCodes::Code code = read_tax_code(conn, book_id, tax_code_id, role, field_path);
    const LineTaxBasis basis =
        line_tax_basis(code, role, field_path, tax_amount_override, tax_claimable_ratio, places);
    // The sign is dropped, so -100.00 gives the same breakdown as 100.00 and a caller that needs
    // the sign must keep it.
    const Decimal subtotal = round_money(line_amount.abs(), places);
    auto components = resolve_tax_rule_components(conn, book_id, basis.tax_code, basis.rule, subtotal, role,
                                                   basis.override_amount, basis.ratio, places, field_path);
    return tax_breakdown_from_components(tax_code_id, basis.rule.treatment, subtotal, basis.override_amount,
                                         tax_override_reason, basis.ratio, std::move(components), places);
}

}  // namespace corvane
