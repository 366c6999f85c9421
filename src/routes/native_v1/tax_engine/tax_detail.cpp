#include "routes/native_v1/tax_engine/tax_detail.h"

#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_computation.h"
#include "text/ascii.h"
#include "text/json_reader.h"

namespace corvane {

namespace {

std::string money_text(const Decimal& value) { return decimal_to_scale_text(value, kMoneyPlaces); }
std::string rate_text(const Decimal& value) { return decimal_to_scale_text(value, kRatePlaces); }

std::string child_path(std::string_view parent, std::string_view key) {
    std::string path(parent);
    path += '.';
    path += key;
    return path;
}

// The member's path is made only for a refusal: every listed document reads its details.
std::string required_detail_string(const nlohmann::json& object, std::string_view parent, std::string_view key) {
    const nlohmann::json* value = payload_field(object, key);
    if (value != nullptr && value->is_string()) {
        const std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return required_value_string(value, child_path(parent, key));
}

Decimal required_detail_decimal(const nlohmann::json& object, std::string_view parent, std::string_view key) {
    const nlohmann::json* value = payload_field(object, key);
    if (value != nullptr && !value->is_null())
        if (std::optional<Decimal> decimal = json_value_to_decimal(*value)) return *decimal;
    return decimal_from_value(value, child_path(parent, key), false);
}

// Absent or null give none; anything else must be a decimal.
std::optional<Decimal> optional_detail_decimal(const nlohmann::json& object, std::string_view parent,
                                               std::string_view key) {
    const nlohmann::json* value = payload_field(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (std::optional<Decimal> decimal = json_value_to_decimal(*value)) return decimal;
    return decimal_from_value(value, child_path(parent, key), false);
}

ResolvedTaxRuleComponent read_component(const nlohmann::json& value, const std::string& item_path) {
    if (!value.is_object()) throw validation_failed("tax component must be an object", item_path);
    ResolvedTaxRuleComponent component;
    component.code = required_detail_string(value, item_path, "code");
    component.name = required_detail_string(value, item_path, "name");
    component.rate = required_detail_decimal(value, item_path, "rate");
    component.account_id = required_detail_string(value, item_path, "account_id");
    component.account_type = required_detail_string(value, item_path, "account_type");
    component.compound_on = string_member_or(value, "compound_on", "net");
    component.settlement_effect = string_member_or(value, "settlement_effect", "add");
    component.base_amount = required_detail_decimal(value, item_path, "base_amount");
    component.tax_amount = required_detail_decimal(value, item_path, "tax_amount");
    component.claimable_amount = required_detail_decimal(value, item_path, "claimable_amount");
    return component;
}

}  // namespace

nlohmann::json document_tax_detail_to_value(const DocumentTaxBreakdown& breakdown) {
    // Members are placed straight into the objects: a list page writes one detail per
    // taxed line, and brace lists would copy every member once more.
    nlohmann::json components = nlohmann::json::array();
    auto& component_values = components.get_ref<nlohmann::json::array_t&>();
    component_values.reserve(breakdown.components.size());
    for (const auto& component : breakdown.components) {
        auto& value = component_values.emplace_back(nlohmann::json::object()).get_ref<nlohmann::json::object_t&>();
        value.emplace("code", component.code);
        value.emplace("name", component.name);
        value.emplace("rate", rate_text(component.rate));
        value.emplace("account_id", component.account_id);
        value.emplace("account_type", component.account_type);
        value.emplace("compound_on", component.compound_on);
        value.emplace("settlement_effect", component.settlement_effect);
        value.emplace("base_amount", money_text(component.base_amount));
        value.emplace("tax_amount", money_text(component.tax_amount));
        value.emplace("claimable_amount", money_text(component.claimable_amount));
    }
    nlohmann::json detail = nlohmann::json::object();
    auto& members = detail.get_ref<nlohmann::json::object_t&>();
    members.emplace("tax_code_id", breakdown.tax_code_id);
    members.emplace("tax_account_id", breakdown.tax_account_id);
    members.emplace("treatment", breakdown.treatment);
    members.emplace("subtotal_amount", money_text(breakdown.subtotal_amount));
    members.emplace("tax_amount", money_text(breakdown.tax_amount));
    members.emplace("claimable_tax_amount", money_text(breakdown.claimable_tax_amount));
    members.emplace("settlement_tax_amount", money_text(breakdown.settlement_tax_amount));
    members.emplace("gross_amount", money_text(breakdown.gross_amount));
    members.emplace("tax_amount_override", breakdown.tax_amount_override
                                               ? nlohmann::json(money_text(*breakdown.tax_amount_override))
                                               : nlohmann::json());
    members.emplace("tax_override_reason", breakdown.tax_override_reason
                                               ? nlohmann::json(*breakdown.tax_override_reason)
                                               : nlohmann::json());
    members.emplace("tax_claimable_ratio", rate_text(breakdown.tax_claimable_ratio));
    members.emplace("components", std::move(components));
    return detail;
}

DocumentTaxBreakdown document_tax_detail_from_value(const nlohmann::json& value, std::string_view label) {
    const std::string path(label);
    if (!value.is_object()) throw validation_failed("tax_detail must be an object", path);

    DocumentTaxBreakdown breakdown;
    breakdown.tax_code_id = required_detail_string(value, path, "tax_code_id");

    breakdown.treatment = "out_of_scope";
    if (auto text = optional_string(value, "treatment")) breakdown.treatment = ascii_lower(*text);

    breakdown.subtotal_amount = required_detail_decimal(value, path, "subtotal_amount");
    const std::optional<Decimal> tax_amount = optional_detail_decimal(value, path, "tax_amount");
    const std::optional<Decimal> claimable = optional_detail_decimal(value, path, "claimable_tax_amount");
    breakdown.settlement_tax_amount = required_detail_decimal(value, path, "settlement_tax_amount");
    breakdown.gross_amount = required_detail_decimal(value, path, "gross_amount");
    breakdown.tax_amount_override = optional_detail_decimal(value, path, "tax_amount_override");
    breakdown.tax_override_reason = optional_string(value, "tax_override_reason");
    breakdown.tax_claimable_ratio =
        optional_detail_decimal(value, path, "tax_claimable_ratio").value_or(Decimal(1));

    if (const nlohmann::json* components = payload_field(value, "components"); components && components->is_array()) {
        for (size_t i = 0; i < components->size(); ++i)
            breakdown.components.push_back(
                read_component((*components)[i], path + ".components[" + std::to_string(i) + "]"));
    }

    if (const nlohmann::json* account = payload_field(value, "tax_account_id"); account && account->is_string())
        breakdown.tax_account_id = account->get<std::string>();
    else
        breakdown.tax_account_id = document_tax_primary_account_id(breakdown.components);

    breakdown.tax_amount = tax_amount.value_or(breakdown.settlement_tax_amount);
    breakdown.claimable_tax_amount = claimable.value_or(
        document_tax_claimable_amount_total(breakdown.components, breakdown.settlement_tax_amount));
    return breakdown;
}

DocumentTaxBreakdown stored_document_tax_detail_or_rebuild(
    db::Connection& conn, std::string_view book_id, std::string_view tax_code_id,
    const std::optional<std::string>& stored_detail, std::string_view role, const Decimal& line_amount,
    const std::optional<Decimal>& tax_amount_override, const std::optional<std::string>& tax_override_reason,
    const std::optional<Decimal>& tax_claimable_ratio, std::string_view label) {
    const std::string_view text = stored_detail ? trim_white_space(*stored_detail) : std::string_view();
    if (!text.empty()) {
        std::string reason;
        std::optional<nlohmann::json> parsed = parse_stored_json(text, &reason);
        if (!parsed) throw ApiError::internal("failed to parse stored " + std::string(label) + ": " + reason);
        return document_tax_detail_from_value(*parsed, label);
    }
    return rebuild_document_tax_breakdown_exclusive(conn, book_id, tax_code_id, line_amount, role,
                                                    tax_amount_override, tax_override_reason, tax_claimable_ratio,
                                                    "tax_code_id");
}

}  // namespace corvane
