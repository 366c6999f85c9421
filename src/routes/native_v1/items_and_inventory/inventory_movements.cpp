/*
 * Reads and writes stock movement rows, updates the figures of the stock records they affect, and
 * works out the state to restore when a movement is undone. Recording takes an insert and a
 * figures update; undoing takes the latest-movement check, the restored state, a figures update
 * and the reversed mark. These steps do not call one another, so the caller must pair them inside
 * one transaction or the two tables drift apart. Quantities and unit costs are written at
 * kUnitPlaces, amounts at the scale the caller passes.
 */
#include "routes/native_v1/items_and_inventory/inventory_movements.h"

#include <array>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "state/timestamps.h"

namespace corvane {

using nlohmann::json;

namespace inventory_movements {

// Indexed by the enumerator's value, so the order must stay that of InventoryMovementType: issue
// is 2 and gives "issue". The texts are also what rows store, so changing one leaves earlier rows
// unreadable to movement_type_from_text.
constexpr std::array<std::string_view, 4> kMovementTypeTexts{"adjust", "receive", "issue", "revalue"};

// The keys of the adjustment object, each the view column of its name.
constexpr std::array<std::string_view, 18> kAdjustmentKeys{
    "id",           "book_id",        "item_id",       "inventory_item_id", "journal_entry_id", "reversal_entry_id",
    "inventory_sku", "inventory_name", "adjustment_date", "posting_date",    "movement_type",    "quantity_delta",
    "unit_cost",    "amount_total",   "reason",        "status",            "created_at",       "updated_at"};

// One code covers three refusals: no posted movement left, not the latest one, and figures that
// would fall below zero. The messages tell them apart.
constexpr std::string_view kReverseNotAllowed = "INVENTORY_REVERSE_NOT_ALLOWED";

}  // namespace inventory_movements

std::string_view movement_type_text(InventoryMovementType type) {
    return inventory_movements::kMovementTypeTexts[static_cast<size_t>(type)];
}

// The match is exact, so "Issue" gives none.
std::optional<InventoryMovementType> movement_type_from_text(std::string_view text) {
    for (size_t i = 0; i < inventory_movements::kMovementTypeTexts.size(); ++i)
        if (inventory_movements::kMovementTypeTexts[i] == text) return static_cast<InventoryMovementType>(i);
    return std::nullopt;
}

// The three aliases supply the adjustment keys the movement table does not provide under those
// names; inventory_adjustment_to_json looks columns up by name, so an alias and its key must
// change together.
const std::string_view kInventoryAdjustmentSelectList =
    "a.*, item.id AS item_id, i.sku AS inventory_sku, i.name AS inventory_name";
// The LEFT JOIN keeps a movement whose stock record no item links, with a null item_id. An inner
// join there would hide it.
const std::string_view kInventoryAdjustmentFrom =
    "inventory_adjustments a JOIN inventory_items i ON i.id = a.inventory_item_id "
    "LEFT JOIN items item ON item.book_id = a.book_id AND item.inventory_item_id = a.inventory_item_id";

json inventory_adjustment_to_json(const SqlRow& row) {
    json adjustment = json::object();
    for (std::string_view key : inventory_movements::kAdjustmentKeys) {
        // A null column becomes a JSON null instead of a missing key, so readers can rely on the
        // full set of keys.
        std::optional<std::string> text = row.optional_text(key);
        adjustment[std::string(key)] = text ? json(std::move(*text)) : json(nullptr);
    }
    return adjustment;
}

json get_inventory_adjustment(db::Connection& conn, std::string_view book_id, std::string_view movement_id) {
    static const std::string sql = "SELECT " + std::string(kInventoryAdjustmentSelectList) + " FROM " +
                                   std::string(kInventoryAdjustmentFrom) + " WHERE a.book_id = ?1 AND a.id = ?2";
    std::optional<json> adjustment;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind_all(book_id, movement_id);
        // The JSON is built before the reset because SqlRow reads from the statement's current
        // row.
        if (select.step()) adjustment = inventory_adjustment_to_json(SqlRow(select));
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    // The query also matches on the book, so a movement of another book is reported as not found
    // too.
    if (!adjustment) throw ApiError::not_found("INVENTORY_ADJUSTMENT_NOT_FOUND", "inventory adjustment not found");
    return std::move(*adjustment);
}

std::string insert_inventory_movement(db::Connection& conn, std::string_view book_id, const InventoryMovementRow& row,
                                      std::uint32_t scale, std::string_view now) {
    const std::string id = crypto::uuid_v4();
    // The row starts as 'posted' without a reversal entry, which at once makes it a candidate for
    // latest_posted_movement_id. The amount's scale matters beyond display: stored_movement_scale
    // reads it back when the movement is undone or copied, so 10 at scale 2 must be kept as
    // "10.00".
    run_cached(conn, R"SQL(
        INSERT INTO inventory_adjustments (id, book_id, inventory_item_id, journal_entry_id, reversal_entry_id,
                                           adjustment_date, posting_date, movement_type, quantity_delta, unit_cost,
                                           amount_total, reason, created_at, updated_at, status)
        VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, 'posted'))SQL",
               id, book_id, row.inventory_item_id, row.journal_entry_id, row.adjustment_date, row.posting_date,
               movement_type_text(row.movement_type), decimal_to_scale_text(row.quantity_delta, kUnitPlaces),
               decimal_to_scale_text(row.unit_cost, kUnitPlaces), money_text(row.amount_total, scale),
               row.reason, now);
    return id;
}

void update_inventory_item_figures(db::Connection& conn, std::string_view book_id, std::string_view inventory_item_id,
                                   const InventoryItemState& figures, std::uint32_t scale, std::string_view now) {
    // Overwrites the figures with absolute values instead of adding a delta. They must come from
    // the record as it stands in the same transaction, or a change made in between is lost.
    run_cached(conn, R"SQL(
        UPDATE inventory_items SET quantity_on_hand = ?3, unit_cost = ?4, on_hand_value = ?5, updated_at = ?6
        WHERE book_id = ?1 AND id = ?2)SQL",
               book_id, inventory_item_id, decimal_to_scale_text(figures.quantity_on_hand, kUnitPlaces),
               decimal_to_scale_text(figures.unit_cost, kUnitPlaces),
               money_text(figures.on_hand_value, scale), now);
}

Decimal moving_average_unit_cost(const Decimal& value, const Decimal& quantity) {
    // Covers zero and negative quantities, and avoids a division by zero. Otherwise 10.00 over 3
    // gives 3.3333; times 3 that is 9.9999, which is why the value is stored separately and not
    // derived from the unit cost.
    if (!quantity.is_positive()) return Decimal{};
    return divide_rounded(value, quantity, kUnitPlaces);
}

std::optional<std::string> latest_posted_movement_id(db::Connection& conn, std::string_view book_id,
                                                     std::string_view inventory_item_id) {
    try {
        // Reversed rows are skipped, so once the newest movement is marked the one before it
        // becomes the latest, and a record's movements can be undone one by one backwards.
        db::Statement& select = conn.cached(R"SQL(
            SELECT id FROM inventory_adjustments
            WHERE book_id = ?1 AND inventory_item_id = ?2 AND status = 'posted'
            ORDER BY created_at DESC, rowid DESC LIMIT 1)SQL");
        select.bind_all(book_id, inventory_item_id);
        std::optional<std::string> id;
        if (select.step()) id = select.column_optional_text(0);
        select.reset();
        return id;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

std::optional<StockRecordItem> stock_record_item(db::Connection& conn, std::string_view book_id,
                                                 std::string_view inventory_item_id) {
    try {
        // The id settles ties between items created at the same time, so repeated calls pick the
        // same item.
        db::Statement& select = conn.cached(R"SQL(
            SELECT code, name, inventory_account_id, cogs_account_id FROM items
            WHERE book_id = ?1 AND inventory_item_id = ?2
            ORDER BY created_at ASC, id ASC LIMIT 1)SQL");
        select.bind_all(book_id, inventory_item_id);
        std::optional<StockRecordItem> item;
        if (select.step())
            item = StockRecordItem{select.column_text(0), select.column_text(1), select.column_optional_text(2),
                                   select.column_optional_text(3)};
        select.reset();
        return item;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

void ensure_latest_posted_movement(db::Connection& conn, std::string_view book_id, std::string_view inventory_item_id,
                                   std::string_view movement_id) {
    // Must run before the movement is marked reversed: afterwards this lookup no longer returns
    // it, and the check would fail.
    const std::optional<std::string> latest = latest_posted_movement_id(conn, book_id, inventory_item_id);
    if (!latest)
        throw ApiError::conflict(std::string(inventory_movements::kReverseNotAllowed),
                                 "inventory movement is not available for reversal");
    if (*latest != movement_id)
        throw ApiError::conflict(std::string(inventory_movements::kReverseNotAllowed),
                                 "only the latest posted movement for an inventory item can be reversed");
}

// With 10 units worth 100.00 on hand, undoing a receipt of 4 for 46.00 restores 6 units worth
// 54.00 at 9.0000. An issue has negative figures, so subtracting them puts the stock back.
InventoryItemState stock_state_before_movement(const InventoryItemState& current, const Decimal& quantity_delta,
                                               const Decimal& amount_total, std::uint32_t scale) {
    InventoryItemState restored;
    restored.quantity_on_hand = (current.quantity_on_hand - quantity_delta).round_dp(kUnitPlaces);
    restored.on_hand_value = round_money(current.on_hand_value - amount_total, scale);
    // Tested after rounding, so a remainder too small to store does not count as negative. Exactly
    // zero is allowed: undoing a record's first receipt leaves no quantity, no value and a unit
    // cost of 0.
    if (restored.quantity_on_hand.is_negative() || restored.on_hand_value.is_negative())
        throw ApiError::conflict(std::string(inventory_movements::kReverseNotAllowed),
                                 "inventory movement cannot be reversed because the current item state no longer "
                                 "matches the last posted movement");
    restored.unit_cost = moving_average_unit_cost(restored.on_hand_value, restored.quantity_on_hand);
    return restored;
}

void mark_inventory_movement_reversed(db::Connection& conn, std::string_view book_id, std::string_view movement_id,
                                      const std::optional<std::string>& reversal_entry_id, std::string_view now) {
    // Leaves the quantity, cost and amount of the row as they were; restoring the stock record is
    // a separate call to update_inventory_item_figures. The row's present status is not tested
    // here, so the caller checks first.
    run_cached(conn, R"SQL(
        UPDATE inventory_adjustments SET reversal_entry_id = ?3, status = 'reversed', updated_at = ?4
        WHERE book_id = ?1 AND id = ?2)SQL",
               book_id, movement_id, reversal_entry_id, now);
}

// The writers above take the time as a parameter, so a single reading can stamp a movement and its
// stock record alike.
std::string inventory_now() {
    try {
        return now_rfc3339();
    } catch (const ClockError& error) {
        throw ApiError::internal(error.what());
    }
}

}  // namespace corvane
