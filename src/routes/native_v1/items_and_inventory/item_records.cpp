/*
 * Turns SQLite rows of items and their stock records into JSON, and reads single ones by id. The
 * item reads share one joined select list whose columns are read by position, so that list, the
 * key table and the two column constants must change together. Lookups by reference first find an
 * id and then go through get_item, so an item has the same shape however it was named. Stock
 * movements start from resolve_inventory_backed_item_by_reference, which also yields the linked
 * stock record's id.
 */
#include "routes/native_v1/items_and_inventory/item_records.h"

#include <array>

#include "error/api_error.h"
#include "routes/native_v1/items_and_inventory/item_references.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

// The LEFT JOIN keeps items without a stock record, whose last five columns (20 to 24) are then
// null. New columns belong at the end: one put in the middle shifts every later position in
// kItemColumnKeys.
const std::string_view kItemJoinedSelect = R"SQL(
    i.id, i.book_id, i.code, i.name, i.item_type, i.unit_of_measure, i.status, i.description, i.sales_account_id,
    i.purchase_account_id, i.inventory_account_id, i.cogs_account_id, i.inventory_item_id, i.sales_tax_code_id,
    i.purchase_tax_code_id, i.sales_unit_price, i.purchase_unit_cost, i.default_dimensions_json, i.created_at,
    i.updated_at, inv.sku AS inventory_sku, inv.quantity_on_hand, inv.unit_cost AS inventory_unit_cost,
    inv.on_hand_value, inv.cost_method
    FROM items i LEFT JOIN inventory_items inv ON inv.id = i.inventory_item_id)SQL";

namespace item_records {

// The columns of kItemJoinedSelect by position and the item key each one fills; the
// dimensions column is parsed apart.
struct ItemColumnKey {
    int column;
    std::string_view key;
};
constexpr int kItemDimensionsColumn = 17;
// Read twice: the key table shows it as "inventory_sku" and item_to_json again as "sku".
constexpr int kItemInventorySkuColumn = 20;
// Position 17 is left out on purpose, and column 22, selected as inventory_unit_cost, goes out as
// "unit_cost". The array size must match the entries: a missing one would be filled with {0, ""}
// and write the id under an empty key.
constexpr std::array<ItemColumnKey, 24> kItemColumnKeys{{
    {0, "id"},
    {1, "book_id"},
    {2, "code"},
    {3, "name"},
    {4, "item_type"},
    {5, "unit_of_measure"},
    {6, "status"},
    {7, "description"},
    {8, "sales_account_id"},
    {9, "purchase_account_id"},
    {10, "inventory_account_id"},
    {11, "cogs_account_id"},
    {12, "inventory_item_id"},
    {13, "sales_tax_code_id"},
    {14, "purchase_tax_code_id"},
    {15, "sales_unit_price"},
    {16, "purchase_unit_cost"},
    {18, "created_at"},
    {19, "updated_at"},
    {20, "inventory_sku"},
    {21, "quantity_on_hand"},
    {22, "unit_cost"},
    {23, "on_hand_value"},
    {24, "cost_method"},
}};

// SQL null becomes JSON null, so the key is present in any case and an empty text stays distinct
// from no value.
json optional_text_json(const db::Statement& row, int column) {
    std::optional<std::string> text = row.column_optional_text(column);
    return text ? json(std::move(*text)) : json(nullptr);
}

// A stored dimensions text that is not one JSON array shows as an empty array.
json stored_dimensions_array(const std::optional<std::string>& text) {
    if (!text) return json::array();
    // With exceptions off, malformed text gives a discarded value, which is not an array either,
    // so one bad row cannot make a whole item list fail.
    json parsed = json::parse(*text, nullptr, false);
    return parsed.is_array() ? parsed : json::array();
}

// Same order as the SELECT in get_inventory_item, since inventory_item_to_json pairs names and
// columns by index alone.
constexpr std::array<std::string_view, 12> kInventoryItemColumns{
    "id",        "book_id",     "sku",    "name",       "unit_of_measure", "quantity_on_hand",
    "unit_cost", "on_hand_value", "cost_method", "status", "created_at",      "updated_at"};

}  // namespace item_records

// Reads the statement's current row, so it may be called only after a step that returned a row.
json item_to_json(const db::Statement& row) {
    json item = json::object();
    for (const item_records::ItemColumnKey& entry : item_records::kItemColumnKeys) item[std::string(entry.key)] = item_records::optional_text_json(row, entry.column);
    item["sku"] = item_records::optional_text_json(row, item_records::kItemInventorySkuColumn);
    item["default_dimensions"] = item_records::stored_dimensions_array(row.column_optional_text(item_records::kItemDimensionsColumn));
    return item;
}

json get_item(db::Connection& conn, std::string_view book_id, std::string_view item_id) {
    static const std::string sql = "SELECT " + std::string(kItemJoinedSelect) + " WHERE i.book_id = ?1 AND i.id = ?2";
    // Kept outside the try so that the statement is already reset when a missing row is reported
    // below.
    std::optional<json> item;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind_all(book_id, item_id);
        // The row is turned into JSON before the reset, as its columns can be read only while the
        // statement stands on it.
        if (select.step()) item = item_to_json(select);
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    if (!item) throw ApiError::not_found("ITEM_NOT_FOUND", "item not found");
    // The move is needed to avoid copying the whole JSON, since a dereferenced optional is not
    // moved from by itself.
    return std::move(*item);
}

std::optional<json> find_item_by_reference(db::Connection& conn, std::string_view book_id,
                                           std::string_view reference) {
    const std::optional<std::string> id = find_item_id_by_reference(conn, book_id, reference);
    if (!id) return std::nullopt;
    // A second read by id, limited to the same book. Its own 404 could arise only if the row
    // vanished between the two reads.
    return get_item(conn, book_id, *id);
}

InventoryBackedItem resolve_inventory_backed_item_by_reference(db::Connection& conn, std::string_view book_id,
                                                               std::string_view reference,
                                                               std::string_view field_path) {
    std::optional<json> item = find_item_by_reference(conn, book_id, reference);
    if (!item) throw ApiError::not_found("ITEM_NOT_FOUND", "item not found");
    if (string_member_or(*item, "item_type") != "inventory")
        throw ApiError::validation(std::string(field_path), "ITEM_TYPE_INVALID",
                                   std::string(field_path) + " must reference an inventory item");
    // Trimmed, so a link of blanks counts as missing just like an empty one.
    const std::string stock_id(trim_white_space(string_member_or(*item, "inventory_item_id")));
    if (stock_id.empty()) throw ApiError::internal("inventory-backed item is missing linked inventory state");
    // The id was copied out of the item beforehand, so moving the item leaves it intact.
    return {std::move(*item), stock_id};
}

json inventory_item_to_json(const db::Statement& row) {
    json record = json::object();
    for (size_t column = 0; column < item_records::kInventoryItemColumns.size(); ++column)
        record[std::string(item_records::kInventoryItemColumns[column])] = row.column_text(static_cast<int>(column));
    return record;
}

json get_inventory_item(db::Connection& conn, std::string_view book_id, std::string_view inventory_item_id) {
    std::optional<json> record;
    try {
        db::Statement& select = conn.cached(R"SQL(
            SELECT id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost, on_hand_value, cost_method,
                   status, created_at, updated_at
            FROM inventory_items WHERE book_id = ?1 AND id = ?2)SQL");
        select.bind_all(book_id, inventory_item_id);
        if (select.step()) record = inventory_item_to_json(select);
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    if (!record) throw ApiError::not_found("INVENTORY_ITEM_NOT_FOUND", "inventory item not found");
    return std::move(*record);
}

namespace item_records {

Decimal stock_figure(const json& stock_record, std::string_view key) {
    const auto it = stock_record.find(std::string(key));
    // JSON null takes this path too, so an item JSON without a stock record gives three zeros.
    if (it == stock_record.end() || !it->is_string()) return Decimal{};
    return decimal_from_text(it->get_ref<const std::string&>(), key);
}

}  // namespace item_records

InventoryItemState inventory_item_state_snapshot(const json& stock_record) {
    // The order must follow the fields of InventoryItemState: all three are Decimal, so a swap
    // would still compile.
    return {item_records::stock_figure(stock_record, "quantity_on_hand"), item_records::stock_figure(stock_record, "unit_cost"),
            item_records::stock_figure(stock_record, "on_hand_value")};
}

}  // namespace corvane
