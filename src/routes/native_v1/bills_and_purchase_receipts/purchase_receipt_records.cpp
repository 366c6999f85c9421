/*
 * Reads a receipt row into JSON and completes it with attachments and source lines. The row
 * mapping goes by position, so the column list and the key list in the header must keep the same
 * order and length.
 */
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_records.h"

#include "error/api_error.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

using nlohmann::json;

json purchase_receipt_to_json(const db::Statement& row) {
    json receipt = json::object();
    // Column i is stored under key i, so inserting a column in the middle without its key would
    // shift each later value to the wrong name. Amounts and rates stay text.
    for (int i = 0; i < static_cast<int>(std::size(kPurchaseReceiptRowKeys)); ++i) {
        const std::optional<std::string> value = row.column_optional_text(i);
        receipt[std::string(kPurchaseReceiptRowKeys[i])] = value ? json(*value) : json(nullptr);
    }
    return receipt;
}

void enrich_purchase_receipts(db::Connection& conn, std::string_view book_id, std::vector<json>& receipts) {
    attach_document_attachment_fields(conn, book_id, receipts);
    attach_document_source_lines(conn, book_id, receipts, "purchase");
}

json get_purchase_receipt(db::Connection& conn, std::string_view book_id, std::string_view receipt_id) {
    // Built once, on the first call, and reused as the text for the statement cache.
    static const std::string sql = "SELECT " + std::string(kPurchaseReceiptColumns) + " FROM " +
                                   std::string(kPurchaseReceiptSources) + " WHERE pr.id = ?1 AND pr.book_id = ?2";
    std::vector<json> receipts;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind(1, receipt_id).bind(2, book_id);
        if (select.step()) receipts.push_back(purchase_receipt_to_json(select));
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    // Also reached when the id belongs to another book, or when the inner join finds no vendor.
    if (receipts.empty()) throw ApiError::not_found("PURCHASE_RECEIPT_NOT_FOUND", "purchase receipt not found");
    // The enrichment takes a list, so a single receipt passes through as a list of one.
    enrich_purchase_receipts(conn, book_id, receipts);
    return std::move(receipts.front());
}

}  // namespace corvane
