/*
 * Turns one manual movement request into new stock figures, and a value change into a journal
 * entry. The helpers in stock_movement_engine read the request and do the arithmetic on a state
 * passed in, without touching the database; post_inventory_item_movement loads that state, calls
 * them and does the writing. Both kinds of calculation end in a MovementOutcome, which feeds the
 * entry, the stock record and the movement row, so the three agree. The entry comes before the
 * movement row because the row stores its id, and the record is read again only after its figures
 * are updated.
 */
#include "routes/native_v1/items_and_inventory/stock_movement_engine.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace stock_movement_engine {

// Quantities and unit costs share this reader and so the same number of places; amount_delta is
// money and is read at the book's scale instead.
std::optional<Decimal> quantity_field(const json& payload, std::string_view key) {
    return optional_decimal(payload_field(payload, key), key, kUnitPlaces);
}

// A date field's text (trimmed), else the fallback, checked as a calendar date.
std::string movement_date(const json& payload, std::string_view key, const std::string& fallback) {
    const std::optional<std::string> text = optional_string(payload, key);
    return checked_date(text ? *text : fallback, key);
}

// The signed quantity of the movement: required and non-zero for adjust, a positive
// quantity for receive and issue (issue drops the sign of quantity_delta), 0 for revalue.
Decimal movement_quantity(InventoryMovementType type, const json& payload) {
    // The zero returned for a revalue is what the caller's non-zero check has to exempt.
    if (type == InventoryMovementType::revalue) return Decimal{};
    // A zero delta passes here and is refused by the caller.
    if (type == InventoryMovementType::adjust) {
        const std::optional<Decimal> delta = quantity_field(payload, "quantity_delta");
        if (!delta) throw validation_failed("quantity_delta is required", "quantity_delta");
        return *delta;
    }
    // quantity wins when both fields are sent. An issue with quantity_delta -3 becomes 3 here and
    // leaves as -3, while a receive with -3 keeps its sign and fails the positive check. An issue
    // with quantity -3 fails too, since only the delta loses its sign.
    const std::optional<Decimal> quantity = quantity_field(payload, "quantity");
    const std::optional<Decimal> delta = quantity_field(payload, "quantity_delta");
    std::optional<Decimal> value = quantity;
    if (!value && delta) value = type == InventoryMovementType::issue ? delta->abs() : *delta;
    if (!value) throw validation_failed("quantity is required", "quantity");
    if (!value->is_positive()) throw validation_failed("quantity must be greater than zero", "quantity");
    return type == InventoryMovementType::issue ? -*value : *value;
}

// The unit cost the movement moves at: the explicit one, else the carrying cost.
Decimal movement_unit_cost(const Decimal& quantity, const std::optional<Decimal>& explicit_cost,
                           const Decimal& carrying_cost) {
    // Only selects the wording of the refusals; the rules are the same in both directions.
    const bool inbound = quantity.is_positive();
    if (explicit_cost) {
        if (!explicit_cost->is_positive())
            throw validation_failed(inbound ? "unit_cost must be positive for inbound inventory adjustments"
                                            : "unit_cost must be positive when provided",
                                    "unit_cost");
        return *explicit_cost;
    }
    // Without an explicit cost the movement needs a positive average to move at, so a first
    // receipt has to state its cost.
    if (!carrying_cost.is_positive())
        throw validation_failed(inbound ? "unit_cost is required for the first inbound inventory adjustment"
                                        : "unit_cost is required when no carrying cost exists for this inventory item",
                                "unit_cost");
    return carrying_cost;
}

// Result of quantity_movement and revaluation alike. When the recorded value already fits the
// scale, signed_value equals the change in on_hand_value, which keeps the inventory account in
// step with the stock record.
struct MovementOutcome {
    InventoryItemState after;
    Decimal signed_value;  // S: what the entry posts, signed
    // Cost shown on the movement row: the cost moved at for a quantity change, the new average for
    // a revaluation.
    Decimal row_unit_cost;
    // What an outflow of the last units leaves on the record beyond its own value: it goes
    // to cost of goods with the movement. Part of S.
    Decimal residual;
};

// Example at scale 2: 10 units worth 100.00 receive 5 at 16, so value is 80.00 and the record ends
// with 15 units worth 180.00, averaging 12.
MovementOutcome quantity_movement(const InventoryItemState& before, const Decimal& quantity, const Decimal& unit_cost,
                                  std::uint32_t scale) {
    MovementOutcome outcome;
    // The value is unsigned; the branches below give it its direction.
    const Decimal value = product_in_range(quantity.abs(), unit_cost, scale, "unit_cost");
    outcome.after.quantity_on_hand = sum_in_range(before.quantity_on_hand, quantity, kUnitPlaces, "quantity_delta");
    // Ending at exactly zero units is allowed and handled as the last-units case below.
    if (outcome.after.quantity_on_hand.is_negative())
        throw validation_failed("quantity_delta would reduce quantity_on_hand below zero", "quantity_delta");
    if (quantity.is_positive()) {
        outcome.after.on_hand_value = sum_in_range(before.on_hand_value, value, scale, "unit_cost");
        outcome.signed_value = value;
    } else {
        // The inventory account is credited with exactly what leaves the record, so an
        // outflow may not take more value than the record holds, even one without value.
        if (value > before.on_hand_value)
            throw validation_failed("adjustment value exceeds the current on_hand_value for this inventory item",
                                    "quantity_delta");
        // Example: 3 units worth 10.00 issued at an explicit cost of 3 have a value of 9.00 and
        // leave 1.00. That 1.00 becomes the residual, the record drops to zero and signed_value is
        // -10.00.
        const Decimal left = round_money(before.on_hand_value - value, scale);
        if (outcome.after.quantity_on_hand.is_zero()) {
            // No value stays on zero units.
            outcome.residual = left;
            outcome.after.on_hand_value = Decimal{};
        } else {
            outcome.after.on_hand_value = left;
        }
        outcome.signed_value = -round_money(value + outcome.residual, scale);
    }
    // Has to follow both assignments, as it divides the new value over the new quantity. An
    // outflow at a cost other than the average therefore shifts the average: 10 units worth
    // 100.00, less 5 at 12, leave 5 units worth 40.00, or 8 each.
    outcome.after.unit_cost = moving_average_unit_cost(outcome.after.on_hand_value, outcome.after.quantity_on_hand);
    outcome.row_unit_cost = unit_cost;
    return outcome;
}

MovementOutcome revaluation(const InventoryItemState& before, const json& payload, std::uint32_t scale) {
    if (!before.quantity_on_hand.is_positive())
        throw validation_failed("inventory revaluation requires quantity_on_hand greater than zero", "quantity");
    const std::optional<Decimal> amount_delta = optional_decimal(payload_field(payload, "amount_delta"), "amount_delta", scale);
    const std::optional<Decimal> new_unit_cost = quantity_field(payload, "new_unit_cost");
    if (!amount_delta && !new_unit_cost)
        throw validation_failed("revalue requires amount_delta or new_unit_cost", "amount_delta");
    Decimal value;
    // new_unit_cost takes precedence when both are sent; amount_delta is then parsed but has no
    // effect.
    if (new_unit_cost) {
        if (!new_unit_cost->is_positive())
            throw validation_failed("new_unit_cost must be greater than zero", "new_unit_cost");
        value = product_in_range(before.quantity_on_hand, *new_unit_cost, scale, "new_unit_cost");
    } else {
        value = sum_in_range(before.on_hand_value, *amount_delta, scale, "amount_delta");
    }
    // Only amount_delta can lead here, because a positive cost times a positive quantity is not
    // negative. Writing the value down to exactly zero is accepted.
    if (value.is_negative())
        throw validation_failed("revaluation would reduce on_hand_value below zero", "amount_delta");
    MovementOutcome outcome;
    outcome.signed_value = round_money(value - before.on_hand_value, scale);
    // Tested after rounding: at scale 2, 10 units worth 100.00 with new_unit_cost 10.0001 still
    // come to 100.00 and are refused as no change.
    if (outcome.signed_value.is_zero())
        throw validation_failed("revaluation must change the carrying value", "amount_delta");
    outcome.after = {before.quantity_on_hand, moving_average_unit_cost(value, before.quantity_on_hand), value};
    // The recomputed average can differ slightly from the requested cost: 3 units at 3.3341 round
    // to 10.00 in value, which averages about 3.3333.
    outcome.row_unit_cost = outcome.after.unit_cost;
    return outcome;
}

// The texts end in a space because the caller appends the item's label directly. The sign matters
// only for adjust.
std::string_view default_description(InventoryMovementType type, const Decimal& quantity) {
    switch (type) {
        case InventoryMovementType::adjust:
            return quantity.is_positive() ? "Inventory increase for " : "Inventory decrease for ";
        case InventoryMovementType::receive: return "Inventory receipt for ";
        case InventoryMovementType::issue: return "Inventory issue for ";
        case InventoryMovementType::revalue: return "Inventory revalue for ";
    }
    return "";
}

// The sign is tested before the type, so receipts, increases and upward revaluations share the
// clearing account; decreases and downward revaluations share the expense account.
const DefaultAccount& default_offset_account(InventoryMovementType type, const Decimal& signed_value) {
    if (signed_value.is_positive()) return kInventoryClearingAccount;
    return type == InventoryMovementType::issue ? kInventoryIssueCostAccount : kInventoryAdjustmentExpenseAccount;
}

// `side` is the JSON key that holds the amount, "debit_source" or "credit_source", so a line
// carries one side only. The rate is fixed at 1 because the caller passes the book's functional
// currency.
json movement_line(int line_no, const std::string& account_id, const std::string& currency, const json& dimensions,
                   std::string_view side, const std::string& amount) {
    return {{"line_no", line_no},      {"account_id", account_id}, {"source_currency", currency},
            {"exchange_rate", "1"},    {"dimensions", dimensions}, {std::string(side), amount}};
}

}  // namespace stock_movement_engine

InventoryMovementResult post_inventory_item_movement(db::Connection& conn, std::string_view book_id,
                                                     std::string_view inventory_item_id, InventoryMovementType type,
                                                     const json& payload, const HeaderList& headers,
                                                     std::string_view field_path) {
    namespace engine = stock_movement_engine;
    // Serves both as the base of the arithmetic and as the "before" image of the audit row, so it
    // is left unchanged.
    const json before = get_inventory_item(conn, book_id, inventory_item_id);
    if (string_member_or(before, "status") != "active")
        throw ApiError::validation(std::string(field_path), "INVENTORY_ITEM_INACTIVE",
                                   "inventory item must be active before inventory activity can be posted");
    const InventoryItemState state = inventory_item_state_snapshot(before);

    const std::string adjustment_date = engine::movement_date(payload, "adjustment_date", today_iso());
    // Defaults to the adjustment date already resolved, so a request giving only that date posts
    // on the same day.
    const std::string posting_date = engine::movement_date(payload, "posting_date", adjustment_date);
    // Comparing as text works because ISO dates sort alphabetically in calendar order.
    if (posting_date < adjustment_date)
        throw validation_failed("posting_date must be on or after adjustment_date", "posting_date");
    // The policy in force on the adjustment date, not the posting date, sets the scale and
    // currency used below.
    const PolicyInfo policy = effective_policy_info(conn, book_id, adjustment_date);

    const std::optional<Decimal> explicit_cost = engine::quantity_field(payload, "unit_cost");
    const Decimal quantity = engine::movement_quantity(type, payload);
    // In practice this catches adjust, since receive and issue have already refused anything not
    // positive.
    if (type != InventoryMovementType::revalue && quantity.is_zero())
        throw validation_failed("quantity_delta must be non-zero", "quantity_delta");
    const Decimal unit_cost = engine::movement_unit_cost(quantity, explicit_cost, state.unit_cost);
    const engine::MovementOutcome outcome = type == InventoryMovementType::revalue
                                                ? engine::revaluation(state, payload, policy.scale)
                                                : engine::quantity_movement(state, quantity, unit_cost, policy.scale);
    // Stored on the movement row, and when present it replaces the whole entry description, label
    // included.
    const std::optional<std::string> reason = optional_string(payload, "reason");

    std::optional<std::string> entry_id;
    // A movement whose value rounds to zero, such as 1 unit at 0.0040 at scale 2, posts no entry.
    // Its figures and movement row are still written, with entry_id empty, and the account fields
    // of the request are not read.
    if (!outcome.signed_value.is_zero()) {
        const std::string inventory_account = resolve_typed_account(
            conn, book_id, headers, optional_string(payload, "inventory_account_id"), "inventory_account_id",
            kInventoryAccount);
        const std::string offset_account =
            resolve_typed_account(conn, book_id, headers, optional_string(payload, "offset_account_id"),
                                  "offset_account_id", engine::default_offset_account(type, outcome.signed_value));
        const std::string label = string_member_or(before, "sku", inventory_item_id);
        const json* dimensions_field = payload_field(payload, "dimensions");
        const json dimensions = dimensions_field ? *dimensions_field : json(nullptr);
        const std::string amount = money_text(outcome.signed_value.abs(), policy.scale);
        const bool gain = outcome.signed_value.is_positive();
        // A gain debits inventory; a loss debits its offset and, for the residual of the last
        // units, the item's cost of goods (one line when that is the offset).
        std::vector<std::pair<std::string, Decimal>> debits;
        // Skips zero amounts, so no residual means no extra line, and adds to an existing line
        // when the account repeats: 9.00 and 1.00 on one account become a single 10.00.
        const auto debit = [&debits](const std::string& account, const Decimal& value) {
            if (!value.is_positive()) return;
            for (auto& [existing, total] : debits)
                if (existing == account) {
                    total += value;
                    return;
                }
            debits.emplace_back(account, value);
        };
        if (gain) {
            debit(inventory_account, outcome.signed_value);
        } else {
            // The linked item is looked up only when there is a residual; without an item or a
            // cost-of-goods account the residual stays with the offset.
            std::string residual_account = offset_account;
            if (outcome.residual.is_positive())
                if (const std::optional<StockRecordItem> item = stock_record_item(conn, book_id, inventory_item_id);
                    item && item->cogs_account_id)
                    residual_account = *item->cogs_account_id;
            // Taking the residual back out leaves the movement's own value, 10.00 - 1.00 = 9.00 in
            // the example above, so the two debits add up to the credited amount.
            debit(offset_account, round_money(outcome.signed_value.abs() - outcome.residual, policy.scale));
            debit(residual_account, outcome.residual);
        }
        json lines = json::array();
        int line_no = 1;
        for (const auto& [account, value] : debits)
            lines.push_back(engine::movement_line(line_no++, account, policy.functional_currency, dimensions,
                                                  "debit_source", money_text(value, policy.scale)));
        // One credit for the full amount balances all debits and takes the line number after the
        // last of them.
        lines.push_back(engine::movement_line(line_no, gain ? offset_account : inventory_account,
                                              policy.functional_currency, dimensions, "credit_source", amount));
        const json entry = create_posted_entry(
            conn, book_id,
            {{"transaction_date", adjustment_date},
             {"posting_date", posting_date},
             {"source_type", "inventory_adjustment"},
             {"source_ref", "inventory:" + label},
             {"description", reason ? *reason : std::string(engine::default_description(type, quantity)) + label},
             {"lines", std::move(lines)}},
            headers);
        // The movement row links to this id, so a missing one stops the movement before the stock
        // figures are touched.
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string())
            throw ApiError::internal("inventory adjustment journal entry id missing");
        entry_id = id->get<std::string>();
    }

    // One timestamp is shared by the figures and the movement row.
    const std::string now = inventory_now();
    update_inventory_item_figures(conn, book_id, inventory_item_id, outcome.after, policy.scale, now);
    const std::string movement_id = insert_inventory_movement(
        conn, book_id,
        {std::string(inventory_item_id), entry_id, adjustment_date, posting_date, type, quantity, outcome.row_unit_cost,
         outcome.signed_value, reason},
        policy.scale, now);
    // Read back after the update so that the audit row and the result show what was stored. It is
    // moved into the result only once write_audit has used it.
    json after = get_inventory_item(conn, book_id, inventory_item_id);
    write_audit(conn, std::string(book_id), "inventory_item", inventory_item_id, movement_type_text(type), headers,
                before, after);
    return {std::move(after), get_inventory_adjustment(conn, book_id, movement_id)};
}

}  // namespace corvane
