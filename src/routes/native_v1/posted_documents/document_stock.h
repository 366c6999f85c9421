#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/document_lines/document_input_lines.h"

// The stock side of a posted document, as the shared document flows see it: plan the
// movements of the document's inventory lines before the entry is built, add the
// cost-of-goods pairs to the entry, apply the movements once the entry is posted, undo
// them when the entry is reversed, copy them onto a reopened document's new entry.
//
// This is the one place the document flows meet the perpetual inventory. Until the
// inventory side of documents is in the build, a line naming an inventory item is
// refused at its path before anything is written, and documents therefore never carry
// movements to undo or copy.

namespace corvane {

enum class DocumentStockDirection { sale, sales_return, purchase, vendor_refund };

// What the document's entry and its movements need from the plan.
struct DocumentStockPlan {
    // The cost-of-goods journal line payloads, numbered from 0; the caller renumbers.
    std::vector<nlohmann::json> cost_lines;
    bool has_movements = false;
};

DocumentStockPlan plan_document_stock(db::Connection& conn, std::string_view book_id,
                                      const std::vector<DocumentInputLine>& lines, DocumentStockDirection direction,
                                      std::string_view path_prefix, std::string_view reason);

// Appends the plan's cost-of-goods pairs numbered on from next_line_no.
void append_document_stock_cost_lines(std::vector<nlohmann::json>& lines, std::int64_t& next_line_no,
                                      std::string_view currency, const Decimal& exchange_rate,
                                      const DocumentStockPlan& plan);

void apply_document_stock(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                          std::string_view adjustment_date, std::string_view posting_date,
                          const DocumentStockPlan& plan);

// Undoes the posted movements of entry_id, recording the reversal entry on each.
void reverse_document_stock(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                            std::string_view reversal_entry_id);

// Copies the movements of source_entry_id onto target_entry_id.
void reapply_document_stock(db::Connection& conn, std::string_view book_id, std::string_view source_entry_id,
                            std::string_view target_entry_id, std::string_view date);

}  // namespace corvane
