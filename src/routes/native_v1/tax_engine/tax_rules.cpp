/*
 * Turns the sales and purchase rules of a tax code into `TaxDirectionRule` values and back into
 * JSON, and holds the checks made around them. Request JSON goes through
 * `normalize_tax_direction_rule`, which fills in defaults, unifies case and scale and looks up
 * accounts. Stored JSON goes through `tax_direction_rule_from_json_value`, which demands the full
 * shape but changes nothing. The helpers below signal a bad stored shape with
 * `std::invalid_argument`, and the public reader turns that into a validation error naming the
 * field. No state is kept between calls; the functions that take a connection only read through it
 * in the code here.
 */
#include "routes/native_v1/tax_engine/tax_rules.h"

#include <unordered_set>

#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"
#include "json/json_reader.h"

namespace corvane {

namespace {

// The trimmed text of a string value that is not blank, else the default; ASCII lower-cased.
std::string lowered_choice(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
    if (auto text = optional_string(object, key)) return ascii_lower(*text);
    return std::string(fallback);
}

// The last three names are compared exactly, while the helper ignores case and outer spaces. The
// caller passes text already lowered by `lowered_choice`, so both halves judge the same form.
bool is_known_treatment(std::string_view treatment) {
    return tax_rule_treatment_has_tax_components(treatment) || treatment == "zero_rated" || treatment == "exempt" ||
           treatment == "out_of_scope";
}

// The order of the checks decides which error a caller sees when several fields are bad. The
// account is looked up before `compound_on` and `settlement_effect` are read, so an unknown
// account is reported ahead of a bad choice in either of them.
TaxRuleComponent normalize_component(db::Connection& conn, std::string_view book_id, const nlohmann::json& value,
                                     const std::string& item_path) {
    if (!value.is_object()) throw validation_failed("must be an object", item_path);
    TaxRuleComponent component;

    auto code = optional_string(value, "code");
    if (!code) throw validation_failed("code is required", item_path + ".code");
    // Upper-casing here is what lets the duplicate check in `normalize_tax_direction_rule` see
    // "vat" and "VAT" as the same code.
    component.code = ascii_upper(*code);

    auto name = optional_string(value, "name");
    if (!name) throw validation_failed("name is required", item_path + ".name");
    component.name = *name;

    const std::string rate_path = item_path + ".rate";
    const nlohmann::json* rate_value = payload_field(value, "rate");
    // An absent rate and an unreadable one both end up as no value, so both give the same "invalid
    // decimal" error. A rate of zero passes.
    std::optional<Decimal> rate = rate_value ? json_value_to_decimal(*rate_value) : std::nullopt;
    if (!rate) throw validation_failed("invalid decimal", rate_path);
    if (rate->is_negative()) throw validation_failed("must not be negative", rate_path);

    const std::string account_path = item_path + ".account_id";
    component.account_id = required_value_string(payload_field(value, "account_id"), account_path);
    const nlohmann::json account = get_account_fields(conn, book_id, component.account_id);
    const std::string type = string_member_or(account, "type");
    if (type != "asset" && type != "liability")
        throw validation_failed("tax rule component accounts must be asset or liability accounts", account_path);

    component.compound_on = lowered_choice(value, "compound_on", "net");
    if (component.compound_on != "net" && component.compound_on != "net_plus_prior_additive_tax")
        throw validation_failed("compound_on must be net or net_plus_prior_additive_tax", item_path + ".compound_on");

    component.settlement_effect = lowered_choice(value, "settlement_effect", "add");
    if (component.settlement_effect != "add" && component.settlement_effect != "deduct" &&
        component.settlement_effect != "none")
        throw validation_failed("settlement_effect must be add, deduct, or none", item_path + ".settlement_effect");

    // The rate is kept as text, and rules are compared as text by `operator==`, so one fixed scale
    // is needed: 0.05 and 0.050 both become "0.0500" and compare equal.
    component.rate = decimal_to_scale_text(*rate, kRatePlaces);
    return component;
}

// Strict reading of a stored text field: present and a string.
std::string stored_string(const nlohmann::json& object, std::string_view key, std::string_view where) {
    // An absent key and a key holding null fail differently: the first is "missing field", the
    // second "invalid type", since null is found but is no string. `where` ends the message, as in
    // "missing field `code` in components[1]".
    auto it = object.find(key);
    if (it == object.end()) throw std::invalid_argument("missing field `" + std::string(key) + "`" + std::string(where));
    if (!it->is_string())
        throw std::invalid_argument("invalid type for `" + std::string(key) + "`: expected a string" +
                                    std::string(where));
    return it->get<std::string>();
}

// All six fields must be present, including `compound_on` and `settlement_effect`, which a request
// may leave out. The texts are taken as they stand: no case change, no rescaling of the rate and
// no account lookup.
TaxRuleComponent stored_component(const nlohmann::json& value, size_t index) {
    const std::string where = " in components[" + std::to_string(index) + "]";
    if (!value.is_object())
        throw std::invalid_argument("invalid type for components[" + std::to_string(index) + "]: expected an object");
    TaxRuleComponent component;
    component.code = stored_string(value, "code", where);
    component.name = stored_string(value, "name", where);
    component.rate = stored_string(value, "rate", where);
    component.account_id = stored_string(value, "account_id", where);
    component.compound_on = stored_string(value, "compound_on", where);
    component.settlement_effect = stored_string(value, "settlement_effect", where);
    return component;
}

// `treatment` is required but not matched against the known names. An absent `components` gives an
// empty list, whereas a null one fails because it is not an array.
TaxDirectionRule stored_rule(const nlohmann::json& value) {
    if (!value.is_object()) throw std::invalid_argument("invalid type: expected a rule object");
    TaxDirectionRule rule;
    rule.treatment = stored_string(value, "treatment", "");
    auto components = value.find("components");
    if (components != value.end()) {
        if (!components->is_array())
            throw std::invalid_argument("invalid type for `components`: expected an array");
        for (size_t i = 0; i < components->size(); ++i) rule.components.push_back(stored_component((*components)[i], i));
    }
    return rule;
}

// Digits after the point once trailing zeros are gone: 0.0500 has 2, 5 has 0.
std::uint32_t significant_scale(const Decimal& value) { return value.normalized().scale(); }

}  // namespace

// It trims and lowers the text itself because rules read from storage are not normalised, so "
// Standard " counts as "standard".
bool tax_rule_treatment_has_tax_components(std::string_view treatment) {
    const std::string lowered = ascii_lower(trim_white_space(treatment));
    return lowered == "standard" || lowered == "reverse_charge" || lowered == "withholding" || lowered == "custom";
}

TaxDirectionRule normalize_tax_direction_rule(db::Connection& conn, std::string_view book_id,
                                              const nlohmann::json* value, std::string_view field_path,
                                              const std::optional<TaxDirectionRule>& fallback) {
    // A null pointer means the field was not sent, a JSON null that it was sent as null: the first
    // keeps the fallback unchecked, the second drops it for the default rule. The pointer test
    // must come first, as the next line dereferences it.
    if (value == nullptr) return fallback.value_or(TaxDirectionRule{});
    if (value->is_null()) return TaxDirectionRule{};
    const std::string path(field_path);
    if (!value->is_object()) throw validation_failed("must be an object", path);

    TaxDirectionRule rule;
    rule.treatment = lowered_choice(*value, "treatment", "out_of_scope");
    if (!is_known_treatment(rule.treatment))
        throw validation_failed(
            "treatment must be standard, zero_rated, exempt, out_of_scope, reverse_charge, withholding, or custom", path);

    const nlohmann::json* components = payload_field(*value, "components");
    // A value that is not an array counts as no components, so a taxed treatment with such a value
    // gets the "components are required" error.
    const bool has_components = components != nullptr && components->is_array() && !components->empty();
    if (tax_rule_treatment_has_tax_components(rule.treatment) && !has_components)
        throw validation_failed("components are required for this treatment", path + ".components");
    if (!tax_rule_treatment_has_tax_components(rule.treatment) && has_components)
        throw validation_failed("components must be empty for this treatment", path + ".components");
    // Past the two checks above, components are present exactly when the treatment carries tax, so
    // this return covers zero_rated, exempt and out_of_scope.
    if (!has_components) return rule;

    std::unordered_set<std::string> seen_codes;
    for (size_t i = 0; i < components->size(); ++i) {
        const std::string item_path = path + ".components[" + std::to_string(i) + "]";
        TaxRuleComponent component = normalize_component(conn, book_id, (*components)[i], item_path);
        // The code is compared in its normalised form and the error points at the later entry:
        // "vat" followed by "VAT" fails at components[1].code. `insert` copies the code, so moving
        // the component afterwards leaves the set intact.
        if (!seen_codes.insert(component.code).second)
            throw validation_failed("duplicate tax rule component codes are not allowed", item_path + ".code");
        rule.components.push_back(std::move(component));
    }
    return rule;
}

TaxDirectionRule legacy_tax_direction_rule(bool enabled, const Decimal& rate,
                                           const std::optional<std::string>& tax_account_id,
                                           std::string_view component_code, std::string_view component_name) {
    // The tests run in order of precedence: a disabled side is out_of_scope whatever its rate, and
    // a zero rate is zero_rated even when an account is given.
    if (!enabled) return TaxDirectionRule{};
    if (rate.is_zero()) return TaxDirectionRule{"zero_rated", {}};
    TaxDirectionRule rule{"standard", {}};
    // With no account, or a blank one, the rule stays "standard" with an empty component list.
    // With one, a rate of 0.05 gives a single component at "0.0500" on the net amount that is
    // added.
    if (tax_account_id && !trim_white_space(*tax_account_id).empty()) {
        rule.components.push_back(TaxRuleComponent{std::string(component_code), std::string(component_name),
                                                   decimal_to_scale_text(rate, kRatePlaces), *tax_account_id, "net",
                                                   "add"});
    }
    return rule;
}

TaxDirectionRule tax_direction_rule_from_json_value(const nlohmann::json* value, std::string_view field_path) {
    if (value == nullptr || value->is_null()) return TaxDirectionRule{};
    try {
        // Shape errors from the stored readers are caught here, the one place that knows the field
        // path. At path "sales_rule", an object without a treatment gives "failed to parse
        // sales_rule: missing field `treatment`".
        return stored_rule(*value);
    } catch (const std::invalid_argument& error) {
        const std::string path(field_path);
        throw validation_failed("failed to parse " + path + ": " + error.what(), path);
    }
}

TaxDirectionRule tax_direction_rule_for_direction(const nlohmann::json& tax_code, std::string_view direction,
                                                  std::string_view field_path) {
    std::string_view key;
    // The direction is matched exactly, so "both" or "Sales" ends in the internal error: the
    // caller has to have settled on one side already.
    if (direction == "purchase")
        key = "purchase_rule";
    else if (direction == "sales")
        key = "sales_rule";
    else
        throw ApiError::internal("tax direction rule resolution requires sales or purchase direction");
    return tax_direction_rule_from_json_value(payload_field(tax_code, key), field_path);
}

bool direction_supports_tax_role(std::string_view direction, std::string_view role) {
    const std::string lowered = ascii_lower(trim_white_space(direction));
    if (lowered == "both") return role == "sales" || role == "purchase";
    // The first condition keeps an unknown direction from serving a role merely because the two
    // texts are equal.
    return (lowered == "sales" || lowered == "purchase") && lowered == role;
}

std::string tax_code_direction_from_rules(const TaxDirectionRule& sales, const TaxDirectionRule& purchase) {
    // Two out_of_scope sides give "both", the same as two sides in scope. The comparison is exact,
    // which fits the lower-case treatments that normalising and the default rule produce.
    const bool sales_out = sales.treatment == "out_of_scope";
    const bool purchase_out = purchase.treatment == "out_of_scope";
    if (sales_out && !purchase_out) return "purchase";
    if (purchase_out && !sales_out) return "sales";
    return "both";
}

std::optional<std::string> tax_code_primary_account_for_rule(db::Connection& conn, std::string_view book_id,
                                                             const TaxDirectionRule& rule,
                                                             std::string_view account_type) {
    // Component order matters: the first match wins and later accounts are not looked up. A rule
    // without components yields none.
    for (const auto& component : rule.components) {
        const nlohmann::json account = get_account_fields(conn, book_id, component.account_id);
        if (string_member_or(account, "type") == account_type) return component.account_id;
    }
    return std::nullopt;
}

void ensure_tax_account_role(db::Connection& conn, std::string_view book_id, std::string_view account_id,
                             std::string_view expected_type, std::string_view field_path) {
    const nlohmann::json account = get_account_fields(conn, book_id, account_id);
    const std::string field(field_path);
    // Type is tested before status, so an inactive account of the wrong type is reported as
    // INVALID_TAX_ACCOUNT.
    if (string_member_or(account, "type") != expected_type)
        throw ApiError::validation(field, "INVALID_TAX_ACCOUNT",
                                   field + " must reference an " + std::string(expected_type) + " account");
    if (string_member_or(account, "status") != "active")
        throw ApiError::validation(field, "ACCOUNT_INACTIVE", field + " must reference an active account");
}

void reject_rounding_variant_tax_code(db::Connection& conn, std::string_view book_id,
                                      const std::optional<std::string>& excluded_tax_code_id, std::string_view code,
                                      const Decimal& rate, std::string_view direction,
                                      const std::optional<std::string>& payable_account_id,
                                      const std::optional<std::string>& receivable_account_id) {
    // Scale tells the variant from the plain rate: only a new rate with more significant digits
    // than the existing one is refused. With 0.05 on file, 0.0501 is refused (scale 4 against 2,
    // difference 0.0001), while 0.0502 passes. With 0.0501 on file, 0.05 passes.
    const std::uint32_t new_scale = significant_scale(rate);
    const std::string new_direction = ascii_lower(trim_white_space(direction));
    const Decimal max_difference = *Decimal::parse("0.0001");
    try {
        // `?2` keeps a code that is being changed from being compared with its own row; when it is
        // NULL, no row is left out. The ordering makes the code named in the error the same on
        // each run when several rows match.
        db::Statement rows = conn.prepare(R"SQL(
            SELECT id, code, rate, direction, tax_payable_account_id, tax_receivable_account_id
            FROM tax_codes
            WHERE book_id = ?1 AND (?2 IS NULL OR id != ?2)
            ORDER BY code ASC, id ASC)SQL");
        rows.bind(1, book_id).bind(2, excluded_tax_code_id);
        while (rows.step()) {
            const std::string row_direction = ascii_lower(trim_white_space(rows.column_text(3)));
            // Sales and purchase do not overlap with each other, but "both" overlaps with either.
            const bool overlapping =
                row_direction == new_direction || row_direction == "both" || new_direction == "both";
            if (!overlapping) continue;
            // The accounts are compared as optionals: two absent ones match, an absent and a set
            // one do not.
            if (rows.column_optional_text(4) != payable_account_id) continue;
            if (rows.column_optional_text(5) != receivable_account_id) continue;
            const Decimal row_rate = decimal_from_text(rows.column_text(2), "rate");
            // Rounding comes before the comparison, so a gap of 0.00014 counts as 0.0001 and is
            // caught, while 0.00004 becomes zero and passes, as equal rates do.
            const Decimal difference = (row_rate - rate).abs().round_dp(4);
            if (difference.is_positive() && difference <= max_difference && significant_scale(row_rate) < new_scale) {
                const std::string existing = rows.column_text(1);
                throw ApiError::validation(
                    "rate", "TAX_CODE_ROUNDING_VARIANT",
                    "tax code " + std::string(code) + " looks like a penny-rounding variant of " + existing +
                        ". Reuse " + existing +
                        " and preserve the source amount with tax_amount_override plus tax_override_reason instead "
                        "of creating a near-duplicate tax rate");
            }
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

std::string tax_direction_rule_to_field_order_text(const TaxDirectionRule& rule) {
    // `ordered_json` writes keys in the order they are assigned, so the order of the assignments
    // below is the order in the text. Starting from an explicit array makes an empty list come out
    // as [] rather than null: the default rule gives {"treatment":"out_of_scope","components":[]}.
    nlohmann::ordered_json components = nlohmann::ordered_json::array();
    for (const auto& component : rule.components) {
        nlohmann::ordered_json item;
        item["code"] = component.code;
        item["name"] = component.name;
        item["rate"] = component.rate;
        item["account_id"] = component.account_id;
        item["compound_on"] = component.compound_on;
        item["settlement_effect"] = component.settlement_effect;
        components.push_back(std::move(item));
    }
    nlohmann::ordered_json text;
    text["treatment"] = rule.treatment;
    text["components"] = std::move(components);
    return text.dump();
}

// Going through the text means the field names are spelled in one place only. In the resulting
// value "components" sorts before "treatment", which does not matter to `stored_rule`, as it finds
// fields by key.
nlohmann::json tax_direction_rule_to_value(const TaxDirectionRule& rule) {
    // The text is our own and always parses.
    return parse_stored_json(tax_direction_rule_to_field_order_text(rule)).value_or(nlohmann::json::object());
}

}  // namespace corvane
