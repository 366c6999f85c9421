#pragma once

// The shapes of the fixed asset register: assets, their events (depreciation runs and
// disposals), the requests that create, change, depreciate, dispose and reverse them.
#include <string>

#include "routes/discovery/schema_members.h"

namespace corvane::fixed_asset_shapes {

std::string fixed_asset_create_request();
std::string fixed_asset_patch_request();
std::string fixed_asset_depreciation_request();
std::string fixed_asset_disposal_request();
std::string fixed_asset();
std::string fixed_asset_run();
std::string fixed_asset_result();
std::string fixed_asset_run_reverse_request();

}  // namespace corvane::fixed_asset_shapes
