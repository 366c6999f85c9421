// The inventory adjustment routes: the movement list paged in SQL, one movement, and
// its ":reverse" action.
#include <string>
#include <vector>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/items_and_inventory/adjustment_reversal.h"
#include "routes/native_v1/items_and_inventory/inventory_movements.h"
#include "routes/native_v1/items_and_inventory/item_records.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "routes/native_v1/lists/list_filter_fields.h"

namespace corvane {

using nlohmann::json;

namespace inventory_adjustment_routes {

// Used both to test the target and to cut the suffix off by its length, so the two cannot
// disagree.
constexpr std::string_view kReverseSuffix = ":reverse";

// Built on the first call and then shared by the list route and
// inventory_adjustment_list_filter_fields. The prefixes `a` and `i` are the table aliases of
// kInventoryAdjustmentFrom and must change with them.
const SqlResourceListSpec& adjustment_list_spec() {
    using Kind = SqlResourceFieldKind;
    // Quantity and amount are marked as numbers because they are written as decimal text: compared
    // as text, "10.0000" would come before "9.0000".
    static const SqlResourceListSpec spec{
        "a.created_at",
        "a.id",
        "adjustment_date",
        {
            {"adjustment_date", "a.adjustment_date", Kind::text, true},
            {"posting_date", "a.posting_date", Kind::text, true},
            {"inventory_sku", "i.sku", Kind::text, true},
            {"inventory_name", "i.name", Kind::text, true},
            {"quantity_delta", "a.quantity_delta", Kind::number, true},
            {"amount_total", "a.amount_total", Kind::number, true},
            {"created_at", "a.created_at", Kind::timestamp, true},
            {"movement_type", "a.movement_type", Kind::text, false},
            {"reason", "a.reason", Kind::text, false},
            {"status", "a.status", Kind::text, false},
        },
        {"a.adjustment_date", "a.posting_date", "i.sku", "i.name", "a.quantity_delta", "a.amount_total",
         "a.movement_type", "a.reason", "a.status"},
        true,
    };
    return spec;
}

// Treats a blank parameter like an absent one: "  " gives none and " X1 " gives "X1". A blank
// item_id therefore falls through to inventory_item_id in the list route.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string trimmed(trim_white_space(*text));
    return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

}  // namespace inventory_adjustment_routes

// GET /v1/books/{book_id}/inventory-adjustments
HttpResponse list_inventory_adjustments(Request& req) {
    namespace routes = inventory_adjustment_routes;
    const std::string& book_id = req.param("book_id");
    const QueryFields fields(req.query, {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir",
                                         "item_id", "inventory_item_id"});
    // The paging fields are read before a connection is taken, so a query refused here does not
    // occupy one.
    const CursorPageQuery query = read_cursor_page_fields(fields);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);

    // The placeholders are positional, so conditions and parameters must grow together and in the
    // same order. With a stock filter they hold two entries each, the book id first.
    std::vector<std::string> conditions{"a.book_id = ?"};
    std::vector<SqlValue> parameters{std::string(book_id)};
    // item_id wins when both are given and is resolved to its stock record, with errors naming
    // "item_id". inventory_item_id is used as it stands, without a lookup here, so an unknown id
    // simply matches no movement.
    std::optional<std::string> stock_id;
    if (const auto item = routes::non_blank(fields.text("item_id")))
        stock_id = resolve_inventory_backed_item_by_reference(*conn, book_id, *item, "item_id").inventory_item_id;
    else
        stock_id = routes::non_blank(fields.text("inventory_item_id"));
    if (stock_id) {
        conditions.emplace_back("a.inventory_item_id = ?");
        parameters.emplace_back(*stock_id);
    }
    // The select list, FROM clause and converter are the ones get_inventory_adjustment uses, so a
    // list entry and a single movement have the same shape.
    const SqlResourceListSource source{kInventoryAdjustmentSelectList, kInventoryAdjustmentFrom,
                                       [](const SqlRow& row) { return inventory_adjustment_to_json(row); }};
    return json_body_response(200, sql_paginated_resource_list_response(*conn, query, routes::adjustment_list_spec(),
                                                                        source, conditions, parameters));
}

// GET /v1/books/{book_id}/inventory-adjustments/{adjustment_target}
HttpResponse get_inventory_adjustment_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("adjustment_target");
    // A colon marks an action, which belongs to POST. The ids made by insert_inventory_movement
    // are UUIDs and contain no colon, so this refuses no real id.
    if (target.find(':') != std::string::npos)
        throw validation_failed("GET inventory adjustment route does not accept action suffix", "adjustment_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_inventory_adjustment(*conn, book_id, target));
}

// POST /v1/books/{book_id}/inventory-adjustments/{adjustment_target}, the target ending
// in ":reverse"
HttpResponse mutate_inventory_adjustment(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("adjustment_target");
    if (!target.ends_with(inventory_adjustment_routes::kReverseSuffix))
        throw validation_failed("POST inventory adjustment route requires :reverse suffix", "adjustment_target");
    // "m1:reverse" becomes "m1". The suffix test above guarantees the subtraction cannot wrap
    // below zero.
    const std::string movement_id = target.substr(0, target.size() - inventory_adjustment_routes::kReverseSuffix.size());
    // The operation text carries the book and the full target, so reversals of two movements are
    // different operations. The book check, the caller check and the reversal all run on the one
    // write transaction, and the lambda may capture by reference because the locals outlive this
    // call.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/inventory-adjustments/" + target, Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Ok(reverse_inventory_adjustment(tx, book_id, movement_id, tx.headers(),
                                                                            request_payload(req)));
                                 });
}

// Derived from the list's own spec, so a field added there appears here without a second edit.
ListFilterFields inventory_adjustment_list_filter_fields() {
    return filter_field_names(inventory_adjustment_routes::adjustment_list_spec());
}

}  // namespace corvane
