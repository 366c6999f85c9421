#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/tax_engine/tax_breakdown.h"

// The lines of every commercial document (invoices, bills, receipts, expenses, refunds,
// purchase receipts, recurring templates) in one request format, read in two stages:
// parsing reads amounts and computes each line's tax in the book's tax mode; resolution
// completes the lines for one document family (item snapshot, business account, the
// item's default tax code, dimensions). Both run on the caller's connection, only read,
// and stop at the first failing line with its error.
//
// Request form: `lines`, a non-empty array of line objects, or else the document-level
// keys making exactly one line. Money is read at the places its caller gives (the book's
// scale, or the places of the document's foreign currency); quantities, unit prices and
// claimable ratios at 4, the scale they are stored and shown with.

namespace corvane {

// The item a line names, as it was when the line was resolved.
struct DocumentCatalogItemRef {
    std::string item_id;
    std::string item_code;
    std::string item_name;
    std::string item_type;
    std::string item_unit_of_measure;
    std::optional<std::string> inventory_item_id;
    std::optional<std::string> inventory_account_id;
    std::optional<std::string> cogs_account_id;
    std::optional<std::string> item_purchase_unit_cost;
};

// A request line after parsing.
struct ParsedDocumentInputLine {
    std::optional<std::string> item_id;
    std::optional<std::string> account_id;
    std::optional<std::string> description;
    std::optional<DocumentTaxBreakdown> tax;
    nlohmann::json dimensions;  // the line's value, else the document's, else null
    Decimal amount_total;       // tax-exclusive, at `places`
    std::optional<Decimal> quantity;
    std::optional<Decimal> unit_price;
    std::uint32_t places = 0;  // of its money, as parsed
};

// A resolved line, as documents post, store and show it.
struct DocumentInputLine {
    std::string account_id;
    std::optional<DocumentCatalogItemRef> item;
    std::optional<std::string> description;
    std::optional<DocumentTaxBreakdown> tax;
    nlohmann::json dimensions;  // merged links (array) or null
    Decimal amount_total;       // tax-exclusive, at `places`
    std::optional<Decimal> quantity;
    std::optional<Decimal> unit_price;
    // Places of its money, written with them: as parsed, or as the stored line holds them.
    std::uint32_t places = 0;
};

// Never empty. `direction` is "sales" or "purchase"; `tax_mode` the tax mode of the book
// policy in effect; `places` those of the document's money. Error paths begin "lines[" (or
// are the bare document-level key).
std::vector<ParsedDocumentInputLine> parse_document_input_lines(db::Connection& conn, std::string_view book_id,
                                                                const nlohmann::json& payload,
                                                                std::string_view direction,
                                                                std::string_view tax_mode, std::uint32_t places);

// The parsed lines completed for one family, in order. `path_prefix` is "lines" or
// "template.lines". An item's default tax code follows the book's tax mode: computed
// inclusive in an inclusive book (the amount becomes its subtotal), not applied where the
// mode is "none". Errors per line in the order item, account, tax, dimensions.
std::vector<DocumentInputLine> resolve_document_input_lines(db::Connection& conn, std::string_view book_id,
                                                            std::vector<ParsedDocumentInputLine> lines,
                                                            std::string_view path_prefix,
                                                            const DocumentAccountRules& rules,
                                                            const std::optional<std::string>& default_account_id,
                                                            std::string_view tax_mode, std::uint32_t places);

// The line's JSON object (keys in byte order); item keys only with an item, tax keys
// only with a tax breakdown.
nlohmann::json document_input_line_to_json_value(const DocumentInputLine& line);

// Appends write_json_text(document_input_line_to_json_value(line)) without the tree.
// Throws JsonWriteError as the writer does.
void append_document_input_line_text(std::string& out, const DocumentInputLine& line);
// The same, given the text of the line's tax detail when not empty, written as it is.
void append_document_input_line_text_with_tax_text(std::string& out, const DocumentInputLine& line,
                                                   std::string_view tax_detail_text);

// Appends the line's value_search_blob as value_search_blob of a document collects it from
// the line's tree, after a space when `blob` is not empty; nothing for a line without text.
void append_document_input_line_search_text(std::string& blob, const DocumentInputLine& line);

// True when the payload carries lines or any document-level line key (null included);
// "description" and "dimensions" alone do not count. A replace without line content
// reuses the document's stored lines.
bool payload_has_document_line_content(const nlohmann::json& payload);

}  // namespace corvane
