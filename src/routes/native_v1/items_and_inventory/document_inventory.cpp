/*
 * Turns the inventory lines of a document into stock movements, and applies, undoes or copies
 * those movements with the document's journal entry. Planning only reads: it sums the lines per
 * stock record, checks the sums against stored stock and returns movement drafts plus the cost
 * lines the entry needs. A caller may then shift value within the plan and append its cost lines
 * to the journal before applying the drafts, which reads and checks the stock again. Inflows carry
 * positive quantities and amounts, outflows negative ones, and both journal and stock must use the
 * same amounts or the inventory account drifts from the records.
 */
#include "routes/native_v1/items_and_inventory/document_inventory.h"

#include <map>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/items_and_inventory/item_records.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/document_tax_postings.h"

namespace corvane {

using nlohmann::json;

namespace document_inventory {

// Sums for one stock record over the document's lines, kept as positive magnitudes whichever way
// the stock moves; draft_of adds the sign. unit_cost is set by sales and sales returns only and
// holds the cost of the latest line.
struct RunningTotals {
    Decimal quantity;
    Decimal value;
    Decimal unit_cost;
    size_t last_line = 0;  // the record's last line, whose accounts take an outflow's residual
};

// The places in the request that a line's errors point at.
struct LinePaths {
    std::string item;
    std::string quantity;
    std::string account;
};

// With prefix "lines" and index 2 the item path is "lines[2].item_id"; the index counts from zero
// over all of the document's lines.
LinePaths line_paths(std::string_view prefix, size_t index) {
    const std::string base = std::string(prefix) + "[" + std::to_string(index) + "].";
    return {base + "item_id", base + "quantity", base + "account_id"};
}

ApiError line_error(const std::string& path, std::string_view code, std::string_view message) {
    return ApiError::validation(path, std::string(code), std::string(message));
}

// The one place that decides direction: it sets the sign and movement type of a draft and whether
// the leftover value has to be looked at.
bool is_outbound(DocumentInventoryDirection direction) {
    return direction == DocumentInventoryDirection::vendor_refund || direction == DocumentInventoryDirection::sale;
}

// The stock records the plan reads, each once; the figures are never updated here, so
// every check compares running totals with what is stored.
class StockCache {
public:
    // Keeps a reference and a view, so the connection and the text behind book_id must outlive the
    // cache.
    StockCache(db::Connection& conn, std::string_view book_id) : conn_(conn), book_id_(book_id) {}
    // The reference stays valid while other records are loaded, because inserting into a std::map
    // does not move its existing elements.
    const InventoryItemState& state(const std::string& inventory_item_id) {
        auto it = states_.find(inventory_item_id);
        if (it == states_.end())
            it = states_
                     .emplace(inventory_item_id,
                              inventory_item_state_snapshot(get_inventory_item(conn_, book_id_, inventory_item_id)))
                     .first;
        return it->second;
    }

private:
    db::Connection& conn_;
    std::string_view book_id_;
    std::map<std::string, InventoryItemState> states_;
};

// The running total must already include the current line. With 5 on hand and two lines of 3, the
// first passes with 3 and the second is refused with 6, and the error points at that second line.
void ensure_quantity_available(const InventoryItemState& state, const RunningTotals& running, const LinePaths& paths) {
    if (state.quantity_on_hand < running.quantity)
        throw line_error(paths.quantity, "INVENTORY_QUANTITY_UNAVAILABLE",
                         "quantity would reduce quantity_on_hand below zero for this inventory item");
}

// The inventory account is credited with what leaves the record, so an outflow may not
// take more value than the record holds, even from a record without value.
void ensure_value_available(const InventoryItemState& state, const RunningTotals& running, const LinePaths& paths,
                            std::string_view message) {
    // Taking exactly the value held is allowed. The error is put on the quantity, as the line has
    // no field of its own for the stock value.
    if (running.value > state.on_hand_value)
        throw line_error(paths.quantity, "INVENTORY_VALUE_UNAVAILABLE", message);
}

// Purchase-side lines: the inventory account, a positive subtotal, and the value the
// entry puts on the inventory account for the line.
Decimal purchase_line_value(const DocumentInputLine& line, const DocumentCatalogItemRef& item,
                            const LinePaths& paths, bool refund, const Decimal& exchange_rate, std::uint32_t scale) {
    // An item without an inventory account of its own falls back to the line's account, so the
    // comparison below then passes for whatever account the line names.
    const std::string& expected = item.inventory_account_id ? *item.inventory_account_id : line.account_id;
    if (line.account_id != expected)
        throw line_error(paths.account, "INVENTORY_ACCOUNT_MISMATCH",
                         refund ? "inventory item vendor refund lines must post to the item's inventory account"
                                : "inventory item purchase lines must post to the item's inventory account");
    if (!line.amount_total.is_positive())
        throw line_error(paths.account, "INVENTORY_AMOUNT_INVALID",
                         refund ? "inventory item vendor refund lines must have a positive subtotal amount"
                                : "inventory item purchase lines must have a positive subtotal amount");
    // The line's amounts are in the document's currency, at that currency's places.
    const Decimal source = round_money(line.amount_total + document_line_nonclaimable_tax_amount(line), line.places);
    // This is the second rounding; the first was at the document currency's places. A line of
    // 100.00 with 5.00 of nonclaimable tax at a rate of 1.25 gives 105.00 and then 131.25. Tax
    // that can't be claimed back is part of what the stock cost.
    return round_money(source * exchange_rate, scale);
}

// A positive decimal text, or none.
std::optional<Decimal> positive_cost(const std::optional<std::string>& text, std::string_view field) {
    // Zero and negative costs count as no cost, which lets the caller move on to its next source.
    if (!text) return std::nullopt;
    const Decimal cost = decimal_from_text(*text, field);
    return cost.is_positive() ? std::optional<Decimal>(cost) : std::nullopt;
}

// The cost of stock that comes back from a customer.
Decimal sales_return_unit_cost(db::Connection& conn, std::string_view book_id, const InventoryItemState& state,
                               const DocumentCatalogItemRef& item, const LinePaths& paths) {
    // The sources are tried in a fixed order: the record's current carrying cost, the purchase
    // cost that came with the line, then the one in the catalogue. The catalogue is read only when
    // the first two give nothing, and without any positive cost the return is refused instead of
    // entering stock at zero.
    if (state.unit_cost.is_positive()) return state.unit_cost;
    if (auto cost = positive_cost(item.item_purchase_unit_cost, "item_purchase_unit_cost")) return *cost;
    const json catalogue = get_item(conn, book_id, item.item_id);
    const auto stored = catalogue.find("purchase_unit_cost");
    if (stored != catalogue.end() && stored->is_string())
        if (auto cost = positive_cost(stored->get<std::string>(), "purchase_unit_cost")) return *cost;
    throw line_error(paths.item, "INVENTORY_COST_REQUIRED",
                     "inventory item must have carrying cost or purchase unit cost before it can be returned to stock");
}

// Refuses with a conflict and not a field error, because the gap is in the item's setup and not in
// the document line.
std::string cogs_account_or_conflict(const std::optional<std::string>& cogs_account, const DocumentCatalogItemRef& item) {
    if (!cogs_account)
        throw ApiError::conflict("ITEM_COGS_ACCOUNT_MISSING",
                                 "inventory item " + item.item_code + " is missing a cost of goods sold account");
    return *cogs_account;
}

// Builds the signed movement from the positive totals. A sale of 4 units at 2.50 becomes quantity
// -4, amount -10.00 and unit cost 2.50, and a purchase of 4 units for 10.00 becomes +4, +10.00 and
// the same unit cost.
DocumentInventoryMovementDraft draft_of(DocumentInventoryDirection direction, const std::string& inventory_item_id,
                                        const RunningTotals& running, const std::optional<std::string>& reason,
                                        std::uint32_t scale) {
    DocumentInventoryMovementDraft draft;
    draft.inventory_item_id = inventory_item_id;
    const bool outbound = is_outbound(direction);
    draft.movement_type = outbound ? InventoryMovementType::issue : InventoryMovementType::receive;
    draft.quantity_delta = outbound ? -running.quantity : running.quantity;
    const bool priced_by_value = direction == DocumentInventoryDirection::purchase ||
                                 direction == DocumentInventoryDirection::vendor_refund;
    // Purchases and vendor refunds take their value from the document, so their unit cost is that
    // value divided by the quantity. Sales and returns start from a unit cost, which is kept as it
    // was used.
    draft.unit_cost = priced_by_value ? moving_average_unit_cost(running.value, running.quantity) : running.unit_cost;
    draft.amount_total = round_money(outbound ? -running.value : running.value, scale);
    draft.reason = reason;
    return draft;
}

// Figures stay in their stored text form, so each user converts them and can take the money places
// from the stored amount. The field order must match the column order of both queries below.
struct StoredMovement {
    std::string id;
    std::string inventory_item_id;
    std::string movement_type;
    std::string quantity_delta;
    std::string unit_cost;
    std::string amount_total;
    std::optional<std::string> reason;
};

// The movements of an entry; `posted_newest_first` selects the posted ones newest first
// (for undoing), otherwise every one oldest first (for copying). Insertion order breaks
// ties of one millisecond.
std::vector<StoredMovement> entry_movements(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                            bool posted_newest_first) {
    static constexpr std::string_view kPostedNewestFirst = R"SQL(
        SELECT id, inventory_item_id, movement_type, quantity_delta, unit_cost, amount_total, reason
        FROM inventory_adjustments WHERE book_id = ?1 AND journal_entry_id = ?2 AND status = 'posted'
        ORDER BY created_at DESC, rowid DESC)SQL";
    static constexpr std::string_view kAllOldestFirst = R"SQL(
        SELECT id, inventory_item_id, movement_type, quantity_delta, unit_cost, amount_total, reason
        FROM inventory_adjustments WHERE book_id = ?1 AND journal_entry_id = ?2
        ORDER BY created_at ASC, rowid ASC)SQL";
    std::vector<StoredMovement> rows;
    try {
        // The flag picks between two fixed texts, so each can be kept as a prepared statement. The
        // statement is reset after the last row so that it can be used again.
        db::Statement& select = conn.cached(posted_newest_first ? kPostedNewestFirst : kAllOldestFirst);
        select.bind_all(book_id, entry_id);
        while (select.step())
            rows.push_back({select.column_text(0), select.column_text(1), select.column_text(2), select.column_text(3),
                            select.column_text(4), select.column_text(5), select.column_optional_text(6)});
        select.reset();
    } catch (const db::DbError& error) {
        // Database failures leave here as an API error, so callers don't handle DbError from this
        // read.
        throw internal_db(error);
    }
    return rows;
}

// Makes one side of a cost posting. `side` becomes the key that holds the amount, "debit_source"
// or "credit_source". The amounts are already in the functional currency, hence the rate of "1".
json support_journal_line(std::int64_t line_no, const std::string& account_id, std::string_view currency,
                          const DocumentInventoryCostSupportLine& support, std::string_view side,
                          const std::string& amount) {
    return {{"line_no", line_no},
            {"account_id", account_id},
            {"source_currency", currency},
            {"exchange_rate", "1"},
            {"dimensions", support.dimensions},
            {"description", support.description ? json(*support.description) : json(nullptr)},
            {std::string(side), amount}};
}

}  // namespace document_inventory

// Finds the accounts for a line's cost posting, taking those on the line's item first and filling
// gaps from the catalogue. The line must have an item, which is read without a check. A missing
// inventory account is refused here, while a missing cost of goods sold account is returned as
// none for the caller to judge.
std::pair<std::string, std::optional<std::string>> inventory_support_accounts_for_item(db::Connection& conn,
                                                                                       std::string_view book_id,
                                                                                       const DocumentInputLine& line) {
    const DocumentCatalogItemRef& item = *line.item;
    std::optional<std::string> inventory_account = item.inventory_account_id;
    std::optional<std::string> cogs_account = item.cogs_account_id;
    // The catalogue is read only when something needed is absent. A missing cost of goods sold
    // account alone causes the read only for items of type "inventory".
    if (!inventory_account || (item.item_type == "inventory" && !cogs_account)) {
        const json catalogue = get_item(conn, book_id, item.item_id);
        // An account that came with the line is kept; the catalogue's value goes in only where
        // there is none.
        auto fill = [&](std::optional<std::string>& account, const char* key) {
            const auto stored = catalogue.find(key);
            if (!account && stored != catalogue.end() && stored->is_string()) account = stored->get<std::string>();
        };
        fill(inventory_account, "inventory_account_id");
        fill(cogs_account, "cogs_account_id");
    }
    if (!inventory_account)
        throw ApiError::conflict("ITEM_INVENTORY_ACCOUNT_MISSING",
                                 "inventory item " + item.item_code + " is missing an inventory account");
    return {*inventory_account, cogs_account};
}

// Works in two passes. The first checks each inventory line and adds it to the totals of its
// record; the second makes one movement per record and handles outflows that empty it. Nothing is
// written, so a refusal at any line leaves the stock untouched. The exchange rate is applied only
// to purchases and vendor refunds, since the other directions are priced from costs kept in stock.
DocumentInventoryPlan build_document_inventory_plan(db::Connection& conn, std::string_view book_id,
                                                    const std::vector<DocumentInputLine>& lines,
                                                    DocumentInventoryDirection direction, std::string_view path_prefix,
                                                    const std::optional<std::string>& reason,
                                                    const Decimal& exchange_rate, std::uint32_t scale) {
    namespace plan = document_inventory;
    DocumentInventoryPlan result;
    result.scale = scale;
    std::map<std::string, plan::RunningTotals> running_by_record;
    plan::StockCache stock(conn, book_id);

    for (size_t index = 0; index < lines.size(); ++index) {
        const DocumentInputLine& line = lines[index];
        // Other lines are skipped but still counted in the index, so error paths match the
        // positions in the request.
        if (!line.item || line.item->item_type != "inventory") continue;
        const DocumentCatalogItemRef& item = *line.item;
        const plan::LinePaths paths = plan::line_paths(path_prefix, index);
        if (!line.quantity)
            throw plan::line_error(paths.quantity, "INVENTORY_QUANTITY_REQUIRED",
                                   "quantity is required for inventory item document lines");
        const Decimal quantity = *line.quantity;
        if (!quantity.is_positive())
            throw plan::line_error(paths.quantity, "INVENTORY_QUANTITY_INVALID",
                                   "quantity must be greater than zero for inventory item document lines");
        if (!item.inventory_item_id)
            throw plan::line_error(paths.item, "ITEM_INVENTORY_LINK_REQUIRED",
                                   "inventory item document lines must reference a linked inventory item");
        const std::string& record_id = *item.inventory_item_id;
        // The first line of a record creates its totals at zero, and further lines for the same
        // record add to them.
        plan::RunningTotals& running = running_by_record[record_id];
        running.quantity = (running.quantity + quantity).round_dp(kUnitPlaces);
        // Overwritten by each line, so after the loop it names the last one.
        running.last_line = index;

        switch (direction) {
            case DocumentInventoryDirection::purchase:
                // Incoming purchases can't run out of stock, so the record isn't read in this
                // case.
                running.value = round_money(
                    running.value + plan::purchase_line_value(line, item, paths, false, exchange_rate, scale), scale);
                break;
            case DocumentInventoryDirection::vendor_refund: {
                const Decimal value = plan::purchase_line_value(line, item, paths, true, exchange_rate, scale);
                const InventoryItemState& state = stock.state(record_id);
                // The total is raised before the two checks, so they judge this line together with
                // the earlier ones for the record.
                running.value = round_money(running.value + value, scale);
                plan::ensure_quantity_available(state, running, paths);
                plan::ensure_value_available(state, running, paths,
                                             "vendor refund would reduce on_hand_value below zero for this inventory item");
                break;
            }
            case DocumentInventoryDirection::sale:
            case DocumentInventoryDirection::sales_return: {
                const bool sale = direction == DocumentInventoryDirection::sale;
                auto [inventory_account, cogs] = inventory_support_accounts_for_item(conn, book_id, line);
                std::string cogs_account = plan::cogs_account_or_conflict(cogs, item);
                const InventoryItemState& state = stock.state(record_id);
                Decimal unit_cost;
                if (sale) {
                    plan::ensure_quantity_available(state, running, paths);
                    // A record without a positive unit cost can't be sold from, as the sale would
                    // post no cost of goods sold.
                    if (!state.unit_cost.is_positive())
                        throw plan::line_error(paths.item, "INVENTORY_COST_REQUIRED",
                                               "inventory item must have carrying cost before it can be sold");
                    // Stock isn't updated while planning, so every sale line of a record gets the
                    // same stored unit cost, whatever its place in the document.
                    unit_cost = state.unit_cost;
                } else {
                    unit_cost = plan::sales_return_unit_cost(conn, book_id, state, item, paths);
                }
                // Each line's cost is rounded before it is added, so the movement equals the sum
                // of the posted cost lines. Two lines of 1 unit at 3.3333 give 3.33 + 3.33 = 6.66,
                // whereas rounding 2 units at once would give 6.67 and the journal and stock would
                // differ by 0.01.
                const Decimal cost = round_money(quantity * unit_cost, scale);
                running.value = round_money(running.value + cost, scale);
                if (sale)
                    plan::ensure_value_available(state, running, paths,
                                                 "inventory sale would reduce on_hand_value below zero for this "
                                                 "inventory item");
                running.unit_cost = unit_cost;
                // The cost uses the line's own dimensions and description, with a text made from
                // the item's name when there is no description. Both accounts are moved from here,
                // so they must not be read after this statement.
                result.cost_support_lines.push_back(
                    {std::move(inventory_account), std::move(cogs_account),
                     line.description ? *line.description
                                      : (sale ? "Cost of goods sold for " : "Inventory return for ") + item.item_name,
                     line.dimensions, cost,
                     sale ? InventoryCostSupportKind::sale : InventoryCostSupportKind::sales_return});
                break;
            }
        }
    }

    // The map is ordered by record id, so the movements come out in that order and not in the
    // order of the lines.
    for (const auto& [record_id, running] : running_by_record) {
        if (!running.quantity.is_positive()) continue;
        DocumentInventoryMovementDraft draft = plan::draft_of(direction, record_id, running, reason, scale);
        if (plan::is_outbound(direction)) {
            // An outflow of the last units takes the rest of the value with it, to cost of
            // goods in the document's entry, so no value stays on zero units.
            const InventoryItemState& state = stock.state(record_id);
            // Rounding and averages can leave value behind. A record with 3 units worth 10.00 at
            // 3.3333, sold in three lines of 1 unit, posts 3 × 3.33 = 9.99 and leaves 0.01. For a
            // vendor refund the rest is the gap between the value held and the value refunded.
            const Decimal residual = round_money(state.on_hand_value - running.value, scale);
            // Applies only when the outflow takes exactly what is on hand; with units remaining,
            // the leftover value still belongs to them.
            if (running.quantity == state.quantity_on_hand && residual.is_positive()) {
                const DocumentInputLine& line = lines[running.last_line];
                auto [inventory_account, cogs] = inventory_support_accounts_for_item(conn, book_id, line);
                // The final field ties this cost line to its record, which is how
                // shift_document_inventory_value finds it later. The ordinary cost lines above
                // leave it unset.
                result.cost_support_lines.push_back({std::move(inventory_account),
                                                     plan::cogs_account_or_conflict(cogs, *line.item),
                                                     "Cost of goods sold for " + line.item->item_name,
                                                     line.dimensions, residual, InventoryCostSupportKind::sale,
                                                     record_id});
                // The amount is negative here, so subtracting makes the outflow larger: -9.99 less
                // 0.01 is -10.00, the whole value of the record.
                draft.amount_total = round_money(draft.amount_total - residual, scale);
            }
        }
        result.movements.push_back(std::move(draft));
    }
    return result;
}

// Writes the drafts in order, each as new stock figures plus a movement row linked to the entry.
// The checks are repeated against the stock as it is now, because it may differ from what the plan
// saw. A refusal can come after earlier drafts were written, so the caller needs a transaction
// that it rolls back on failure.
void apply_document_inventory_movements(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                        std::string_view adjustment_date, std::string_view posting_date,
                                        const std::vector<DocumentInventoryMovementDraft>& drafts,
                                        std::uint32_t scale) {
    if (drafts.empty()) return;
    // All rows of one call share this time, which is why the reading queries also sort by rowid.
    const std::string now = inventory_now();
    for (const DocumentInventoryMovementDraft& draft : drafts) {
        // Read again for each draft, so a second draft for the same record builds on the first.
        const InventoryItemState state =
            inventory_item_state_snapshot(get_inventory_item(conn, book_id, draft.inventory_item_id));
        InventoryItemState after;
        after.quantity_on_hand = (state.quantity_on_hand + draft.quantity_delta).round_dp(kUnitPlaces);
        if (after.quantity_on_hand.is_negative())
            throw ApiError::validation("quantity", "INVENTORY_QUANTITY_UNAVAILABLE",
                                       "inventory movement would reduce quantity_on_hand below zero");
        // Only outflows are held to the stored value. Taking -10.00 from a record worth 10.00
        // passes and leaves zero.
        if (draft.quantity_delta.is_negative() && draft.amount_total.abs() > state.on_hand_value)
            throw ApiError::validation("quantity", "INVENTORY_VALUE_UNAVAILABLE",
                                       "inventory movement would reduce on_hand_value below zero");
        const Decimal value = round_money(state.on_hand_value + draft.amount_total, scale);
        // A sum below zero is stored as zero, so the record's value can't turn negative here.
        after.on_hand_value = value.is_negative() ? Decimal{} : value;
        // The average is taken from the new totals: 10 units worth 100.00 plus 5 units worth 80.00
        // make 15 units worth 180.00, or 12.00 each.
        after.unit_cost = moving_average_unit_cost(after.on_hand_value, after.quantity_on_hand);
        update_inventory_item_figures(conn, book_id, draft.inventory_item_id, after, scale, now);
        // The row keeps the draft's own unit cost and amount, not the new average, so a later
        // reversal can take out exactly what was added.
        insert_inventory_movement(conn, book_id,
                                  {draft.inventory_item_id, std::string(entry_id), std::string(adjustment_date),
                                   std::string(posting_date), draft.movement_type, draft.quantity_delta,
                                   draft.unit_cost, draft.amount_total, draft.reason},
                                  scale, now);
    }
}

// Takes an entry's posted movements back out of stock and links each to the reversing entry.
// Movements already reversed aren't selected, so a second call for the same entry finds no rows
// and returns without a change.
void reverse_document_inventory_movements(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                          std::string_view reversal_entry_id) {
    const std::vector<document_inventory::StoredMovement> rows =
        document_inventory::entry_movements(conn, book_id, entry_id, true);
    if (rows.empty()) return;
    // Every row is checked before any is changed, so a refusal leaves all stock as it was.
    for (const auto& row : rows) ensure_latest_posted_movement(conn, book_id, row.inventory_item_id, row.id);
    const std::string now = inventory_now();
    const std::optional<std::string> reversal(std::string{reversal_entry_id});
    for (const auto& row : rows) {
        const Decimal quantity_delta = decimal_from_text(row.quantity_delta, "quantity_delta");
        const Decimal amount_total = decimal_from_text(row.amount_total, "amount_total");
        // The money places come from each row's stored amount, so a movement is undone at the
        // precision it was written with.
        const std::uint32_t scale = stored_movement_scale(amount_total);
        // The stock is read inside the loop because an earlier row may have changed the same
        // record; a snapshot from before the loop would lose that change.
        const InventoryItemState state =
            inventory_item_state_snapshot(get_inventory_item(conn, book_id, row.inventory_item_id));
        update_inventory_item_figures(conn, book_id, row.inventory_item_id,
                                      stock_state_before_movement(state, quantity_delta, amount_total, scale), scale,
                                      now);
        mark_inventory_movement_reversed(conn, book_id, row.id, reversal, now);
    }
}

// Plans a copy of an entry's movements for a replacement entry, at their original quantities and
// costs. Rows are taken whatever their status, so the source entry's movements may already be
// reversed. Nothing is written: the caller posts the extra cost lines and applies the drafts. An
// entry without movements gives an empty plan.
DocumentInventoryPlan plan_reapplied_document_inventory_movements(db::Connection& conn, std::string_view book_id,
                                                                  std::string_view source_entry_id) {
    DocumentInventoryPlan plan;
    // Each record as the drafts before leave it: one entry may move a record more than once.
    std::map<std::string, InventoryItemState> states;
    for (const auto& row : document_inventory::entry_movements(conn, book_id, source_entry_id, false)) {
        const std::optional<InventoryMovementType> type = movement_type_from_text(row.movement_type);
        // The text comes from a stored row and not from the request, so an unknown type is
        // reported as an internal error.
        if (!type) throw ApiError::internal("unsupported linked inventory movement type");
        DocumentInventoryMovementDraft draft{row.inventory_item_id, *type,
                                             decimal_from_text(row.quantity_delta, "quantity_delta"),
                                             decimal_from_text(row.unit_cost, "unit_cost"),
                                             decimal_from_text(row.amount_total, "amount_total"), row.reason};
        // Set again by each row, so the plan ends with the places of the last one.
        plan.scale = stored_movement_scale(draft.amount_total);
        auto state = states.find(row.inventory_item_id);
        // Starts from the stock as it is now, which may differ from what it was when the source
        // entry was posted.
        if (state == states.end())
            state = states
                        .emplace(row.inventory_item_id, inventory_item_state_snapshot(
                                                            get_inventory_item(conn, book_id, row.inventory_item_id)))
                        .first;
        InventoryItemState& figures = state->second;
        // The running figures follow the same arithmetic as applying the drafts, without its
        // checks for stock below zero; those are made when the drafts are applied.
        figures.quantity_on_hand = (figures.quantity_on_hand + draft.quantity_delta).round_dp(kUnitPlaces);
        figures.on_hand_value = round_money(figures.on_hand_value + draft.amount_total, plan.scale);
        // Suppose the original took 4 units for 40.00 and the record now holds 4 units worth
        // 42.00. The copy leaves 0 units and 2.00, so 2.00 is posted to cost of goods sold, the
        // draft becomes -42.00 and the running value is set to zero.
        if (draft.quantity_delta.is_negative() && figures.quantity_on_hand.is_zero() &&
            figures.on_hand_value.is_positive()) {
            // The copy takes the last units now: the rest of the value goes with them.
            const std::optional<StockRecordItem> item = stock_record_item(conn, book_id, row.inventory_item_id);
            // The record id stands in for the code in the messages when the item isn't found.
            const std::string code = item ? item->code : row.inventory_item_id;
            if (!item || !item->inventory_account_id)
                throw ApiError::conflict("ITEM_INVENTORY_ACCOUNT_MISSING",
                                         "inventory item " + code + " is missing an inventory account");
            if (!item->cogs_account_id)
                throw ApiError::conflict("ITEM_COGS_ACCOUNT_MISSING",
                                         "inventory item " + code + " is missing a cost of goods sold account");
            plan.cost_support_lines.push_back({*item->inventory_account_id, *item->cogs_account_id,
                                               "Cost of goods sold for " + item->name, nlohmann::json(nullptr),
                                               figures.on_hand_value, InventoryCostSupportKind::sale});
            draft.amount_total = round_money(draft.amount_total - figures.on_hand_value, plan.scale);
            figures.on_hand_value = Decimal{};
        }
        plan.movements.push_back(std::move(draft));
    }
    return plan;
}

// Gives the stock record whose value is set by the amount the entry posts for this line, so that a
// change to that amount can be passed on to the stock. Sales and returns give none because their
// value comes from the unit cost. An inventory item without a linked record also gives none.
std::optional<std::string> document_line_entry_priced_stock(const DocumentInputLine& line,
                                                            DocumentInventoryDirection direction) {
    const bool priced_by_entry =
        direction == DocumentInventoryDirection::purchase || direction == DocumentInventoryDirection::vendor_refund;
    if (!priced_by_entry || !line.item || line.item->item_type != "inventory") return std::nullopt;
    return line.item->inventory_item_id;
}

// Moves a record's planned value by `delta`, so that the stock follows an adjusted amount in the
// entry. A positive delta means more value on the line, whether it is coming in or going out. A
// record that isn't in the plan leaves the plan as it is.
void shift_document_inventory_value(DocumentInventoryPlan& plan, std::string_view inventory_item_id,
                                    const Decimal& delta) {
    // Last units leaving already take all the record holds: the rest of its value, posted
    // beside the line, gives way instead.
    for (DocumentInventoryCostSupportLine& support : plan.cost_support_lines) {
        if (support.rest_of != inventory_item_id) continue;
        // With 2.00 left over and a delta of 0.01, the extra cost becomes 1.99. The movement stays
        // the same, because the line and the rest together still take the full value.
        const Decimal rest = round_money(support.amount - delta, plan.scale);
        // A delta larger than the rest can't be absorbed there, so the cost line is kept and the
        // movement is changed instead.
        if (rest.is_negative()) break;
        support.amount = rest;
        return;
    }
    // The first draft of the record takes the whole delta, and any later ones keep their amounts.
    for (DocumentInventoryMovementDraft& draft : plan.movements) {
        if (draft.inventory_item_id != inventory_item_id) continue;
        const bool outbound = draft.quantity_delta.is_negative();
        // The sign follows the direction: with a delta of 0.02 a receipt of 40.00 becomes 40.02
        // and an issue of -40.00 becomes -40.02.
        draft.amount_total = round_money(draft.amount_total + (outbound ? -delta : delta), plan.scale);
        const Decimal value = outbound ? -draft.amount_total : draft.amount_total;
        // Value and quantity are both turned positive first, so an outflow gets a positive unit
        // cost. The receipt of 40.02 for 4 units now costs 10.005 each.
        draft.unit_cost = moving_average_unit_cost(value, outbound ? -draft.quantity_delta : draft.quantity_delta);
        return;
    }
}

// Adds a debit and a credit to the journal for each cost line. next_line_no is the caller's
// counter and moves on by two for each pair, so lines added afterwards continue the numbering.
void append_document_inventory_cost_support_lines(std::vector<json>& lines, std::int64_t& next_line_no,
                                                  std::string_view functional_currency,
                                                  const std::vector<DocumentInventoryCostSupportLine>& support_lines,
                                                  std::uint32_t scale) {
    for (const DocumentInventoryCostSupportLine& support : support_lines) {
        // Amounts of zero, such as a rest fully used up by a shift, add no lines and use no
        // numbers.
        if (!support.amount.is_positive()) continue;
        // Both sides get the same text, so each pair balances to the last place.
        const std::string amount = money_text(support.amount, scale);
        const bool sale = support.kind == InventoryCostSupportKind::sale;
        // A sale debits cost of goods sold and credits inventory. A return swaps the accounts:
        // stock worth 10.00 coming back debits inventory and credits cost of goods sold with
        // 10.00.
        const std::string& debit = sale ? support.cogs_account_id : support.inventory_account_id;
        const std::string& credit = sale ? support.inventory_account_id : support.cogs_account_id;
        lines.push_back(document_inventory::support_journal_line(next_line_no++, debit, functional_currency, support,
                                                                 "debit_source", amount));
        lines.push_back(document_inventory::support_journal_line(next_line_no++, credit, functional_currency, support,
                                                                 "credit_source", amount));
    }
}

}  // namespace corvane
