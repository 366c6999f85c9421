#pragma once

#include <span>
#include <string_view>

#include "routes/discovery/query_param.h"

namespace corvane {

// The query parameters of the list, workspace, dashboard and search routes: a shared set
// and the route's own additions, in the order the contract lists them.
struct ListQueryParams {
    std::span<const QueryParamDef> params;
    std::span<const QueryParamDef> extra;
};

// Exact templates only; every other route, and every item read, has none.
ListQueryParams list_query_params(std::string_view path);

}  // namespace corvane
