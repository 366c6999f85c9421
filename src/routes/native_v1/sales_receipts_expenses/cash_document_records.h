#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/lists/sql_values.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// The documents paid on the spot (expenses, sales receipts) as the API shows them: the row
// with its party's code and name, completed by the tax summary, the attachment ids and
// the source lines of its current entry. Reads run on the caller's connection, so inside
// a write they see its own changes.

namespace corvane {

// One of the two tables, described once for the reader, the list and the row writer.
struct CashDocumentTable {
    std::string_view select_list;            // every row key, the party's as aliases
    std::string_view from_clause;            // the row joined with its party on the id alone
    std::string_view alias;                  // of the document table in from_clause
    std::span<const std::string_view> keys;  // what the row writer copies, in order
    std::string_view direction;              // of the lines: "purchase" or "sales"
    std::string_view not_found_code;
    std::string_view not_found_message;
    std::string_view table;  // the document table itself
};

// The row keys of the current row; NULL as null.
nlohmann::json cash_document_row_to_json(const SqlRow& row, const CashDocumentTable& table);

// Adds subtotal_amount, tax_amount, gross_amount_total, attachment_ids and lines to every
// document, each step reading for the whole list at once.
void complete_cash_documents(db::Connection& conn, const CashDocumentTable& table, std::string_view book_id,
                             std::vector<nlohmann::json>& documents);

// Keeps the search texts of the book's documents that have none (documents written by
// other paths, or before the texts were kept), completing them in batches. Returns how
// many documents lacked one.
std::size_t keep_missing_cash_document_search_texts(db::Connection& conn, const CashDocumentTable& table,
                                                    const PostedDocumentKind& kind, std::string_view book_id);

// The completed document; 404 with the table's code and message when the book has none
// of that id.
nlohmann::json get_cash_document(db::Connection& conn, const CashDocumentTable& table, std::string_view book_id,
                                 std::string_view document_id);

// A page of the book's documents, as its response text. Sorted, filtered on row members
// and paged in SQL with only the page's documents completed, and written straight from
// their rows; a search, or a filter SQL cannot answer as the list rule does (derived
// members among them), runs the list rule over every completed document.
std::string list_cash_documents(db::Connection& conn, const CashDocumentTable& table,
                                const TrimmedColumnListSpec& spec, const SqlResourceListSource& source,
                                std::string_view book_id, const CursorPageQuery& query);

}  // namespace corvane
