#include "routes/native_v1/posted_documents/document_stock.h"

#include "error/api_error.h"

namespace corvane {

DocumentStockPlan plan_document_stock(db::Connection&, std::string_view, const std::vector<DocumentInputLine>& lines,
                                      DocumentStockDirection, std::string_view path_prefix, std::string_view) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const DocumentInputLine& line = lines[i];
        if (line.item && line.item->item_type == "inventory")
            throw ApiError::not_implemented("inventory lines on documents are not available yet: " +
                                            std::string(path_prefix) + "[" + std::to_string(i) + "].item_id");
    }
    return DocumentStockPlan{};
}

void append_document_stock_cost_lines(std::vector<nlohmann::json>& lines, std::int64_t& next_line_no,
                                      std::string_view, const Decimal&, const DocumentStockPlan& plan) {
    for (nlohmann::json line : plan.cost_lines) {
        line["line_no"] = next_line_no++;
        lines.push_back(std::move(line));
    }
}

void apply_document_stock(db::Connection&, std::string_view, std::string_view, std::string_view, std::string_view,
                          const DocumentStockPlan&) {}

void reverse_document_stock(db::Connection&, std::string_view, std::string_view, std::string_view) {}

void reapply_document_stock(db::Connection&, std::string_view, std::string_view, std::string_view,
                            std::string_view) {}

}  // namespace corvane
