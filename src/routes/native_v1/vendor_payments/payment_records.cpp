/*
 * Reads payments as JSON and completes them with values the row alone does not hold. A single read
 * wraps its row in a one-item list and sends it through the same completion that serves whole
 * lists, so both show the same members. The completion changes the items in place and begins with
 * the accounts, which are worked out from the raw row.
 */
#include "routes/native_v1/vendor_payments/payment_records.h"

#include "error/api_error.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/recognition_schedules/source_schedule_links.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

using nlohmann::json;

namespace payment_records {

// Position decides which column a key gets: index 6 is v.code and index 7 is v.name in
// kPaymentColumns. Change both lists together; a column added to one alone shifts later values
// under wrong keys without a compile error.
constexpr std::string_view kPaymentKeys[] = {
    "id",           "book_id",      "vendor_id", "journal_entry_id", "ap_account_id",    "unapplied_account_id",
    "vendor_code",  "vendor_name",  "payment_number", "payment_date", "currency",        "amount_total",
    "unapplied_amount", "status",   "funding_account", "description", "created_at",      "updated_at"};

// The columns that may hold NULL; every other one must be text.
bool is_nullable_payment_key(std::string_view key) {
    return key == "journal_entry_id" || key == "ap_account_id" || key == "unapplied_account_id" ||
           key == "funding_account" || key == "description";
}

json read_payment_row(db::Connection& conn, std::string_view book_id, std::string_view payment_id) {
    // Filtering on the book as well makes a payment of another book answer as not found. The inner
    // join means a payment also needs its vendor row to be readable.
    static const std::string sql = "SELECT " + std::string(kPaymentColumns) +
                                   " FROM payments p JOIN vendors v ON v.id = p.vendor_id"
                                   " WHERE p.id = ?1 AND p.book_id = ?2";
    auto payment = read_json_row(conn, sql, payment_to_json, payment_id, book_id);
    if (!payment) throw ApiError::not_found("PAYMENT_NOT_FOUND", "payment not found");
    return std::move(*payment);
}

}  // namespace payment_records

// Values are read as text, so amounts come out as JSON strings with their stored decimals:
// "100.00" stays "100.00".
json payment_to_json(const db::Statement& row) {
    json payment = json::object();
    int index = 0;
    for (std::string_view key : payment_records::kPaymentKeys) {
        if (payment_records::is_nullable_payment_key(key)) {
            const std::optional<std::string> value = row.column_optional_text(index);
            payment[std::string(key)] = value ? json(*value) : json(nullptr);
        } else {
            payment[std::string(key)] = row.column_text(index);
        }
        ++index;
    }
    return payment;
}

json get_payment(db::Connection& conn, std::string_view book_id, std::string_view payment_id) {
    std::vector<json> payments{payment_records::read_payment_row(conn, book_id, payment_id)};
    enrich_payments(conn, book_id, payments);
    return std::move(payments.front());
}

// Looks at the debit side because a payment lowers payables by debiting them. An entry posted
// wholly as an advance has no payables line, so without a stored id there may be nothing to infer.
std::optional<std::string> resolve_payment_ap_account_id_from_value(db::Connection& conn, std::string_view book_id,
                                                                    const json& payment) {
    return document_account_from_value(conn, book_id, payment, "ap_account_id", "liability", "debit");
}

// The debit side matters here: the funding account is often an asset too, but the payment's entry
// credits it.
std::optional<std::string> resolve_payment_unapplied_account_id_from_value(db::Connection& conn,
                                                                           std::string_view book_id,
                                                                           const json& payment) {
    return document_account_from_value(conn, book_id, payment, "unapplied_account_id", "asset", "debit");
}

void attach_payment_control_account_fields(db::Connection& conn, std::string_view book_id,
                                           std::vector<json>& payments) {
    for (json& payment : payments) {
        // Both accounts are resolved before either field is written, so each lookup sees the row
        // as it was read.
        const std::optional<std::string> ap_account = resolve_payment_ap_account_id_from_value(conn, book_id, payment);
        const std::optional<std::string> advances =
            resolve_payment_unapplied_account_id_from_value(conn, book_id, payment);
        // Needed before the assignments: operator[] with a key would silently turn a null item
        // into an object, and would throw a JSON type error on a string or an array.
        if (!payment.is_object()) throw ApiError::internal("payment payload must be a JSON object");
        payment["ap_account_id"] = ap_account ? json(*ap_account) : json(nullptr);
        payment["unapplied_account_id"] = advances ? json(*advances) : json(nullptr);
    }
}

void enrich_payments(db::Connection& conn, std::string_view book_id, std::vector<json>& payments) {
    attach_payment_control_account_fields(conn, book_id, payments);
    attach_document_attachment_fields(conn, book_id, payments);
    attach_source_linked_recognition_schedule_fields(conn, book_id, "payment", payments);
}

}  // namespace corvane
