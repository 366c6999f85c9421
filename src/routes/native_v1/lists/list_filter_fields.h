#pragma once

#include <string_view>
#include <vector>

// The fields a filter may name on each list that refuses any other, read from the list's own
// field table (sortable or not), so that what the contract lists cannot drift from what the
// list reads. Each list's source file defines its function. (A list that filters by its rule
// where its SQL cannot, the document and journal lists, takes any member of its items.)

namespace corvane {

using ListFilterFields = std::vector<std::string_view>;

ListFilterFields customer_list_filter_fields();
ListFilterFields vendor_list_filter_fields();
ListFilterFields receipt_list_filter_fields();
ListFilterFields attachment_list_filter_fields();
ListFilterFields inventory_adjustment_list_filter_fields();
ListFilterFields fixed_asset_run_list_filter_fields();
ListFilterFields bank_account_activity_list_filter_fields();
ListFilterFields bank_line_list_filter_fields();
ListFilterFields reconciliation_list_filter_fields();

}  // namespace corvane
