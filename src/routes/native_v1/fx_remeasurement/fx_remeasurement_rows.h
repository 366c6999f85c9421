#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The FX remeasurement of a book as of a date at the caller's rates: per asset or
// liability account (other than the accounts its tax codes post tax on) and foreign
// currency (in account id, then currency order), the
// balance in that currency converted at its rate against the functional amount booked for
// it, and the difference a run would post. Runs post in the functional currency, so their
// lines are not in these balances; the deltas of the runs up to the date whose entries had
// not been reversed by then are added to the functional amount instead, so a rerun posts
// only the change. Only reads.

namespace corvane {

struct FxRemeasurementRows {
    std::string as_of;  // YYYY-MM-DD
    std::vector<nlohmann::json> rows;
};

// Reads as_of (required date) and rates (an object of currency code to a rate above zero),
// looks up the policy on as_of and builds the rows whose delta is not zero. Throws the
// validation errors, the policy's 404/409 and 400 "FX_RATE_REQUIRED" naming the
// currencies without a rate.
FxRemeasurementRows preview_fx_rows(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload);

// Trimmed and ASCII lower-cased: "payroll", "fixed_asset_depreciation" or
// "inventory_adjustment", whose entries are never remeasured.
bool source_type_excluded_from_fx_remeasurement(std::string_view source_type);

}  // namespace corvane
