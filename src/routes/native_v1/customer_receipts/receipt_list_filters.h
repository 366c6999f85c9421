#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/lists/sql_values.h"

// The receipt list's own filter language (status, customer, bank_account, application,
// amount, receipt_date), in place of the generic list filters.

namespace corvane {

// Absent or blank: none; else a JSON array of {field, operator, value, value_to} objects,
// "filters must be a valid JSON array" at "filters" otherwise.
std::vector<ResourceListFilter> parse_receipt_list_filters(const std::optional<std::string>& filters);

// Whether the receipt passes the filter; an unknown field or operator, or an unreadable
// amount bound, is 400 at "filters" (checked only when a receipt is tested).
bool receipt_matches_backend_filter(const nlohmann::json& receipt, const ResourceListFilter& filter);

// The SQL condition over "receipts r" that keeps exactly the receipts the filter keeps,
// or none where only the in-memory test answers alike: a filter it may refuse, or an
// amount bound too precise for SQL's numbers.
std::optional<SqlCondition> receipt_filter_sql_condition(const ResourceListFilter& filter);

// Finds the receipts whose amounts have more digits than a double holds, which SQL may
// compare otherwise than the in-memory test; an index keeps the search short.
inline constexpr std::string_view kReceiptLongAmounts =
    "length(r.amount_total) > 15 OR length(r.unapplied_amount) > 15";

// kReceiptLongAmounts for an amount filter, else empty.
std::string_view receipt_filter_doubtful_rows(const ResourceListFilter& filter);

// The receipts that pass every filter in turn, in their order.
std::vector<nlohmann::json> filter_receipts(std::vector<nlohmann::json> receipts,
                                            const std::vector<ResourceListFilter>& filters);

}  // namespace corvane
