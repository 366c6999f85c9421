#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"

// The catalogue item and its stock record as the service shows them. Every item JSON is
// built from one joined read (the item row with five columns of its stock record), and
// every stock record JSON from its one row; both are maps, so keys come in byte order.

namespace corvane {

// The select list and FROM clause of the joined item read ("SELECT " + this + condition).
extern const std::string_view kItemJoinedSelect;

// The Item object of one row of kItemJoinedSelect: 26 keys, stored texts unchanged, the
// stock keys null without a stock record, default_dimensions the stored array (empty
// when the text is not one).
nlohmann::json item_to_json(const db::Statement& row);

// The item of the book with exactly this id. 404 "ITEM_NOT_FOUND" "item not found".
nlohmann::json get_item(db::Connection& conn, std::string_view book_id, std::string_view item_id);

// The item the reference names (find_item_id_by_reference, its errors unchanged), read
// with get_item; none when nothing matches.
std::optional<nlohmann::json> find_item_by_reference(db::Connection& conn, std::string_view book_id,
                                                     std::string_view reference);

// The item a stock route names and its stock record id. No item: 404 "ITEM_NOT_FOUND"
// "item not found"; not an inventory item: 400 "ITEM_TYPE_INVALID" "{field_path} must
// reference an inventory item" at field_path; no stock record link: internal error.
struct InventoryBackedItem {
    nlohmann::json item;
    std::string inventory_item_id;
};
InventoryBackedItem resolve_inventory_backed_item_by_reference(db::Connection& conn, std::string_view book_id,
                                                               std::string_view reference, std::string_view field_path);

// The stock record JSON: its twelve columns as stored texts.
nlohmann::json inventory_item_to_json(const db::Statement& row);

// The stock record of the book with exactly this id, whatever its status.
// 404 "INVENTORY_ITEM_NOT_FOUND" "inventory item not found".
nlohmann::json get_inventory_item(db::Connection& conn, std::string_view book_id, std::string_view inventory_item_id);

// The three figures of a stock record, parsed exactly (no rounding).
struct InventoryItemState {
    Decimal quantity_on_hand;
    Decimal unit_cost;
    Decimal on_hand_value;
};

// From a stock record JSON; a missing or non-text key reads as zero, a text that is no
// decimal is "invalid decimal" at the key's name.
InventoryItemState inventory_item_state_snapshot(const nlohmann::json& stock_record);

}  // namespace corvane
