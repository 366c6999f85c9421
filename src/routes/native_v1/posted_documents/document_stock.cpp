/*
 * Hands the document flows' stock calls to the inventory functions, with no checks or state of its
 * own. The plan ties the calls together: its cost lines go into the entry, its movements are
 * applied later under that entry's id, and its scale goes with both, so one plan must serve both
 * steps.
 */
#include "routes/native_v1/posted_documents/document_stock.h"

namespace corvane {

DocumentStockPlan plan_document_stock(db::Connection& conn, std::string_view book_id,
                                      const std::vector<DocumentInputLine>& lines, DocumentStockDirection direction,
                                      std::string_view path_prefix, std::string_view reason,
                                      const Decimal& exchange_rate, std::uint32_t scale) {
    return build_document_inventory_plan(conn, book_id, lines, direction, path_prefix, std::string(reason),
                                         exchange_rate, scale);
}

void append_document_stock_cost_lines(std::vector<nlohmann::json>& lines, std::int64_t& next_line_no,
                                      std::string_view functional_currency, const DocumentStockPlan& plan) {
    // Reads only the cost lines and the scale; the plan's movements wait for apply_document_stock,
    // which needs the entry's id.
    append_document_inventory_cost_support_lines(lines, next_line_no, functional_currency, plan.cost_support_lines,
                                                 plan.scale);
}

void apply_document_stock(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                          std::string_view adjustment_date, std::string_view posting_date,
                          const DocumentStockPlan& plan) {
    apply_document_inventory_movements(conn, book_id, entry_id, adjustment_date, posting_date, plan.movements,
                                       plan.scale);
}

void reverse_document_stock(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                            std::string_view reversal_entry_id) {
    // Takes no plan, only the two entry ids. Both are string views, so swapping them would still
    // compile: the entry being undone comes first.
    reverse_document_inventory_movements(conn, book_id, entry_id, reversal_entry_id);
}

DocumentStockPlan plan_reapplied_document_stock(db::Connection& conn, std::string_view book_id,
                                                std::string_view source_entry_id) {
    // No lines, rate or direction are passed: the source entry is found in the book by its id
    // alone.
    return plan_reapplied_document_inventory_movements(conn, book_id, source_entry_id);
}

}  // namespace corvane
