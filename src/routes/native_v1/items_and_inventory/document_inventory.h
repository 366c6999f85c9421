#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/items_and_inventory/inventory_movements.h"

// The stock side of every commercial document. A document that can carry inventory lines
// does, inside its write transaction and in this order:
//   1. resolve its lines;
//   2. plan = build_document_inventory_plan(...)          (reads only; refuses bad lines)
//   3. build its entry lines, appending the plan's cost-of-goods pairs with
//      append_document_inventory_cost_support_lines where its layout puts them;
//   4. post the entry;
//   5. apply_document_inventory_movements(conn, book, new entry id, document date,
//      posting date, plan.movements).
// Voids and replacements call reverse_document_inventory_movements after posting the
// reversal entry (and a replacement only then plans anew); reopens plan with
// plan_reapplied_document_inventory_movements from the earlier entry before they post its
// copy, then apply that plan to the copy. Everything runs
// on the caller's connection and leaves commit or rollback to the caller.

namespace corvane {

// The kind of stock effect: purchase and sales_return bring stock in, vendor_refund and
// sale take it out. Sales and returns carry cost-of-goods pairs; the others do not.
enum class DocumentInventoryDirection { purchase, vendor_refund, sale, sales_return };

// One stock movement a document causes, one per stock record.
struct DocumentInventoryMovementDraft {
    std::string inventory_item_id;
    InventoryMovementType movement_type = InventoryMovementType::receive;
    Decimal quantity_delta;  // signed, 4 places
    Decimal unit_cost;       // 4 places
    Decimal amount_total;    // signed like quantity_delta, the plan's scale, functional currency
    std::optional<std::string> reason;
};

enum class InventoryCostSupportKind { sale, sales_return };

// The cost of goods of one sales-side inventory line, in the functional currency.
struct DocumentInventoryCostSupportLine {
    std::string inventory_account_id;
    std::string cogs_account_id;
    std::optional<std::string> description;
    nlohmann::json dimensions;
    Decimal amount;  // the plan's scale, never negative
    InventoryCostSupportKind kind = InventoryCostSupportKind::sale;
    // The stock record whose last units left, when this is the rest of its value.
    std::optional<std::string> rest_of{};
};

struct DocumentInventoryPlan {
    std::vector<DocumentInventoryMovementDraft> movements;             // one per stock record
    std::vector<DocumentInventoryCostSupportLine> cost_support_lines;  // one per sales-side line
    std::uint32_t scale = 0;  // the book's on the document's date: every value above is at it
};

// Plans the document's inventory effect from its resolved lines. Only lines naming an
// item of type "inventory" count; each needs a quantity above zero and a stock record.
//  - purchase / vendor_refund: the line must post to the item's inventory account and
//    have a positive subtotal; the stock moves at what the entry puts on the inventory
//    account, (subtotal + unclaimable tax) x exchange_rate rounded to `scale`. A vendor refund may
//    not take more quantity, nor more value, than on hand.
//  - sale: needs a cost-of-goods account, the quantity on hand and a carrying cost; moves
//    at the carrying cost, never above the value on hand.
//  - an outflow (vendor refund, sale) of a record's last units takes the rest of its value
//    too: its draft carries it and a cost-of-goods pair of the item posts it.
//  - sales_return: costs at the carrying cost, else the line's item purchase cost, else
//    the catalogue item's purchase cost.
// Errors name "{path_prefix}[i].quantity", ".item_id" or ".account_id" (400), or are 409
// "ITEM_COGS_ACCOUNT_MISSING" / "ITEM_INVENTORY_ACCOUNT_MISSING". `reason` goes on every
// draft (for example "Invoice INV-0001 inventory issue").
DocumentInventoryPlan build_document_inventory_plan(db::Connection& conn, std::string_view book_id,
                                                    const std::vector<DocumentInputLine>& lines,
                                                    DocumentInventoryDirection direction,
                                                    std::string_view path_prefix,
                                                    const std::optional<std::string>& reason,
                                                    const Decimal& exchange_rate, std::uint32_t scale);

// The stock record a document line moves at what its entry line carries (an inventory line
// of a purchase or a vendor refund, whose value is the line's functional amount), or none.
std::optional<std::string> document_line_entry_priced_stock(const DocumentInputLine& line,
                                                            DocumentInventoryDirection direction);

// The entry line of such a line carries `delta` more functional amount than its own
// conversion (it took a document's rounding): the record's movement follows it.
void shift_document_inventory_value(DocumentInventoryPlan& plan, std::string_view inventory_item_id,
                                    const Decimal& delta);

// The inventory account and (optional) cost-of-goods account of an inventory line: its
// snapshot's, completed from the catalogue item when one is missing. No inventory
// account: 409 "ITEM_INVENTORY_ACCOUNT_MISSING".
std::pair<std::string, std::optional<std::string>> inventory_support_accounts_for_item(
    db::Connection& conn, std::string_view book_id, const DocumentInputLine& line);

// Applies the drafts in order against the current stock records and writes one posted
// movement row each under `entry_id`. A quantity below zero is 400
// "INVENTORY_QUANTITY_UNAVAILABLE", an outflow above the record's value 400
// "INVENTORY_VALUE_UNAVAILABLE" (both at "quantity"). Values are written at `scale`, the plan's.
void apply_document_inventory_movements(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                        std::string_view adjustment_date, std::string_view posting_date,
                                        const std::vector<DocumentInventoryMovementDraft>& drafts,
                                        std::uint32_t scale);

// Undoes the posted movements of `entry_id`, newest first, marking them reversed by
// `reversal_entry_id`. Every movement must still be the latest posted one of its stock
// record, checked for all before any is changed (409 "INVENTORY_REVERSE_NOT_ALLOWED").
// No movements: nothing happens.
void reverse_document_inventory_movements(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                          std::string_view reversal_entry_id);

// The copy of every movement of `source_entry_id` (whatever its status, oldest first),
// to be applied to the entry that copies it (availability is checked by apply; the stored
// unit cost and amount are kept). An outflow that now takes a record's last units takes
// the rest of its value too, with a cost-of-goods pair the copying entry must carry. The
// plan keeps the scale the movements were stored at. Reads only.
DocumentInventoryPlan plan_reapplied_document_inventory_movements(db::Connection& conn, std::string_view book_id,
                                                                  std::string_view source_entry_id);

// Appends two journal line payloads per support line above 0.00, numbered on from
// `next_line_no`: a sale debits cost of goods and credits inventory, a return the other
// way round. The pairs post in the functional currency at rate "1" whatever the
// document's currency, because their amounts are functional cost, written at `scale`.
void append_document_inventory_cost_support_lines(std::vector<nlohmann::json>& lines, std::int64_t& next_line_no,
                                                  std::string_view functional_currency,
                                                  const std::vector<DocumentInventoryCostSupportLine>& support_lines,
                                                  std::uint32_t scale);

}  // namespace corvane
