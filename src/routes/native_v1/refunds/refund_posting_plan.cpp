/*
 * Turns a refund whose accounts, rate and amounts are already settled into the lines of one
 * journal entry. A balance refund returns early with two lines; a document refund adds funding,
 * business, tax and cost lines in turn. One running line_no passes through these steps, so the
 * order of the calls is the order of the lines in the entry.
 */
#include "routes/native_v1/refunds/refund_posting_plan.h"

#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/tax_engine/document_tax_postings.h"

namespace corvane {

DocumentEntryLines refund_entry_lines(const PostedDocumentKind& kind, const DocumentEntryLayout& layout,
                                      const std::vector<DocumentInputLine>& lines, const DocumentStockPlan& stock) {
    DocumentEntryLines entry;
    std::int64_t line_no = 1;
    if (layout.balance) {
        // The money line sits where the refund account's mirror would be.
        const DocumentBalance& balance = *layout.balance;
        entry.add(journal_line_payload(line_no++,
                                       kind.control_on_debit ? layout.control_account_id : balance.account_id,
                                       layout.currency, layout.exchange_rate, true, balance.amount));
        entry.add(journal_line_payload(line_no++,
                                       kind.control_on_debit ? balance.account_id : layout.control_account_id,
                                       layout.currency, layout.exchange_rate, false, balance.amount));
        return entry;
    }
    // For a vendor, funding takes number 1 and the business lines start at 2; for a customer they
    // start at 1.
    if (kind.control_on_debit)
        entry.add(journal_line_payload(line_no++, layout.control_account_id, layout.currency, layout.exchange_rate,
                                       true, layout.gross));
    // A refund turns the sale or purchase round, tax included.
    DocumentTaxPostings postings;
    const std::string rate_text = decimal_to_text(layout.exchange_rate);
    for (const DocumentInputLine& line : lines) {
        // Business lines go on the side opposite to funding, which keeps the entry in balance.
        entry.add_business_line(
            document_business_line_fields(line_no++, line, layout.currency, rate_text, !kind.control_on_debit),
            document_line_entry_priced_stock(line, kind.stock_out));
        if (line.tax) accumulate_document_tax_postings(postings, *line.tax, line.dimensions, true);
    }
    std::vector<nlohmann::json> tax;
    // Tax is gathered over all lines first, so it is posted after the last business line.
    append_document_tax_posting_lines(tax, line_no, layout.currency, layout.exchange_rate, std::move(postings));
    entry.add(std::move(tax));
    entry.add_cost_lines(line_no, layout.functional_currency, stock);
    if (!kind.control_on_debit)
        entry.add(journal_line_payload(line_no++, layout.control_account_id, layout.currency, layout.exchange_rate,
                                       false, layout.gross));
    return entry;
}

}  // namespace corvane
