#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/items_and_inventory/document_inventory.h"

// The stock side of a posted document, as the shared document flows see it: plan the
// movements of the document's inventory lines before the entry is built, add the
// cost-of-goods pairs to the entry, apply the movements once the entry is posted, undo
// them when the entry is reversed, copy them onto a reopened document's new entry. The
// work is the inventory subsystem's (items_and_inventory/document_inventory); this is
// where a document kind's flow meets it.

namespace corvane {

using DocumentStockDirection = DocumentInventoryDirection;
using DocumentStockPlan = DocumentInventoryPlan;

// The plan of the document's lines; the exchange rate turns purchase subtotals into the
// functional cost the stock moves at, kept at `scale`, the book's on the document's date.
DocumentStockPlan plan_document_stock(db::Connection& conn, std::string_view book_id,
                                      const std::vector<DocumentInputLine>& lines, DocumentStockDirection direction,
                                      std::string_view path_prefix, std::string_view reason,
                                      const Decimal& exchange_rate, std::uint32_t scale);

// Appends the plan's cost-of-goods pairs numbered on from next_line_no, in the
// functional currency (they carry functional cost).
void append_document_stock_cost_lines(std::vector<nlohmann::json>& lines, std::int64_t& next_line_no,
                                      std::string_view functional_currency, const DocumentStockPlan& plan);

void apply_document_stock(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                          std::string_view adjustment_date, std::string_view posting_date,
                          const DocumentStockPlan& plan);

// Undoes the posted movements of entry_id, recording the reversal entry on each.
void reverse_document_stock(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                            std::string_view reversal_entry_id);

// The copy of source_entry_id's movements for the entry that copies it, with the cost
// pairs that entry must carry; applied with apply_document_stock.
DocumentStockPlan plan_reapplied_document_stock(db::Connection& conn, std::string_view book_id,
                                                std::string_view source_entry_id);

}  // namespace corvane
