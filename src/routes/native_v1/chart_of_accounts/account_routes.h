#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "routes/native_v1/lists/list_query.h"

// The query of the account list route; the handlers themselves are declared with every
// other handler in routes/handlers.h.

namespace corvane {

// The shared list parameters plus `view`.
struct AccountListQuery {
    CursorPageQuery page;
    std::optional<std::string> view;
};

// HttpRejection 400 for a repeated key or a `limit` that is no whole number.
AccountListQuery read_account_list_query(std::string_view raw_query);

// True for "banking", false for "all" or a blank or absent view (compared exactly after
// trimming); anything else "view must be all or banking" at "view".
bool is_banking_view(const std::optional<std::string>& view);

}  // namespace corvane
