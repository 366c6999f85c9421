#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane {

// The prefix of every book-scoped route template.
inline constexpr std::string_view kBookRoutePrefix = "/v1/books/{book_id}";
// The prefix of every report route template.
inline constexpr std::string_view kReportPrefix = "/v1/books/{book_id}/reports/";

// One query parameter of an operation contract, as constant data. Optional members that
// are empty (or unset) are left out of its JSON.
struct QueryParamDef {
    std::string_view name;
    bool required = false;
    std::string_view type = "string";
    std::string_view description = {};
    std::string_view format = {};
    std::span<const std::string_view> enum_values = {};
    std::optional<int> minimum = std::nullopt;
    std::optional<std::uint64_t> maximum = std::nullopt;
    // The shortest text the service takes (a blank one names nothing to filter by).
    std::optional<int> min_length = std::nullopt;
    // A regex the text matches, as the contract writes it (quoted YAML); the catalog leaves it out.
    std::string_view pattern = {};
    // Given any number of times (?x=a&x=b): the contract types it as a list of its type.
    bool repeatable = false;
    // A list's filters: the fields the list filters by and refuses any other, or none when
    // a filter may name any member of the list's items.
    std::vector<std::string_view> (*filter_fields)() = nullptr;
};

// A cursor as a list issues it: base64url without padding, the bits past the last byte clear.
#define CORVANE_CURSOR_PATTERN "^([-_A-Za-z0-9]{4})*([-_A-Za-z0-9][AQgw]|[-_A-Za-z0-9]{2}[AEIMQUYcgkosw048])?$"

// The largest whole number a query parameter holds: the service reads its digits into 64 bits.
inline constexpr std::uint64_t kLargestQueryInteger = UINT64_MAX;
// A list's page size: any whole number, which the list reads as at least 1 and at most 500.
inline constexpr std::string_view kListLimitText = "Page size; below 1 reads as 1, above 500 as 500.";

// A plain text parameter with its description.
constexpr QueryParamDef text_query_param(std::string_view name, std::string_view description) {
    return {.name = name, .description = description};
}
// A text parameter the service refuses when it is given empty.
constexpr QueryParamDef filled_query_param(std::string_view name, std::string_view description) {
    return {.name = name, .description = description, .min_length = 1};
}

nlohmann::json query_param_json(const QueryParamDef& param);

// Appends `parameter` to the operation's "query_params", creating the list on first use.
// The first parameter of a name wins: a parameter without a text name, one whose name is
// listed already, or one for an operation whose "query_params" is not a list is dropped.
void add_query_param(nlohmann::json& operation, nlohmann::json parameter);

}  // namespace corvane
