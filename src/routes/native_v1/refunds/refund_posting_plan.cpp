#include "routes/native_v1/refunds/refund_posting_plan.h"

#include "routes/native_v1/tax_engine/document_tax_postings.h"

namespace corvane {

std::vector<nlohmann::json> refund_entry_lines(const PostedDocumentKind& kind, const DocumentEntryLayout& layout,
                                               const std::vector<DocumentInputLine>& lines,
                                               const DocumentStockPlan& stock) {
    std::vector<nlohmann::json> entry_lines;
    std::int64_t line_no = 1;
    if (layout.balance) {
        // The money line sits where the refund account's mirror would be.
        const DocumentBalance& balance = *layout.balance;
        entry_lines.push_back(journal_line_payload(
            line_no++, kind.control_on_debit ? layout.control_account_id : balance.account_id, layout.currency,
            layout.exchange_rate, true, balance.amount));
        entry_lines.push_back(journal_line_payload(
            line_no++, kind.control_on_debit ? balance.account_id : layout.control_account_id, layout.currency,
            layout.exchange_rate, false, balance.amount));
        return entry_lines;
    }
    if (kind.control_on_debit)
        entry_lines.push_back(journal_line_payload(line_no++, layout.control_account_id, layout.currency,
                                                   layout.exchange_rate, true, layout.gross));
    // A refund turns the sale or purchase round, tax included.
    DocumentTaxPostings postings;
    for (const DocumentInputLine& line : lines) {
        entry_lines.push_back(document_business_line_payload(line_no++, line, layout.currency, layout.exchange_rate,
                                                             !kind.control_on_debit));
        if (line.tax) accumulate_document_tax_postings(postings, *line.tax, line.dimensions, true);
    }
    append_document_tax_posting_lines(entry_lines, line_no, layout.currency, layout.exchange_rate,
                                      std::move(postings));
    append_document_stock_cost_lines(entry_lines, line_no, layout.functional_currency, stock);
    if (!kind.control_on_debit)
        entry_lines.push_back(journal_line_payload(line_no++, layout.control_account_id, layout.currency,
                                                   layout.exchange_rate, false, layout.gross));
    return entry_lines;
}

}  // namespace corvane
