#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "routes/discovery/query_param.h"

namespace corvane {

// The query parameters of one report template, in the order the contract lists them;
// empty for every template but the twelve report templates.
std::span<const QueryParamDef> report_query_params(std::string_view path);

// Adds those parameters to an operation through add_query_param.
void add_report_query_params(nlohmann::json& operation, std::string_view path);

}  // namespace corvane
