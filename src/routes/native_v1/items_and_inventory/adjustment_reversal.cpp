/*
 * Undoes one posted manual stock movement together with the journal entry it posted, if it has
 * one. The movement and its stock record are read first and the restored figures are computed from
 * those snapshots, so the entry reversal in between cannot change what is written back. The
 * refusals on status, source, later movements, date and period come before the approval is used
 * and the entry reversed. Stock figures and the reversed mark follow, and both rows are read again
 * so that the audit rows and the answer show what was stored.
 */
#include "routes/native_v1/items_and_inventory/adjustment_reversal.h"

#include <optional>
#include <string>

#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/fiscal_periods/posting_period_lock.h"
#include "routes/native_v1/items_and_inventory/inventory_movements.h"
#include "routes/native_v1/items_and_inventory/item_records.h"
#include "routes/native_v1/journal/entry_reversal.h"
#include "routes/native_v1/journal/entry_reversal_effects.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace adjustment_reversal {

// Shared by the two refusals that depend on the movement itself: its status and the source of its
// entry.
constexpr std::string_view kNotAllowed = "INVENTORY_REVERSE_NOT_ALLOWED";

// A figure that is absent or not a string counts as zero, so such a movement takes nothing of that
// figure back out of the stock record. The key also serves as the field name for the decimal
// reader.
Decimal stored_figure(const json& movement, std::string_view key) {
    const auto it = movement.find(std::string(key));
    if (it == movement.end() || !it->is_string()) return Decimal{};
    return decimal_from_text(it->get_ref<const std::string&>(), key);
}

// The movement's own entry, when it posted one: trimmed, none when blank.
std::optional<std::string> movement_entry_id(const json& movement) {
    const std::string text = std::string(trim_white_space(string_member_or(movement, "journal_entry_id")));
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace adjustment_reversal

json reverse_inventory_adjustment(db::Connection& conn, std::string_view book_id, std::string_view movement_id,
                                  const HeaderList& headers, const json& payload) {
    namespace rev = adjustment_reversal;
    const json before = get_inventory_adjustment(conn, book_id, movement_id);
    if (string_member_or(before, "status") != "posted")
        throw ApiError::conflict(std::string(rev::kNotAllowed), "only posted inventory movements can be reversed");
    // An empty value here means there is no entry to check, approve or reverse, and only the stock
    // side is undone.
    const std::optional<std::string> entry_id = rev::movement_entry_id(before);
    if (entry_id) {
        // A refusal needs a descriptor that names another source; an entry for which none is found
        // goes on as a manual one.
        const auto source = load_entry_source_descriptor(conn, book_id, *entry_id);
        if (source && source->source_type != "inventory_adjustment")
            throw ApiError::conflict(std::string(rev::kNotAllowed),
                                     "document inventory movements must be corrected from the document workflow");
    }
    const auto stock_id = before.find("inventory_item_id");
    if (stock_id == before.end() || !stock_id->is_string()) throw ApiError::internal("inventory item id missing");
    const std::string inventory_item_id = stock_id->get<std::string>();
    // Later movements were averaged on top of this one, so taking it out from underneath them
    // would give a wrong unit cost. The newest must be undone first.
    ensure_latest_posted_movement(conn, book_id, inventory_item_id, movement_id);

    const json stock_before = get_inventory_item(conn, book_id, inventory_item_id);
    const Decimal amount_total = rev::stored_figure(before, "amount_total");
    const std::uint32_t scale = stored_movement_scale(amount_total);
    // For example, a record holding 10 units worth 100.00 after a movement of +4 and 40.00 goes
    // back to 6 units worth 60.00.
    const InventoryItemState restored = stock_state_before_movement(
        inventory_item_state_snapshot(stock_before), rev::stored_figure(before, "quantity_delta"), amount_total, scale);

    const std::string reversal_date = optional_action_date(payload, "reversal_date");
    const std::string posting_date = string_member_or(before, "posting_date");
    // The dates are compared as text, which gives calendar order only while both are written year
    // first with fixed widths. The same day is accepted.
    if (reversal_date < posting_date)
        throw ApiError::bad_request("REVERSAL_DATE_INVALID",
                                    "reversal_date cannot be earlier than original posting date " + posting_date);
    // The period that has to be open is the one of the reversal date, since the new entry is
    // posted there and not in the original's period.
    ensure_posting_period_open(conn, book_id, reversal_date, false);
    const std::optional<std::string> approval_id = optional_present_string(payload, "approval_id");

    std::optional<std::string> reversal_entry_id;
    if (entry_id) {
        // The approval is tied to the entry and to the payload without its approval_id, so the id
        // is not part of the content being approved.
        consume_or_auto_approval(conn, headers, book_id, approval_id, "entry.reverse", *entry_id,
                                 payload_without_keys(payload, {"approval_id"}));
        const std::string reason =
            action_reason(payload, "Reverse inventory movement " + std::string(movement_id) + " for " +
                                       string_member_or(before, "inventory_sku", "item"));
        const json reversal =
            reverse_entry(conn, book_id, *entry_id, {{"reversal_date", reversal_date}, {"reason", reason}}, headers);
        // The id links the movement to its reversal in the mark below, so an answer without one
        // stops here, before the stock is touched.
        const auto id = reversal.find("id");
        if (id == reversal.end() || !id->is_string()) throw ApiError::internal("inventory reversal entry id missing");
        reversal_entry_id = id->get<std::string>();
    }

    const std::string now = inventory_now();
    update_inventory_item_figures(conn, book_id, inventory_item_id, restored, scale, now);
    mark_inventory_movement_reversed(conn, book_id, movement_id, reversal_entry_id, now);
    json stock_after = get_inventory_item(conn, book_id, inventory_item_id);
    json after = get_inventory_adjustment(conn, book_id, movement_id);
    write_audit(conn, std::string(book_id), "inventory_adjustment", movement_id, "reverse", headers, before, after);
    write_audit(conn, std::string(book_id), "inventory_item", inventory_item_id, "reverse_movement", headers,
                stock_before, stock_after);
    return {{"adjustment", std::move(after)}, {"item", std::move(stock_after)}};
}

}  // namespace corvane
