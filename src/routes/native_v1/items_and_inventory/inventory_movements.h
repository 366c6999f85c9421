#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/items_and_inventory/item_records.h"
#include "routes/native_v1/lists/sql_values.h"

// The movement rows of inventory_adjustments and the stock record updates that go with
// them, shared by the manual movements, their reversal and the movements of documents.
// A stock record changes only together with a movement row, inside the caller's write
// transaction.

namespace corvane {

enum class InventoryMovementType { adjust, receive, issue, revalue };

// "adjust", "receive", "issue", "revalue".
std::string_view movement_type_text(InventoryMovementType type);
// The type of a stored text; none for any other text.
std::optional<InventoryMovementType> movement_type_from_text(std::string_view text);

// The select list and FROM clause (without the keyword) of the adjustment view row: the
// movement with its stock record's sku and name and the id of the item linking it.
extern const std::string_view kInventoryAdjustmentSelectList;
extern const std::string_view kInventoryAdjustmentFrom;

// The InventoryAdjustment object of one view row: 18 keys, stored texts unchanged.
nlohmann::json inventory_adjustment_to_json(const SqlRow& row);

// The movement of the book with this id, as its JSON.
// 404 "INVENTORY_ADJUSTMENT_NOT_FOUND" "inventory adjustment not found".
nlohmann::json get_inventory_adjustment(db::Connection& conn, std::string_view book_id, std::string_view movement_id);

// A new posted movement row; quantity and unit cost are written at 4 places, the amount at
// the book's scale.
struct InventoryMovementRow {
    std::string inventory_item_id;
    std::optional<std::string> journal_entry_id;
    std::string adjustment_date;
    std::string posting_date;
    InventoryMovementType movement_type = InventoryMovementType::adjust;
    Decimal quantity_delta;
    Decimal unit_cost;
    Decimal amount_total;
    std::optional<std::string> reason;
};

// Inserts the row with a new id and created_at = updated_at = now; returns the id.
std::string insert_inventory_movement(db::Connection& conn, std::string_view book_id, const InventoryMovementRow& row,
                                      std::uint32_t scale, std::string_view now);

// Writes quantity (4 places), unit cost (4) and value (the book's scale) of the stock record.
void update_inventory_item_figures(db::Connection& conn, std::string_view book_id, std::string_view inventory_item_id,
                                   const InventoryItemState& figures, std::uint32_t scale, std::string_view now);

// The moving-average unit cost of a value over a quantity, 4 places; 0 without quantity.
Decimal moving_average_unit_cost(const Decimal& value, const Decimal& quantity);

// The posted movement of the stock record that may be undone next: the newest posted row,
// insertion order deciding between rows of one millisecond.
std::optional<std::string> latest_posted_movement_id(db::Connection& conn, std::string_view book_id,
                                                     std::string_view inventory_item_id);

// 409 "INVENTORY_REVERSE_NOT_ALLOWED" unless `movement_id` is that latest posted movement.
void ensure_latest_posted_movement(db::Connection& conn, std::string_view book_id, std::string_view inventory_item_id,
                                   std::string_view movement_id);

// The stock state before a movement of signed quantity and value: both taken back out and
// the unit cost recomputed. A restored quantity or value below zero is 409
// "INVENTORY_REVERSE_NOT_ALLOWED" (the record no longer matches the movement).
InventoryItemState stock_state_before_movement(const InventoryItemState& current, const Decimal& quantity_delta,
                                               const Decimal& amount_total, std::uint32_t scale);
// A stored movement amount is written at the book's scale of its date: the scale that
// undoing or copying the movement keeps.
inline std::uint32_t stored_movement_scale(const Decimal& stored_amount_total) { return stored_amount_total.scale(); }

// The catalogue item that keeps a stock record (the oldest when several do): its code and
// name and its inventory and cost-of-goods accounts. None when no item keeps it.
struct StockRecordItem {
    std::string code;
    std::string name;
    std::optional<std::string> inventory_account_id;
    std::optional<std::string> cogs_account_id;
};
std::optional<StockRecordItem> stock_record_item(db::Connection& conn, std::string_view book_id,
                                                 std::string_view inventory_item_id);

// Marks the movement reversed, with the reversing entry when there is one.
void mark_inventory_movement_reversed(db::Connection& conn, std::string_view book_id, std::string_view movement_id,
                                      const std::optional<std::string>& reversal_entry_id, std::string_view now);

// now_rfc3339 with a clock failure as the internal error carrying its text.
std::string inventory_now();

}  // namespace corvane
