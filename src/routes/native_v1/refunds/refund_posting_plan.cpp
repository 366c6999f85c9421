#include "routes/native_v1/refunds/refund_posting_plan.h"

#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/tax_engine/document_tax_postings.h"

namespace corvane {

RefundPostingPlan build_refund_posting_plan(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                                            const RefundPostingInput& input) {
    const RefundEntryHeader& header = input.header;
    RefundPostingPlan plan;
    std::vector<nlohmann::json> lines;
    std::int64_t line_no = 1;
    if (input.mode == RefundMode::balance) {
        plan.amount_total = input.refund_amount;
        // The money line sits where the refund account's mirror would be.
        lines.push_back(journal_line_payload(
            line_no++, side.document->control_on_debit ? header.funding_account_id : input.refund_account_id,
            header.currency, header.exchange_rate, true, input.refund_amount));
        lines.push_back(journal_line_payload(
            line_no++, side.document->control_on_debit ? input.refund_account_id : header.funding_account_id,
            header.currency, header.exchange_rate, false, input.refund_amount));
    } else {
        const DocumentLineTotals totals = document_line_totals(input.lines);
        plan.amount_total = totals.amount_total;
        plan.stock = plan_document_stock(conn, book_id, input.lines, side.document->stock_out, "lines",
                                         fill_number(side.document->stock_reason, header.number), header.exchange_rate);
        if (side.document->control_on_debit)
            lines.push_back(journal_line_payload(line_no++, header.funding_account_id, header.currency,
                                                 header.exchange_rate, true, totals.gross));
        // A refund turns the sale or purchase round, tax included.
        DocumentTaxPostings postings;
        for (const DocumentInputLine& line : input.lines) {
            lines.push_back(document_business_line_payload(line_no++, line, header.currency, header.exchange_rate,
                                                           !side.document->control_on_debit));
            if (line.tax) accumulate_document_tax_postings(postings, *line.tax, line.dimensions, true);
        }
        append_document_tax_posting_lines(lines, line_no, header.currency, header.exchange_rate, std::move(postings));
        append_document_stock_cost_lines(lines, line_no, header.functional_currency, plan.stock);
        if (!side.document->control_on_debit)
            lines.push_back(journal_line_payload(line_no++, header.funding_account_id, header.currency,
                                                 header.exchange_rate, false, totals.gross));
    }
    plan.description = document_entry_description(*side.document, input.description, input.lines, header.number);
    plan.entry_payload = document_entry_payload(*side.document, header.refund_date, header.posting_date, header.number,
                                                plan.description, input.attachment_ids, std::move(lines));
    return plan;
}

}  // namespace corvane
