/*
 * Turns document lines into the lines of a balanced journal entry, together with the stock plan
 * that belongs to it. Business, tax, cost and control lines are collected in order, while the
 * collection remembers which business line should take a rounding difference and where the cost
 * lines stand. Balancing then puts the functional-currency difference on that line and, if the
 * line moves stock, carries it into the plan and rebuilds the cost lines. The plan is thus both
 * input and output: it must exist before the lines are built and be applied only after they are
 * balanced.
 */
#include "routes/native_v1/posted_documents/document_entry_layout.h"

#include <algorithm>

#include "decimal/money.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/document_tax_postings.h"

namespace corvane {

// A taxed line counts with its tax included, an untaxed one at its plain amount. Credit notes add
// up the same figure, so what a note credits and what a document posted stay comparable.
Decimal document_line_gross(const DocumentInputLine& line) {
    return line.tax ? line.tax->gross_amount : line.amount_total;
}

DocumentLineTotals document_line_totals(const std::vector<DocumentInputLine>& lines) {
    DocumentLineTotals totals;
    for (const DocumentInputLine& line : lines) {
        totals.amount_total += line.amount_total;
        totals.gross += document_line_gross(line);
    }
    // Each line is at the document's places, so are the sums.
    return totals;
}

namespace {

// The rate is written as decimal text, so it reaches the journal without passing through a binary
// floating-point number.
nlohmann::json journal_line_head(std::int64_t line_no, std::string_view account_id, std::string_view currency,
                                 const Decimal& exchange_rate) {
    nlohmann::json line = nlohmann::json::object();
    line["line_no"] = line_no;
    line["account_id"] = account_id;
    line["source_currency"] = currency;
    line["exchange_rate"] = decimal_to_text(exchange_rate);
    return line;
}

}  // namespace

// Sets one side and leaves the other key out. Code that reads such a line back tells a debit from
// a credit by whether "debit_source" is present, so a zero must not be written on the other side.
nlohmann::json journal_line_payload(std::int64_t line_no, std::string_view account_id, std::string_view currency,
                                    const Decimal& exchange_rate, bool debit, const Decimal& amount) {
    nlohmann::json line = journal_line_head(line_no, account_id, currency, exchange_rate);
    // At the document's places already; the journal keeps it at its currency's.
    line[debit ? "debit_source" : "credit_source"] = decimal_to_text(amount);
    return line;
}

// Differs from the overload above in writing the amount at a given number of places instead of in
// the decimal's own form.
nlohmann::json journal_line_payload(std::int64_t line_no, std::string_view account_id, std::string_view currency,
                                    const Decimal& exchange_rate, bool debit, const Decimal& amount,
                                    std::uint32_t places) {
    nlohmann::json line = journal_line_head(line_no, account_id, currency, exchange_rate);
    line[debit ? "debit_source" : "credit_source"] = decimal_to_scale_text(amount, places);
    return line;
}

// The result keeps pointers to the line's dimensions and tax instead of copies. The document lines
// must stay alive and must not be moved until the entry has been written, even after the fields
// themselves were moved into a list.
EntryLineFields document_business_line_fields(std::int64_t line_no, const DocumentInputLine& line,
                                              std::string_view currency, std::string rate_text, bool debit) {
    EntryLineFields fields;
    fields.line_no = line_no;
    fields.account_id = line.account_id;
    fields.source_currency = std::string(currency);
    fields.exchange_rate = std::move(rate_text);
    fields.debit = debit;
    // Purchase tax that cannot be claimed back is part of what the line cost.
    fields.amount = money_text(line.amount_total + document_line_nonclaimable_tax_amount(line), line.places);
    fields.description = line.description;
    fields.dimensions = &line.dimensions;
    if (line.tax) fields.tax = &*line.tax;
    return fields;
}

// Turns the mixed list into plain payloads in the same order. Field lines are converted while
// their pointers are still valid; lines that are payloads already are moved through.
std::vector<nlohmann::json> entry_line_payloads(std::vector<EntryLineInput> lines) {
    std::vector<nlohmann::json> payloads;
    payloads.reserve(lines.size());
    for (EntryLineInput& line : lines) {
        if (auto* fields = std::get_if<EntryLineFields>(&line))
            payloads.push_back(entry_line_payload(*fields));
        else
            payloads.push_back(std::move(std::get<nlohmann::json>(line)));
    }
    return payloads;
}

// Lines added this way, such as control, tax and cost lines, are not candidates for the rounding
// difference.
void DocumentEntryLines::add(std::vector<nlohmann::json> payloads) {
    for (nlohmann::json& payload : payloads) lines.emplace_back(std::move(payload));
}

// Keeps the best candidate for the rounding difference while lines are added: a line without stock
// beats one with stock, and among equals the larger amount wins, the earlier one on a tie. With
// 100 moving stock, then 40 and 60 without, the choice goes from 100 to 40 to 60.
void DocumentEntryLines::add_business_line(EntryLineInput line, const Decimal& amount,
                                           std::optional<std::string> stock) {
    // A line that moves stock at its amount hands the cents on to the stock; one that moves
    // none takes them alone.
    const bool better = !remainder_line || (remainder_stock && !stock) ||
                        (remainder_stock.has_value() == stock.has_value() && amount > remainder_amount_);
    if (better) {
        // Taken before the push, so it is the index this line is about to get. It stays right
        // because later lines are appended behind it.
        remainder_line = lines.size();
        remainder_amount_ = amount;
        remainder_stock = std::move(stock);
    }
    lines.push_back(std::move(line));
}

void DocumentEntryLines::add_business_line(EntryLineFields fields, std::optional<std::string> stock) {
    // Read before the fields are moved away in the next statement.
    const Decimal amount = decimal_from_text(fields.amount, "amount");
    add_business_line(EntryLineInput(std::move(fields)), amount, std::move(stock));
}

void DocumentEntryLines::add_cost_lines(std::int64_t& line_no, std::string_view functional_currency,
                                        const DocumentStockPlan& stock) {
    std::vector<nlohmann::json> pairs;
    // The first number is kept because the append below advances the caller's counter, and a later
    // rebuild has to start from the same number.
    const std::int64_t first_line_no = line_no;
    append_document_stock_cost_lines(pairs, line_no, functional_currency, stock);
    // Start and count describe the block as it will stand, so they are recorded before the pairs
    // are moved into the list.
    cost_lines = CostLines{lines.size(), pairs.size(), first_line_no, std::string(functional_currency)};
    add(std::move(pairs));
}

namespace document_entry_layout {

// What a line carries in the functional currency beyond its own conversion; zero when it was
// left to be derived.
Decimal functional_beyond_conversion(const EntryLineInput& line, std::uint32_t scale) {
    // At scale 2 an amount of 10.01 at rate 1.3 converts to 13.013, rounded to 13.01; a functional
    // amount set to 13.02 therefore gives 0.01. The views point into the line itself, so no text
    // is copied.
    std::string_view functional, amount, rate;
    if (const auto* fields = std::get_if<EntryLineFields>(&line)) {
        functional = fields->functional;
        amount = fields->amount;
        rate = fields->exchange_rate;
    } else {
        const nlohmann::json& payload = std::get<nlohmann::json>(line);
        const bool debit = payload.contains("debit_source");
        const auto* set = payload_field(payload, debit ? "debit_functional" : "credit_functional");
        // A payload without a functional amount was left for the journal to convert, so there is
        // nothing beyond the conversion.
        if (set == nullptr) return Decimal();
        functional = set->get_ref<const std::string&>();
        amount = payload[debit ? "debit_source" : "credit_source"].get_ref<const std::string&>();
        rate = payload["exchange_rate"].get_ref<const std::string&>();
    }
    if (functional.empty()) return Decimal();
    const Decimal converted = (decimal_from_text(amount, "amount") * decimal_from_text(rate, "exchange_rate"))
                                  .round_dp(scale);
    return decimal_from_text(functional, "functional") - converted;
}

// The rate a line converts at.
Decimal rate_of(const EntryLineInput& line) {
    if (const auto* fields = std::get_if<EntryLineFields>(&line))
        return decimal_from_text(fields->exchange_rate, "exchange_rate");
    return decimal_from_text(std::get<nlohmann::json>(line)["exchange_rate"].get_ref<const std::string&>(),
                             "exchange_rate");
}

}  // namespace document_entry_layout

// Takes the lines by value and hands them back, but changes the stock plan in place. Call it once
// the cost lines are in the list and before the plan is applied; otherwise ledger and stock would
// carry different values for the same goods.
std::vector<EntryLineInput> balanced_document_entry_lines(DocumentEntryLines lines, std::uint32_t scale,
                                                          std::uint32_t places, DocumentStockPlan& stock) {
    // At a rate of one, amounts of no more places than the scale convert exactly: nothing is
    // left over.
    if (!lines.remainder_line ||
        (places <= scale && document_entry_layout::rate_of(lines.lines[*lines.remainder_line]) == Decimal(1)))
        return std::move(lines.lines);
    // Lines rounded one by one need not add up to the rounded total. At rate 1.3 two lines of
    // 10.01 give 13.01 each, 26.02 together, while the total of 20.02 gives 26.03; the missing
    // 0.01 goes to the chosen line.
    balance_functional_rounding(lines.lines, *lines.remainder_line, scale);
    if (!lines.remainder_stock) return std::move(lines.lines);
    // Measures what the balancing left on the chosen line. If that is zero the stock value already
    // agrees and the cost lines can stay as they are.
    const Decimal delta =
        document_entry_layout::functional_beyond_conversion(lines.lines[*lines.remainder_line], scale);
    if (delta.is_zero()) return std::move(lines.lines);
    // The goods were priced at this line's amount, so their stock record takes the same difference
    // and keeps matching the inventory account.
    shift_document_inventory_value(stock, *lines.remainder_stock, delta);
    // The pairs follow the plan: the rest of an emptied record's value may have given way.
    if (lines.cost_lines) {
        // The changed plan may yield a different number of pairs, so the old block is cut out by
        // its recorded start and count and a new one is put in the same place.
        const DocumentEntryLines::CostLines& at = *lines.cost_lines;
        std::vector<nlohmann::json> pairs;
        std::int64_t line_no = at.first_line_no;
        append_document_stock_cost_lines(pairs, line_no, at.functional_currency, stock);
        const auto first = lines.lines.begin() + static_cast<std::ptrdiff_t>(at.first);
        lines.lines.erase(first, first + static_cast<std::ptrdiff_t>(at.count));
        // The position is worked out afresh because the erase has invalidated the iterator used
        // for it.
        lines.lines.insert(lines.lines.begin() + static_cast<std::ptrdiff_t>(at.first),
                           std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
    }
    return std::move(lines.lines);
}

// Without modes the order is control line, business lines, cost lines, tax lines, with the control
// line moved to the very end for kinds that want it last. The business lines stand on the side
// opposite the control line.
std::vector<EntryLineInput> build_document_entry_lines(const PostedDocumentKind& kind, const DocumentEntryLayout& layout,
                                                       const std::vector<DocumentInputLine>& lines,
                                                       DocumentStockPlan& plan, const DocumentLineCover& cover) {
    // A kind with modes lays out its own lines, but they pass through the same balancing, so
    // rounding and stock values are treated alike.
    if (kind.modes)
        return balanced_document_entry_lines(kind.modes->entry_lines(kind, layout, lines, plan),
                                             layout.functional_scale, layout.places, plan);
    DocumentEntryLines entry;
    entry.lines.reserve(lines.size() + 2);
    std::int64_t line_no = 1;
    if (!kind.control_line_last)
        entry.add(journal_line_payload(line_no++, layout.control_account_id, layout.currency,
                                                      layout.exchange_rate, kind.control_on_debit, layout.gross));
    const std::string rate_text = decimal_to_text(layout.exchange_rate);
    DocumentTaxPostings postings;
    for (size_t i = 0; i < lines.size(); ++i) {
        const DocumentInputLine& line = lines[i];
        EntryLineFields fields =
            document_business_line_fields(line_no++, line, layout.currency, rate_text, !kind.control_on_debit);
        // A covered line carries no unclaimable tax (its cover refuses it), so its amount
        // is what the earlier document credited to clearing; it moves no stock.
        const bool covered = i < cover.covered.size() && cover.covered[i];
        if (covered) fields.account_id = cover.clearing_account_id;
        // A covered line is entered without stock, which makes it a preferred place for the
        // rounding difference: the difference then stays in the ledger and no stock value has to
        // follow.
        entry.add_business_line(std::move(fields),
                                covered ? std::nullopt : document_line_entry_priced_stock(line, kind.stock_out));
        if (line.tax) accumulate_document_tax_postings(postings, *line.tax, line.dimensions, false);
    }
    entry.add_cost_lines(line_no, layout.functional_currency, plan);
    std::vector<nlohmann::json> closing;
    append_document_tax_posting_lines(closing, line_no, layout.currency, layout.exchange_rate, std::move(postings));
    // Comes after the tax lines have advanced the counter, so the control line gets the highest
    // number of the entry.
    if (kind.control_line_last)
        closing.push_back(journal_line_payload(line_no++, layout.control_account_id, layout.currency,
                                               layout.exchange_rate, kind.control_on_debit, layout.gross));
    entry.add(std::move(closing));
    return balanced_document_entry_lines(std::move(entry), layout.functional_scale, layout.places, plan);
}

// Plans the stock first, because the cost lines are made from it, then builds the lines, which may
// still adjust that plan. The stock plan to apply is the one returned here, after the adjustment.
DocumentPostingPlan plan_document_posting(db::Connection& conn, const PostedDocumentKind& kind,
                                          std::string_view book_id, const DocumentEntryLayout& layout,
                                          const std::vector<DocumentInputLine>& lines, std::string_view number,
                                          DocumentLineCover cover) {
    // Covered goods came into stock with the document they clear; without a covered line
    // every line is received, and a large document's lines are not copied for it.
    std::vector<DocumentInputLine> uncovered;
    const bool any_covered = std::find(cover.covered.begin(), cover.covered.end(), true) != cover.covered.end();
    // Uses the same bounds rule as the line building, so a line posted to clearing there is also
    // left out of the stock plan here.
    if (any_covered)
        for (size_t i = 0; i < lines.size(); ++i)
            if (i >= cover.covered.size() || !cover.covered[i]) uncovered.push_back(lines[i]);
    const std::vector<DocumentInputLine>& received = any_covered ? uncovered : lines;
    DocumentPostingPlan plan;
    // When the cover takes in the whole document nothing is received, and the stock plan stays as
    // it was default-constructed.
    if (!received.empty())
        plan.stock = plan_document_stock(conn, book_id, received, kind.stock_out, "lines",
                                         fill_number(kind.stock_reason, number), layout.exchange_rate,
                                         layout.functional_scale);
    plan.lines = build_document_entry_lines(kind, layout, lines, plan.stock, cover);
    // Moved out last, since building the lines above still reads the cover.
    plan.linked_ids = std::move(cover.linked_ids);
    return plan;
}

// The requested text wins as given, then the first line that has a description, and failing both
// the title and number, such as "Invoice 17" for title "Invoice" and number "17".
std::string document_entry_description(std::string_view title, const std::optional<std::string>& requested,
                                       const std::vector<DocumentInputLine>& lines, std::string_view number) {
    if (requested) return *requested;
    for (const DocumentInputLine& line : lines)
        if (line.description) return *line.description;
    return std::string(title) + " " + std::string(number);
}

std::string document_entry_description(const PostedDocumentKind& kind, const std::optional<std::string>& requested,
                                       const std::vector<DocumentInputLine>& lines, std::string_view number) {
    return document_entry_description(kind.title, requested, lines, number);
}

// The number is wrapped in an array because the field takes a list of outside document ids, of
// which a document supplies one.
nlohmann::json document_entry_payload(std::string_view source_type, std::string_view source_ref,
                                      std::string_view transaction_date, std::string_view posting_date,
                                      std::string_view number, std::string_view description,
                                      nlohmann::json attachment_ids, std::vector<nlohmann::json> lines) {
    nlohmann::json payload = nlohmann::json::object();
    payload["transaction_date"] = transaction_date;
    payload["posting_date"] = posting_date;
    payload["source_type"] = source_type;
    payload["source_ref"] = source_ref;
    payload["description"] = description;
    payload["attachment_ids"] = std::move(attachment_ids);
    payload["external_doc_ids"] = nlohmann::json::array({std::string(number)});
    payload["lines"] = std::move(lines);
    return payload;
}

nlohmann::json document_entry_payload(const PostedDocumentKind& kind, std::string_view transaction_date,
                                      std::string_view posting_date, std::string_view number,
                                      std::string_view description, nlohmann::json attachment_ids,
                                      std::vector<nlohmann::json> lines) {
    // A kind without a prefix of its own uses its source type, so the reference has the form
    // prefix, colon, number in both cases. With prefix "bill" and number "17" it is "bill:17".
    const std::string_view prefix = kind.source_ref_prefix.empty() ? kind.source_type : kind.source_ref_prefix;
    return document_entry_payload(kind.source_type, std::string(prefix) + ":" + std::string(number),
                                  transaction_date, posting_date, number, description, std::move(attachment_ids),
                                  std::move(lines));
}

}  // namespace corvane
