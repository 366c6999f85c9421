#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/items_and_inventory/inventory_movements.h"

// The manual stock movements of one inventory item: adjust (signed quantity), receive,
// issue and revalue, at moving weighted-average cost. Quantities and unit costs of the
// request are read at 4 places, money at the book's scale on the adjustment date.

namespace corvane {

struct InventoryMovementResult {
    nlohmann::json stock_record;  // after the movement
    nlohmann::json adjustment;    // the new movement row
};

// Inside the caller's write transaction: checks the stock record (active, `field_path`
// names it in the refusal) and the request, computes the new quantity, value and unit
// cost, posts one entry "inventory_adjustment" for a value change other than 0.00 (Dr
// inventory / Cr offset for a gain, the other way round for a loss; offset defaults
// 2205 for gains, 5005 for issues, 5105 otherwise), stores the stock figures, the
// movement row and the audit row "inventory_item"/<type>. An outflow never takes more
// value than the record holds; one that takes the last units takes the rest of the value
// too, to the linked item's cost-of-goods account (else the offset) in the same entry.
// Nothing is written on a failure that the caller's rollback would not undo.
InventoryMovementResult post_inventory_item_movement(db::Connection& conn, std::string_view book_id,
                                                     std::string_view inventory_item_id, InventoryMovementType type,
                                                     const nlohmann::json& payload, const HeaderList& headers,
                                                     std::string_view field_path);

}  // namespace corvane
