#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/document_lines/document_input_lines.h"

// A copy of a posted document's resolved lines beside its journal entry (table
// document_source_lines), since the entry's own lines lose the item, quantity and unit
// price and mix business, control and tax lines. Owner kinds and the line direction
// their readers pass: invoice, sales_receipt, customer_refund ("sales"); bill, expense,
// purchase_receipt, vendor_refund ("purchase").

namespace corvane {

// Replaces every stored line of the document (any earlier entry's included) with these,
// numbered from 1, all with one created_at.
void persist_document_source_lines(db::Connection& conn, std::string_view book_id, std::string_view owner_kind,
                                   std::string_view owner_id, std::string_view journal_entry_id,
                                   const std::vector<DocumentInputLine>& lines);

// The lines just stored, as load_document_input_lines_for_entry reads them back, and whether
// every line with a tax code holds a non-blank stored detail. Beside each line, the text of
// its tax detail as read when that is the text stored (empty when it is not, or no tax).
struct WrittenSourceLines {
    std::vector<DocumentInputLine> lines;
    bool every_tax_detail_stored = true;
    std::vector<std::string> tax_detail_texts;
};

// persist_document_source_lines, then the entry's lines as a reader reads them back, made
// from the texts just bound instead of read again. None when there are no lines or when
// the entry has stored rows besides these: the caller reads them then. The lines given are
// used up: a large document's lines as read take their place one by one.
std::optional<WrittenSourceLines> persist_document_source_lines_as_read(
    db::Connection& conn, std::string_view book_id, std::string_view owner_kind, std::string_view owner_id,
    std::string_view journal_entry_id, std::string_view direction, std::vector<DocumentInputLine>&& lines);

// The lines of a posted document entry: its stored rows, else rebuilt from its journal
// business lines (revenue credits for "sales"; expense and asset debits for "purchase",
// expenses also liability and equity; tax control lines skipped). Never empty: 409
// "DOCUMENT_LINES_MISSING" when the entry has no reusable business line.
std::vector<DocumentInputLine> load_document_input_lines_for_entry(db::Connection& conn, std::string_view book_id,
                                                                   std::string_view journal_entry_id,
                                                                   std::string_view direction);

// The lines of many entries at once, keyed by entry id (duplicates allowed): the stored
// rows read together, entries without them rebuilt one by one. An entry without reusable
// lines is absent.
using DocumentLinesByEntry = std::unordered_map<std::string, std::vector<DocumentInputLine>>;
DocumentLinesByEntry load_document_input_lines_for_entries(db::Connection& conn, std::string_view book_id,
                                                           const std::vector<std::string>& journal_entry_ids,
                                                           std::string_view direction);

// The lines of the journal_entry_id of each document, read together.
DocumentLinesByEntry load_document_lines_of(db::Connection& conn, std::string_view book_id,
                                            const std::vector<nlohmann::json>& documents, std::string_view direction);

// The loaded lines of the entry of that (trimmed) id; none for no id; 409
// "DOCUMENT_LINES_MISSING" when the entry has none.
const std::vector<DocumentInputLine>* loaded_entry_lines(const DocumentLinesByEntry& loaded,
                                                         std::string_view entry_id);

// Sets "lines" of each document object to the lines of its journal_entry_id (none when
// it has no such id); the second form takes them from load_document_lines_of.
void attach_document_source_lines(db::Connection& conn, std::string_view book_id,
                                  std::vector<nlohmann::json>& documents, std::string_view direction);
void attach_document_source_lines(std::vector<nlohmann::json>& documents, const DocumentLinesByEntry& lines);

// The lines attach_document_source_lines would set on `document`, moved out of `loaded`.
std::vector<DocumentInputLine> take_document_source_lines(DocumentLinesByEntry& loaded,
                                                          const nlohmann::json& document);

// write_json_text and value_search_blob of the `document` object with "lines" set to
// `lines`, written without a tree of the lines (a large document's answer).
// `tax_detail_texts`, when given, holds beside each line the text of its tax detail or
// nothing to have it written (see WrittenSourceLines).
std::string document_text_with_lines(const nlohmann::json& document, const std::vector<DocumentInputLine>& lines,
                                     const std::vector<std::string>* tax_detail_texts = nullptr);
std::string document_search_blob_with_lines(const nlohmann::json& document,
                                            const std::vector<DocumentInputLine>& lines);

// The same for refunds, whose "lines" are empty unless their refund_mode is "document"
// (a missing mode counts as "document").
void attach_conditional_document_source_lines(db::Connection& conn, std::string_view book_id,
                                              std::vector<nlohmann::json>& refunds, std::string_view direction);

}  // namespace corvane
