#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// The writes of the fixed asset register. Each runs inside the caller's write transaction,
// after the route's book and caller checks, and writes its own audit rows; an ApiError
// ends the request and the frame rolls everything back.
//
// Depreciation, disposal and the reversal of an asset's latest event each answer
// {"asset": the asset JSON after the change, "run": the event's run JSON}.

namespace corvane {

// Registers an asset from a FixedAssetCreateRequest. Posts nothing. Returns the record as
// inserted (the asset JSON without the three disposal keys).
nlohmann::json create_fixed_asset_record(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                         const nlohmann::json& payload);

// Changes code, name and lifecycle status from a FixedAssetPatchRequest; the asset JSON after it.
nlohmann::json patch_fixed_asset_record(db::Connection& conn, std::string_view book_id, std::string_view asset_id,
                                        const HeaderList& headers, const nlohmann::json& payload);

// One straight-line depreciation run of the asset, posted as one entry.
nlohmann::json depreciate_fixed_asset(db::Connection& conn, std::string_view book_id, std::string_view asset_id,
                                      const HeaderList& headers, const nlohmann::json& payload);

// Sale, scrapping or write-off of the asset with its gain or loss, posted as one entry.
nlohmann::json dispose_fixed_asset(db::Connection& conn, std::string_view book_id, std::string_view asset_id,
                                   const HeaderList& headers, const nlohmann::json& payload);

// Reverses the asset's latest posted event through the journal, after the "entry.reverse"
// approval, and puts the asset back as the event found it.
nlohmann::json reverse_fixed_asset_run(db::Connection& conn, std::string_view book_id, std::string_view run_id,
                                       const HeaderList& headers, const nlohmann::json& payload);

}  // namespace corvane
