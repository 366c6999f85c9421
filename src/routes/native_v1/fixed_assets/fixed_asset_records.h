#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/lists/record_list.h"
#include "routes/native_v1/lists/sql_values.h"

// The fixed asset register and its events as the service shows them: one row of
// fixed_assets is one asset, one row of fixed_asset_depreciation_runs (read with its
// asset's code and name) one event, a depreciation run or a disposal. Both JSON forms hold
// the stored columns unchanged, keys in byte order.

namespace corvane {

// One fixed_assets row, every column.
struct FixedAssetRecord {
    std::string id;
    std::string book_id;
    std::string code;
    std::string name;
    std::string acquisition_date;
    std::string in_service_date;
    std::string cost;
    std::string residual_value;
    std::int64_t useful_life_months = 0;
    std::string depreciation_method;
    std::optional<std::string> asset_account_id;
    std::optional<std::string> accumulated_depreciation_account_id;
    std::optional<std::string> depreciation_expense_account_id;
    std::optional<std::string> acquisition_entry_id;
    std::string accumulated_depreciation;
    std::string status;
    std::optional<std::string> disposed_at;
    std::optional<std::string> disposal_type;
    std::optional<std::string> disposal_entry_id;
    std::string created_at;
    std::string updated_at;
};

// The 21 members of the asset JSON, in byte order of their names.
std::span<const RecordField<FixedAssetRecord>> fixed_asset_record_fields();

nlohmann::json fixed_asset_to_json(const FixedAssetRecord& asset);

// Every asset of the book, newest in-service date first, then by code.
std::vector<FixedAssetRecord> load_book_fixed_assets(db::Connection& conn, std::string_view book_id);

// The asset of the book with exactly this id. 404 "FIXED_ASSET_NOT_FOUND" "fixed asset not found".
FixedAssetRecord get_fixed_asset_record(db::Connection& conn, std::string_view book_id, std::string_view asset_id);
nlohmann::json get_fixed_asset(db::Connection& conn, std::string_view book_id, std::string_view asset_id);

// The statuses that end an asset's use: neither depreciated nor disposed of.
bool fixed_asset_status_is_closed(std::string_view status);

// Whether a disposal entry stands for the asset: its use has ended whatever status it shows.
bool fixed_asset_is_disposed(const FixedAssetRecord& asset);

// ---- Events ---------------------------------------------------------------------------

// The select list and FROM clause every event read uses: the event as "r" with its
// asset's code and name.
extern const std::string_view kFixedAssetRunSelectList;
extern const std::string_view kFixedAssetRunFrom;

// The run JSON of one joined row: 19 keys.
nlohmann::json fixed_asset_depreciation_run_to_json(const SqlRow& row);

// The event of the book with exactly this id. 404 "FIXED_ASSET_RUN_NOT_FOUND" "fixed asset run not found".
nlohmann::json get_fixed_asset_run(db::Connection& conn, std::string_view book_id, std::string_view run_id);

// A new posted event; its amounts are texts at the book's scale, zero for those its kind
// does not name.
struct FixedAssetRunRow {
    std::string asset_id;
    std::string journal_entry_id;
    std::string as_of;
    std::string posting_date;
    std::int64_t months = 0;
    std::string depreciation_amount;
    std::string run_type = "depreciation";
    std::string proceeds_amount;
    std::string carrying_amount;
    std::string gain_loss_amount;
    std::optional<std::string> note;
};

// Inserts the event with status "posted" and both timestamps `now`; its new id.
std::string insert_fixed_asset_run(db::Connection& conn, std::string_view book_id, const FixedAssetRunRow& row,
                                   std::string_view now);

// The id of the asset's most recently recorded posted event (created_at, then id), if any.
std::optional<std::string> latest_posted_fixed_asset_run_id(db::Connection& conn, std::string_view book_id,
                                                            std::string_view asset_id);

}  // namespace corvane
