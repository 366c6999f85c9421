/*
 * Reads bills and turns their rows into the JSON the API answers. A single read is a list of one:
 * the row is fetched, then run through the same enrichments as a list page, so both show a bill
 * alike. Lookup by number only finds the id and goes on to the read by id. The enrichments change
 * the given bills in place and share one load of the document lines.
 */
#include "routes/native_v1/bills_and_purchase_receipts/bill_records.h"

#include "error/api_error.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_service.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"

namespace corvane {

using nlohmann::json;

namespace bill_records {

// Position i names column i of kBillColumns, whose last column, the receipt ids, has no key here.
// Adding a column means changing both lists at the same place.
constexpr std::string_view kBillKeys[] = {
    "id",         "book_id",  "vendor_id", "journal_entry_id", "ap_account_id", "vendor_code",
    "vendor_name", "bill_number", "issue_date", "due_date", "currency", "amount_total",
    "amount_due", "status", "description", "created_at", "updated_at"};

// A damaged id list reads as none rather than failing the whole read.
json receipt_ids_from_text(const std::optional<std::string>& text) {
    // Parsing with exceptions off gives a discarded value for broken text, which is no array and
    // so ends as []; NULL ends the same way through the default text.
    const json parsed = json::parse(text.value_or("[]"), nullptr, false);
    if (!parsed.is_array()) return json::array();
    for (const json& id : parsed)
        if (!id.is_string()) return json::array();
    return parsed;
}

json read_bill_row(db::Connection& conn, std::string_view book_id, std::string_view bill_id) {
    static const std::string sql = "SELECT " + std::string(kBillColumns) +
                                   " FROM bills b JOIN vendors v ON v.id = b.vendor_id"
                                   " WHERE b.id = ?1 AND b.book_id = ?2";
    // The book is part of the condition, so a bill of another book is reported as not found.
    auto bill = read_json_row(conn, sql, bill_to_json, bill_id, book_id);
    if (!bill) throw ApiError::not_found("BILL_NOT_FOUND", "bill not found");
    return std::move(*bill);
}

}  // namespace bill_records

json bill_to_json(const db::Statement& row) {
    json bill = json::object();
    const int count = static_cast<int>(std::size(bill_records::kBillKeys));
    for (int i = 0; i < count; ++i) {
        const std::optional<std::string> value = row.column_optional_text(i);
        bill[std::string(bill_records::kBillKeys[i])] = value ? json(*value) : json(nullptr);
    }
    // The 17 keys fill columns 0 to 16, so count is the index of the receipt ids.
    bill["purchase_receipt_ids"] = bill_records::receipt_ids_from_text(row.column_optional_text(count));
    return bill;
}

json get_bill(db::Connection& conn, std::string_view book_id, std::string_view bill_id) {
    std::vector<json> bills{bill_records::read_bill_row(conn, book_id, bill_id)};
    enrich_bills(conn, book_id, bills);
    return std::move(bills.front());
}

json get_bill_by_number(db::Connection& conn, std::string_view book_id, std::string_view number) {
    std::optional<std::string> id;
    try {
        db::Statement& select = conn.cached("SELECT id FROM bills WHERE book_id = ?1 AND bill_number = ?2");
        select.bind(1, book_id).bind(2, number);
        if (select.step()) id = select.column_optional_text(0);
        // The id is copied out before the reset, which ends the cached statement's read and
        // readies it for its next use.
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    if (!id) throw ApiError::not_found("BILL_NOT_FOUND", "bill linked to credit note was not found");
    return get_bill(conn, book_id, *id);
}

std::optional<std::string> resolve_bill_ap_account_id_from_value(db::Connection& conn, std::string_view book_id,
                                                                 const json& bill) {
    return document_control_account_from_value(conn, book_id, bill_document_kind(), bill);
}

void attach_bill_control_account_fields(db::Connection& conn, std::string_view book_id, std::vector<json>& bills) {
    for (json& bill : bills) {
        const std::optional<std::string> account = resolve_bill_ap_account_id_from_value(conn, book_id, bill);
        if (!bill.is_object()) throw ApiError::internal("bill payload must be a JSON object");
        bill["ap_account_id"] = account ? json(*account) : json(nullptr);
    }
}

void enrich_bills(db::Connection& conn, std::string_view book_id, std::vector<json>& bills) {
    attach_bill_control_account_fields(conn, book_id, bills);
    // Loaded once for the whole list and used twice, by the tax fields and by the source lines, so
    // both work from the same lines.
    const DocumentLinesByEntry lines = load_document_lines_of(conn, book_id, bills, "purchase");
    attach_document_tax_fields(conn, book_id, bills, PreloadedDocumentLines{&lines, "purchase"});
    attach_document_attachment_fields(conn, book_id, bills);
    attach_document_source_lines(bills, lines);
}

}  // namespace corvane
