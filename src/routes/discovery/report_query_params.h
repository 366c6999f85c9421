#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "routes/discovery/query_param.h"

namespace corvane {

// The query parameters of one report template, in the order the contract lists them;
// empty for every template but the twelve report templates.
std::span<const QueryParamDef> report_query_params(std::string_view path);

// The eleven named reports, as the generic report route takes them by name.
std::vector<std::string_view> named_report_names();

// Adds those parameters to an operation through add_query_param.
void add_report_query_params(nlohmann::json& operation, std::string_view path);

}  // namespace corvane
