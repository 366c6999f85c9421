/*
 * Builds the JSON form of receipts from database rows and completes it. receipt_to_json copies one
 * row, and enrich_receipts then adds accounts, attachments and schedules to a whole list of such
 * objects. get_receipt runs both steps for a single receipt. The enrichments work on the JSON, so
 * a row must be converted before it can be enriched.
 */
#include "routes/native_v1/customer_receipts/receipt_records.h"

#include "error/api_error.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/recognition_schedules/source_schedule_links.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

using nlohmann::json;

namespace receipt_records {

// Keys pair with the columns of kReceiptColumns by position alone: index 6 is c.code and becomes
// customer_code. Add, remove or move an entry in both lists together, or values land under the
// wrong keys.
constexpr std::string_view kReceiptKeys[] = {
    "id",           "book_id",        "customer_id",      "journal_entry_id", "ar_account_id", "unapplied_account_id",
    "customer_code", "customer_name", "receipt_number",   "receipt_date",     "currency",      "amount_total",
    "unapplied_amount", "status",     "deposit_account",  "description",      "created_at",    "updated_at"};

}  // namespace receipt_records

json receipt_to_json(const db::Statement& row) {
    json receipt = json::object();
    for (int i = 0; i < static_cast<int>(std::size(receipt_records::kReceiptKeys)); ++i) {
        const std::optional<std::string> value = row.column_optional_text(i);
        // Every column is read as text, so amounts reach the JSON as strings and not as numbers.
        receipt[std::string(receipt_records::kReceiptKeys[i])] = value ? json(*value) : json(nullptr);
    }
    return receipt;
}

json get_receipt(db::Connection& conn, std::string_view book_id, std::string_view receipt_id) {
    // The book is part of the lookup, so a receipt of another book is reported as not found.
    static const std::string sql = "SELECT " + std::string(kReceiptColumns) +
                                   " FROM receipts r JOIN customers c ON c.id = r.customer_id"
                                   " WHERE r.id = ?1 AND r.book_id = ?2";
    std::vector<json> receipts;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind(1, receipt_id).bind(2, book_id);
        const bool found = select.step();
        if (found) receipts.push_back(receipt_to_json(select));
        // The statement is cached on the connection, so it is reset once its row has been copied,
        // ready for the next use and no longer holding a read open.
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    if (receipts.empty()) throw ApiError::not_found("RECEIPT_NOT_FOUND", "receipt not found");
    // The enrichments take a list, so the single receipt travels as a list of one.
    enrich_receipts(conn, book_id, receipts);
    return std::move(receipts.front());
}

std::optional<std::string> resolve_receipt_ar_account_id_from_value(db::Connection& conn, std::string_view book_id,
                                                                    const json& receipt) {
    return document_account_from_value(conn, book_id, receipt, "ar_account_id", "asset", "credit");
}

std::optional<std::string> resolve_receipt_unapplied_account_id_from_value(db::Connection& conn,
                                                                           std::string_view book_id,
                                                                           const json& receipt) {
    return document_account_from_value(conn, book_id, receipt, "unapplied_account_id", "liability", "credit");
}

void attach_receipt_control_account_fields(db::Connection& conn, std::string_view book_id,
                                           std::vector<json>& receipts) {
    for (json& receipt : receipts) {
        // Both accounts are resolved before either field is written, because the resolvers read
        // the stored ids from this same object.
        const std::optional<std::string> ar_account = resolve_receipt_ar_account_id_from_value(conn, book_id, receipt);
        const std::optional<std::string> unapplied_account =
            resolve_receipt_unapplied_account_id_from_value(conn, book_id, receipt);
        // Indexing a JSON array or string by key would throw the library's own type error, so this
        // turns it into the API's internal error.
        if (!receipt.is_object()) throw ApiError::internal("receipt payload must be a JSON object");
        receipt["ar_account_id"] = ar_account ? json(*ar_account) : json(nullptr);
        receipt["unapplied_account_id"] = unapplied_account ? json(*unapplied_account) : json(nullptr);
    }
}

void enrich_receipts(db::Connection& conn, std::string_view book_id, std::vector<json>& receipts) {
    attach_receipt_control_account_fields(conn, book_id, receipts);
    attach_document_attachment_fields(conn, book_id, receipts);
    attach_source_linked_recognition_schedule_fields(conn, book_id, "receipt", receipts);
}

}  // namespace corvane
