#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "decimal/money.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/posted_documents/document_stock.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// The journal entry of a posted document, built the same way at creation and at
// replacement: the control line for the gross, one business line per document line with
// its tax fields, the cost-of-goods pairs of the stock plan, then one tax line per tax
// account, side and dimensions. Source amounts are given and the entry poster derives the
// functional ones, except on the one line that takes what their rounding leaves over
// (balanced_document_entry_lines).

namespace corvane {

// The tax-exclusive total and the gross (tax-inclusive) total of resolved lines, at their
// places.
struct DocumentLineTotals {
    Decimal amount_total;
    Decimal gross;
    std::string functional_currency;  // of the cost-of-goods pairs
};
DocumentLineTotals document_line_totals(const std::vector<DocumentInputLine>& lines);

// The line's gross: its tax breakdown's gross when it carries tax, else its amount.
Decimal document_line_gross(const DocumentInputLine& line);

// A journal line payload: line_no, account_id, source_currency, exchange_rate (shortest
// text) and one side amount, written as given (at the document's places).
nlohmann::json journal_line_payload(std::int64_t line_no, std::string_view account_id, std::string_view currency,
                                    const Decimal& exchange_rate, bool debit, const Decimal& amount);
// The same with the side amount at `places` (the book's scale, or a foreign currency's).
nlohmann::json journal_line_payload(std::int64_t line_no, std::string_view account_id, std::string_view currency,
                                    const Decimal& exchange_rate, bool debit, const Decimal& amount,
                                    std::uint32_t places);

// The business line of a document line: the line's account, amount (with purchase tax that
// cannot be claimed back), dimensions, its
// description when it has one and its tax fields when it carries tax.
// A business line of a document's entry; its dimensions and tax stay in `line`.
EntryLineFields document_business_line_fields(std::int64_t line_no, const DocumentInputLine& line,
                                              std::string_view currency, std::string rate_text, bool debit);

// The payloads of entry lines, for a caller that posts through a JSON payload.
std::vector<nlohmann::json> entry_line_payloads(std::vector<EntryLineInput> lines);

// What a document in balance mode draws: its amount, from its balance account.
struct DocumentBalance {
    std::string account_id;
    Decimal amount;  // at the document's places
};

struct DocumentEntryLayout {
    std::string control_account_id;
    std::string currency;
    Decimal exchange_rate;
    Decimal gross;
    std::string functional_currency;  // of the cost-of-goods pairs
    std::optional<DocumentBalance> balance{};  // set in balance mode, with no lines
    std::uint32_t functional_scale = 0;        // the policy's: what the journal rounds to
    // Of the document's money; unset, as many as any currency has.
    std::uint32_t places = kLargestMinorUnits;
};

// The lines of a document's entry and the one that takes what their conversion leaves over:
// the largest business line (revenue, expense, item or clearing line of a document line),
// the first of equals, one that moves no stock before one that does.
struct DocumentEntryLines {
    std::vector<EntryLineInput> lines;
    std::optional<std::size_t> remainder_line;
    // The stock record the remainder line moves at what it carries, if it does.
    std::optional<std::string> remainder_stock;

    void add(nlohmann::json line) { lines.emplace_back(std::move(line)); }
    void add(std::vector<nlohmann::json> payloads);
    // `stock`: the record the line moves at what it carries (document_line_entry_priced_stock).
    void add_business_line(EntryLineInput line, const Decimal& amount, std::optional<std::string> stock = {});
    void add_business_line(EntryLineFields fields, std::optional<std::string> stock = {});  // of its amount
    // The stock plan's cost-of-goods pairs, numbered on from `line_no`, in the functional
    // currency; laid out again from the plan when the remainder's stock takes the cents.
    void add_cost_lines(std::int64_t& line_no, std::string_view functional_currency, const DocumentStockPlan& stock);

    // Where the cost pairs sit: first index, count, first line number, currency.
    struct CostLines {
        std::size_t first = 0;
        std::size_t count = 0;
        std::int64_t first_line_no = 0;
        std::string functional_currency;
    };
    std::optional<CostLines> cost_lines;

private:
    Decimal remainder_amount_;
};

// The lines, balanced in the functional currency by one rule. Each line converts on its own
// at the rate, rounded once: the money line (receivable, payable, cash, deposit) as the
// subledgers, payments and FX runs read it, each tax line as the tax reports read it, cost
// lines already in the functional currency. The cents that rounding leaves over go to the
// remainder line, and to the movement of its stock record when it moves one; without a
// remainder line the lines are as converted (a balance drawn is two lines of one amount
// and rate). `places` are those of the document's money.
std::vector<EntryLineInput> balanced_document_entry_lines(DocumentEntryLines lines, std::uint32_t scale,
                                                          std::uint32_t places, DocumentStockPlan& stock);

// The lines of the document's entry, numbered from 1; covered lines post their amount to
// the cover's clearing account. A kind with modes lays out its own.
std::vector<EntryLineInput> build_document_entry_lines(const PostedDocumentKind& kind, const DocumentEntryLayout& layout,
                                                       const std::vector<DocumentInputLine>& lines,
                                                       DocumentStockPlan& plan,
                                                       const DocumentLineCover& cover = {});

// What a document posts: its entry lines, the stock its uncovered lines move, and the
// documents its covered lines clear.
struct DocumentPostingPlan {
    std::vector<EntryLineInput> lines;  // their fields point into the document's lines
    DocumentStockPlan stock;
    std::vector<std::string> linked_ids;
};
DocumentPostingPlan plan_document_posting(db::Connection& conn, const PostedDocumentKind& kind,
                                          std::string_view book_id, const DocumentEntryLayout& layout,
                                          const std::vector<DocumentInputLine>& lines, std::string_view number,
                                          DocumentLineCover cover);

// The entry description: the request's, else the first line description, else
// "{Title} {number}".
std::string document_entry_description(const PostedDocumentKind& kind, const std::optional<std::string>& requested,
                                       const std::vector<DocumentInputLine>& lines, std::string_view number);
std::string document_entry_description(std::string_view title, const std::optional<std::string>& requested,
                                       const std::vector<DocumentInputLine>& lines, std::string_view number);

// The entry payload of a document: source type and "{source_type}:{number}" reference,
// the number as its one external document id.
nlohmann::json document_entry_payload(const PostedDocumentKind& kind, std::string_view transaction_date,
                                      std::string_view posting_date, std::string_view number,
                                      std::string_view description, nlohmann::json attachment_ids,
                                      std::vector<nlohmann::json> lines);
// The same for a record that is no posted-document kind, with its own source reference.
nlohmann::json document_entry_payload(std::string_view source_type, std::string_view source_ref,
                                      std::string_view transaction_date, std::string_view posting_date,
                                      std::string_view number, std::string_view description,
                                      nlohmann::json attachment_ids, std::vector<nlohmann::json> lines);

}  // namespace corvane
