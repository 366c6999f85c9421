#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

// The four built-in book presets: constant data, never stored, never changed through the API.

namespace corvane {

struct BookPresetAccountSpec {
    std::string_view code;
    std::string_view name;
    std::string_view type;
    std::string_view normal_balance;
    std::string_view report_category;
};

struct BookPresetDimensionSpec {
    std::string_view code;
    std::string_view name;
    std::string_view kind;
    std::span<const std::string_view> applies_to;
    std::string_view assignment_scope;
};

struct BookPresetReportViewSpec {
    std::string_view id;
    std::string_view label;
    std::string_view report;
    std::span<const std::string_view> group_by_dimension_kinds;
};

struct BookPresetDefinition {
    std::string_view id;
    std::string_view label;
    std::string_view summary;
    std::string_view support_boundary;
    std::span<const std::string_view> target_industries;
    std::span<const std::string_view> supported_workflows;
    std::span<const std::string_view> ai_workflow_defaults;
    std::span<const BookPresetAccountSpec> accounts;
    std::span<const BookPresetDimensionSpec> dimensions;
    std::span<const BookPresetReportViewSpec> report_views;
};

// The catalog in its fixed order.
std::span<const BookPresetDefinition> book_preset_catalog();

// One of the four canonical ids for an id or alias (trimmed, ASCII lower-cased, blanks and
// slashes as underscores); anything else is 400 VALIDATION_FAILED at preset_id.
std::string normalize_book_preset_id(std::string_view text);
const BookPresetDefinition& find_book_preset_spec(std::string_view text);

// A catalog text list as a JSON array of strings.
nlohmann::json preset_text_list_to_json(std::span<const std::string_view> items);

nlohmann::json book_preset_account_spec_to_json(const BookPresetAccountSpec& spec);
nlohmann::json book_preset_dimension_spec_to_json(const BookPresetDimensionSpec& spec);
nlohmann::json book_preset_report_view_spec_to_json(const BookPresetReportViewSpec& spec);
// The preset's report views as a JSON array.
nlohmann::json book_preset_report_views_to_json(const BookPresetDefinition& spec);
nlohmann::json book_preset_spec_to_json(const BookPresetDefinition& spec);

}  // namespace corvane
