// The item catalogue routes: list, read one, create, patch, and the four stock movements
// posted as actions on an item.
#include <array>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/items_and_inventory/item_records.h"
#include "routes/native_v1/items_and_inventory/item_service.h"
#include "routes/native_v1/items_and_inventory/stock_movement_engine.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace item_routes {

// Ties the ending of a request target to the movement it posts.
struct MovementAction {
    // Includes the colon, so cutting off its length leaves just the item reference.
    std::string_view suffix;
    InventoryMovementType type;
};

// Each suffix begins with its only colon, so none can be the ending of another: at most one entry
// fits a target and their order does not matter.
constexpr std::array<MovementAction, 4> kMovementActions{{
    {":adjust", InventoryMovementType::adjust},
    {":receive", InventoryMovementType::receive},
    {":issue", InventoryMovementType::issue},
    {":revalue", InventoryMovementType::revalue},
}};

// Built once on first use and then shared by reference. The names listed are keys that
// item_to_json fills, so renaming one there means changing it here.
const ResourceListSpec& item_list_spec() {
    static const ResourceListSpec spec{
        "created_at",
        "code",
        {"code", "sku", "name", "item_type", "unit_of_measure", "status", "sales_unit_price", "purchase_unit_cost",
         "quantity_on_hand", "unit_cost", "on_hand_value", "created_at", "updated_at"},
        false,
    };
    return spec;
}

// Reads all items of the book. The page is taken afterwards from this full list, so the cost grows
// with the catalogue and not with the page size. Items with equal codes come oldest first.
std::vector<json> load_book_items(db::Connection& conn, std::string_view book_id) {
    static const std::string sql = "SELECT " + std::string(kItemJoinedSelect) +
                                   " WHERE i.book_id = ?1 ORDER BY i.code ASC, i.created_at ASC";
    return read_json_rows(conn, sql, item_to_json, book_id);
}

}  // namespace item_routes

// GET /v1/books/{book_id}/items
HttpResponse list_items(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The query is read before a connection is taken from the pool.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // The scope check comes before the book lookup, so a request refused here does not reach the
    // question of whether the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, maybe_paginated_resource_list_response(item_routes::load_book_items(*conn, book_id),
                                                                          query, item_routes::item_list_spec()));
}

// GET /v1/books/{book_id}/items/{item_target}
HttpResponse get_item_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("item_target");
    // A colon anywhere in the target is refused, not just a known action, so an item whose code or
    // name contains one has to be read by its id.
    if (target.find(':') != std::string::npos)
        throw validation_failed("GET item route does not accept action suffix", "item_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // May also end in the 400 for a name shared by two items; none means that no id, code or name
    // matched.
    std::optional<json> item = find_item_by_reference(*conn, book_id, target);
    if (!item) throw ApiError::not_found("ITEM_NOT_FOUND", "item not found");
    return json_body_response(200, *item);
}

// POST /v1/books/{book_id}/items
HttpResponse create_item(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The route text carries the actual book id and not the route pattern, so the same request for
    // two books gives two different texts. Changing the catalogue takes the admin scope, while
    // stock movements take the post scope.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/items", Scope::admin, [&](Tx& tx) -> WriteResult {
        ensure_book_exists(tx, book_id);
        tx.ensure_caller();
        return Created(create_catalog_item(tx, book_id, tx.headers(), request_payload(req)));
    });
}

// PATCH /v1/books/{book_id}/items/{item_target}
HttpResponse patch_item(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("item_target");
    // Refused before the frame, so it needs no Idempotency-Key: actions are POSTs.
    if (target.find(':') != std::string::npos)
        throw ApiError::bad_request("VALIDATION_FAILED", "PATCH item route does not accept action suffix");
    // The target goes in as the client wrote it, so naming one item by id and then by code gives
    // two different route texts.
    return idempotent_json_write(req, "PATCH /v1/books/" + book_id + "/items/" + target, Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // The target is resolved inside the write, on the same tx
                                     // that then updates the row.
                                     return Ok(patch_catalog_item(tx, book_id, target, tx.headers(),
                                                                  request_payload(req)));
                                 });
}

// POST /v1/books/{book_id}/items/{item_target}, the target ending in ":adjust",
// ":receive", ":issue" or ":revalue"
HttpResponse mutate_item(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("item_target");
    // Points into a constant table that lives as long as the program, so the lambda below can use
    // it freely.
    const item_routes::MovementAction* action = nullptr;
    for (const auto& candidate : item_routes::kMovementActions)
        if (target.ends_with(candidate.suffix)) action = &candidate;
    if (!action)
        throw validation_failed("POST item route requires :adjust, :receive, :issue, or :revalue suffix", "item_target");
    // Just the ending is cut: "WIDGET:adjust" has 13 characters, less 7 for ":adjust", leaving
    // "WIDGET". Earlier colons stay, so "A:b:issue" names the item "A:b".
    const std::string reference = target.substr(0, target.size() - action->suffix.size());
    return idempotent_json_write(
        req, "POST /v1/books/" + book_id + "/items/" + target, Scope::post, [&](Tx& tx) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            // Errors name the field "item_id" although the path parameter is item_target. The
            // movement needs the stock record's id and the reply needs the item's own id, so both
            // are kept.
            const InventoryBackedItem resolved =
                resolve_inventory_backed_item_by_reference(tx, book_id, reference, "item_id");
            const auto item_id = resolved.item.find("id");
            if (item_id == resolved.item.end() || !item_id->is_string()) throw ApiError::internal("item id missing");
            InventoryMovementResult movement = post_inventory_item_movement(
                tx, book_id, resolved.inventory_item_id, action->type, request_payload(req), tx.headers(), "item_id");
            // The item is read again through the same tx, because the one resolved above still
            // holds the quantity, cost and value from before the movement.
            return Ok(json{{"adjustment", std::move(movement.adjustment)},
                           {"item", get_item(tx, book_id, item_id->get<std::string>())}});
        });
}

}  // namespace corvane
