// The fixed asset routes: the register (list, create, read, change), the ":depreciate" and
// ":dispose" actions of an asset, and its events (list paged in SQL, read, ":reverse").
#include <optional>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/fixed_assets/fixed_asset_records.h"
#include "routes/native_v1/fixed_assets/fixed_asset_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/record_list.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/list_row_counts.h"
#include "routes/native_v1/lists/list_filter_fields.h"

namespace corvane {

using nlohmann::json;

namespace fixed_asset_routes {

// Maps HTTP requests to the register's reads and writes. Reads parse the request, take a pooled
// connection, check the read scope and then the book, and answer with status 200. Writes go
// through a shared frame that hands a transaction to a lambda, which checks the book and the
// caller before calling the service. The two lists page differently: assets are all loaded and
// paged in memory by this spec, while events are filtered and paged by SQL built from
// run_list_spec.
const ResourceListSpec kAssetListSpec{
    "created_at",
    "in_service_date",
    {"in_service_date", "acquisition_date", "code", "name", "cost", "accumulated_depreciation", "status", "created_at",
     "updated_at"},
    true,
};

// Built once on the first call, which C++ makes thread-safe for a local static, and shared by the
// event list and the filter field names. The prefixes "r" and "a" are the table aliases of
// kFixedAssetRunFrom, so a renamed alias there has to be changed here too.
const SqlResourceListSpec& run_list_spec() {
    using Kind = SqlResourceFieldKind;
    static const SqlResourceListSpec spec{
        "r.created_at",
        "r.id",
        "posting_date",
        {
            {"posting_date", "r.posting_date", Kind::text, true},
            {"as_of", "r.as_of", Kind::text, true},
            {"asset_code", "a.code", Kind::text, true},
            {"asset_name", "a.name", Kind::text, true},
            {"months", "r.months", Kind::number, true},
            {"depreciation_amount", "r.depreciation_amount", Kind::number, true},
            {"status", "r.status", Kind::text, true},
            {"created_at", "r.created_at", Kind::timestamp, true},
            {"run_type", "r.run_type", Kind::text, false},
            {"note", "r.note", Kind::text, false},
        },
        {"r.posting_date", "r.as_of", "a.code", "a.name", "r.months", "r.depreciation_amount", "r.status",
         "r.run_type", "r.note"},
        true,
    };
    return spec;
}

// The values travel as plain ints through the action table and are cast back in
// mutate_fixed_asset.
enum class AssetAction { depreciate, dispose };

// Both actions ask for the post scope, whereas creating or patching an asset asks for admin.
constexpr ActionSuffix kAssetActions[] = {
    {":depreciate", static_cast<int>(AssetAction::depreciate), Scope::post},
    {":dispose", static_cast<int>(AssetAction::dispose), Scope::post},
};

// With a single action the number carries no choice, and the handler ignores it.
constexpr ActionSuffix kRunActions[] = {
    {":reverse", 0, Scope::post},
};

}  // namespace fixed_asset_routes

// GET /v1/books/{book_id}/fixed-assets
HttpResponse list_fixed_assets(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The query is read before a connection is taken, so a refused query does not occupy one from
    // the pool.
    const QueryFields fields(req.query, {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir"});
    const CursorPageQuery query = read_cursor_page_fields(fields);
    db::PooledConnection conn = req.app().connection();
    // The scope comes before the book, so a caller without read access gets the same refusal
    // whether or not the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The whole register of the book is loaded for each request, even for a small page. The vector
    // is a named local because the list source below is built over it and has to find it alive.
    const std::vector<FixedAssetRecord> assets = load_book_fixed_assets(*conn, book_id);
    return json_body_response(200, maybe_paginated_resource_list_response(
                                       RecordListSource(assets, fixed_asset_record_fields()), query,
                                       fixed_asset_routes::kAssetListSpec));
}

// POST /v1/books/{book_id}/fixed-assets
HttpResponse create_fixed_asset(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The operation text includes the book id, so the same body sent to two books makes two
    // different operations.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/fixed-assets", Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // The transaction itself is passed as the connection, so the
                                     // asset and its audit row are kept or rolled back together.
                                     return Created(create_fixed_asset_record(tx, book_id, tx.headers(),
                                                                              request_payload(req)));
                                 });
}

// GET /v1/books/{book_id}/fixed-assets/{asset_target}
HttpResponse get_fixed_asset_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("asset_target");
    // Done before the lookup, so a GET on an action target is refused as such and not searched for
    // as an asset id.
    refuse_get_action_suffix(target, "fixed asset", "asset_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_fixed_asset(*conn, book_id, target));
}

// PATCH /v1/books/{book_id}/fixed-assets/{asset_target}
HttpResponse patch_fixed_asset(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("asset_target");
    // A colon anywhere in the target is refused before the write frame starts. Asset ids are
    // generated UUIDs and contain none, so no registered asset becomes unreachable.
    if (target.find(':') != std::string::npos)
        throw ApiError::bad_request("VALIDATION_FAILED", "PATCH fixed asset route does not accept action suffix");
    // The asset id is part of the operation text, so patches with the same body to two assets stay
    // distinct.
    return idempotent_json_write(req, "PATCH /v1/books/" + book_id + "/fixed-assets/" + target, Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Ok(patch_fixed_asset_record(tx, book_id, target, tx.headers(),
                                                                        request_payload(req)));
                                 });
}

// POST /v1/books/{book_id}/fixed-assets/{asset_id}:depreciate and :dispose
HttpResponse mutate_fixed_asset(Request& req) {
    using fixed_asset_routes::AssetAction;
    // The suffixes are spelled out here a second time, next to the table that holds them, so a new
    // action has to be added in both places.
    const ActionRoute route{"fixed asset", "asset_target", ":depreciate or :dispose",
                            fixed_asset_routes::kAssetActions};
    const std::string& book_id = req.param("book_id");
    // The base path ends before the asset target. The lambda receives the target already split,
    // with the id apart from the number its suffix has in the table.
    return dispatch_action_route(
        req, route, "/v1/books/" + book_id + "/fixed-assets",
        [&](Tx& tx, int action, const std::string& id, const json& payload) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            if (static_cast<AssetAction>(action) == AssetAction::depreciate)
                return Ok(depreciate_fixed_asset(tx, book_id, id, tx.headers(), payload));
            // Whatever is not depreciate lands here. That is right for a table of two actions; a
            // third would need its own branch, or it would run as a disposal.
            return Ok(dispose_fixed_asset(tx, book_id, id, tx.headers(), payload));
        });
}

// GET /v1/books/{book_id}/fixed-asset-runs
HttpResponse list_fixed_asset_runs(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Takes the same names as the asset list, plus asset_id to narrow the events to one asset.
    const QueryFields fields(req.query, {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir",
                                         "asset_id"});
    const CursorPageQuery query = read_cursor_page_fields(fields);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);

    // Conditions and parameters grow in step, because each question mark is bound by position. For
    // asset "a1" the conditions are the book and then the asset, and the parameters are the book
    // id and then "a1". The book condition comes first and is present in both cases, which keeps
    // other books' events out.
    std::vector<std::string> conditions{"r.book_id = ?"};
    std::vector<SqlValue> parameters{std::string(book_id)};
    // An absent asset_id and one made up of white space both become empty, and the list then
    // covers the whole book.
    const std::string asset_id(trim_white_space(fields.text("asset_id").value_or("")));
    if (!asset_id.empty()) {
        conditions.emplace_back("r.asset_id = ?");
        parameters.emplace_back(asset_id);
    }
    // Every event has its asset, so the book's kept count of events is the joined list's
    // total; one asset's events are counted.
    SqlResourceListSource source{kFixedAssetRunSelectList, kFixedAssetRunFrom,
                                 [](const SqlRow& row) { return fixed_asset_depreciation_run_to_json(row); }};
    // Set only without the asset condition, since the kept number covers the whole book and would
    // be too high for one asset.
    if (asset_id.empty()) source.kept_count = kept_row_count_of("fixed_asset_depreciation_runs", book_id);
    return json_body_response(200, sql_paginated_resource_list_response(*conn, query, fixed_asset_routes::run_list_spec(),
                                                                        source, conditions, parameters));
}

// GET /v1/books/{book_id}/fixed-asset-runs/{run_target}
HttpResponse get_fixed_asset_run_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("run_target");
    // Keeps a GET on a ":reverse" target from being looked up as an event id.
    refuse_get_action_suffix(target, "fixed asset run", "run_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_fixed_asset_run(*conn, book_id, target));
}

// POST /v1/books/{book_id}/fixed-asset-runs/{run_id}:reverse
HttpResponse mutate_fixed_asset_run(Request& req) {
    const ActionRoute route{"fixed asset run", "run_target", ":reverse", fixed_asset_routes::kRunActions};
    const std::string& book_id = req.param("book_id");
    // The unnamed int is the action number. The id is that of the event; the service finds the
    // asset through the event's row.
    return dispatch_action_route(req, route, "/v1/books/" + book_id + "/fixed-asset-runs",
                                 [&](Tx& tx, int, const std::string& id, const json& payload) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Ok(reverse_fixed_asset_run(tx, book_id, id, tx.headers(), payload));
                                 });
}

// Taken from the same spec that serves the list, so a field added there appears here without a
// second list to maintain.
ListFilterFields fixed_asset_run_list_filter_fields() { return filter_field_names(fixed_asset_routes::run_list_spec()); }

}  // namespace corvane
