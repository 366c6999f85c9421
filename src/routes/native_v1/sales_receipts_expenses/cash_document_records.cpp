#include "routes/native_v1/sales_receipts_expenses/cash_document_records.h"

#include "error/api_error.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/posted_documents/document_list_paging.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"

namespace corvane {

using nlohmann::json;

json cash_document_row_to_json(const SqlRow& row, const CashDocumentTable& table) {
    json document = json::object();
    for (std::string_view key : table.keys) {
        const std::optional<std::string> value = row.optional_text(key);
        document[std::string(key)] = value ? json(*value) : json(nullptr);
    }
    return document;
}

void complete_cash_documents(db::Connection& conn, const CashDocumentTable& table, std::string_view book_id,
                             std::vector<json>& documents) {
    // The lines are read once: the tax summary adds up what they carry.
    const DocumentLinesByEntry lines = load_document_lines_of(conn, book_id, documents, table.direction);
    attach_document_tax_fields(conn, book_id, documents, PreloadedDocumentLines{&lines, table.direction});
    attach_document_attachment_fields(conn, book_id, documents);
    attach_document_source_lines(documents, lines);
}

std::size_t keep_missing_cash_document_search_texts(db::Connection& conn, const CashDocumentTable& table,
                                                    const PostedDocumentKind& kind, std::string_view book_id) {
    constexpr std::size_t kBatch = 500;
    const std::string alias(table.alias);
    std::vector<std::string> missing;
    try {
        // The table and columns come from the fixed description; the book is bound.
        db::Statement select = conn.prepare("SELECT " + alias + ".id FROM " + std::string(table.from_clause) +
                                            " WHERE " + alias + ".book_id = ?1 AND NOT EXISTS (SELECT 1 FROM "
                                            "document_search_texts s WHERE s.document_id = " + alias + ".id)");
        select.bind(1, book_id);
        while (select.step()) missing.push_back(select.column_text(0));
        for (std::size_t first = 0; first < missing.size(); first += kBatch) {
            const std::size_t count = std::min(kBatch, missing.size() - first);
            std::string ids;
            for (std::size_t i = 0; i < count; ++i) ids += (i == 0 ? "?" : ", ?") + std::to_string(i + 1);
            // By id alone, which were read from the book: a condition on the book would let
            // SQLite walk the book's list index for every batch.
            db::Statement rows = conn.prepare("SELECT " + std::string(table.select_list) + " FROM " +
                                              std::string(table.from_clause) + " WHERE " + alias + ".id IN (" + ids + ")");
            for (std::size_t i = 0; i < count; ++i) rows.bind(static_cast<int>(i + 1), missing[first + i]);
            std::vector<json> documents;
            const SqlRow row(rows);
            while (rows.step()) documents.push_back(cash_document_row_to_json(row, table));
            complete_cash_documents(conn, table, book_id, documents);
            for (const json& document : documents) keep_document_search_text(conn, kind, book_id, document);
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    return missing.size();
}

json get_cash_document(db::Connection& conn, const CashDocumentTable& table, std::string_view book_id,
                       std::string_view document_id) {
    // The SQL text comes from the table's fixed description; the ids are bound.
    const std::string sql = "SELECT " + std::string(table.select_list) + " FROM " + std::string(table.from_clause) +
                            " WHERE " + std::string(table.alias) + ".id = ?1 AND " + std::string(table.alias) +
                            ".book_id = ?2";
    std::vector<json> documents;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind(1, document_id).bind(2, book_id);
        const SqlRow row(select);
        if (select.step()) documents.push_back(cash_document_row_to_json(row, table));
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    if (documents.empty())
        throw ApiError::not_found(std::string(table.not_found_code), std::string(table.not_found_message));
    complete_cash_documents(conn, table, book_id, documents);
    return std::move(documents.front());
}

json list_cash_documents(db::Connection& conn, const CashDocumentTable& table, const SqlResourceListSpec& spec,
                         const SqlResourceListSource& source, std::string_view book_id, const CursorPageQuery& query) {
    const DocumentListPaging list{
        spec, source, std::string(table.alias) + ".book_id", table.keys,
        [&table](db::Connection& c, std::string_view book, std::vector<json>& documents) {
            complete_cash_documents(c, table, book, documents);
        },
        nullptr, {}, table.table};
    return list_posted_documents(conn, list, book_id, query);
}

}  // namespace corvane
