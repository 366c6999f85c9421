#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_records.h"

#include "error/api_error.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

using nlohmann::json;

namespace purchase_receipt_records {

constexpr std::string_view kSelect =
    "SELECT pr.id, pr.book_id, pr.vendor_id, pr.journal_entry_id, pr.accrual_account_id, pr.linked_bill_id, "
    "pr.purchase_receipt_number, pr.receipt_date, pr.currency, pr.exchange_rate, pr.amount_total, pr.status, "
    "pr.description, pr.created_at, pr.updated_at, v.code, v.name, b.bill_number "
    "FROM purchase_receipts pr JOIN vendors v ON v.id = pr.vendor_id "
    "LEFT JOIN bills b ON b.id = pr.linked_bill_id AND b.book_id = pr.book_id ";

constexpr std::string_view kKeys[] = {
    "id",           "book_id",       "vendor_id", "journal_entry_id", "accrual_account_id", "linked_bill_id",
    "purchase_receipt_number", "receipt_date", "currency", "exchange_rate", "amount_total", "status",
    "description",  "created_at",    "updated_at", "vendor_code", "vendor_name", "linked_bill_number"};

json receipt_to_json(const db::Statement& row) {
    json receipt = json::object();
    for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
        const std::optional<std::string> value = row.column_optional_text(i);
        receipt[std::string(kKeys[i])] = value ? json(*value) : json(nullptr);
    }
    return receipt;
}

void enrich(db::Connection& conn, std::string_view book_id, std::vector<json>& receipts) {
    attach_document_attachment_fields(conn, book_id, receipts);
    attach_document_source_lines(conn, book_id, receipts, "purchase");
}

}  // namespace purchase_receipt_records

json get_purchase_receipt(db::Connection& conn, std::string_view book_id, std::string_view receipt_id) {
    static const std::string sql = std::string(purchase_receipt_records::kSelect) + "WHERE pr.id = ?1 AND pr.book_id = ?2";
    std::vector<json> receipts;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind(1, receipt_id).bind(2, book_id);
        if (select.step()) receipts.push_back(purchase_receipt_records::receipt_to_json(select));
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    if (receipts.empty()) throw ApiError::not_found("PURCHASE_RECEIPT_NOT_FOUND", "purchase receipt not found");
    purchase_receipt_records::enrich(conn, book_id, receipts);
    return std::move(receipts.front());
}

std::vector<json> list_book_purchase_receipts(db::Connection& conn, std::string_view book_id) {
    static const std::string sql = std::string(purchase_receipt_records::kSelect) + "WHERE pr.book_id = ?1";
    std::vector<json> receipts = read_json_rows(conn, sql, purchase_receipt_records::receipt_to_json, book_id);
    purchase_receipt_records::enrich(conn, book_id, receipts);
    return receipts;
}

}  // namespace corvane
