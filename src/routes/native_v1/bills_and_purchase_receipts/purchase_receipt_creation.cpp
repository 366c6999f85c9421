/*
 * Records one purchase receipt from a JSON payload: it posts a journal entry, moves the stock,
 * inserts the receipt row, stores the source lines and writes the audit record. The entry is
 * posted before the other records because the stock movement, the row and the source lines all
 * carry its id. No transaction is opened here, so when a later step throws, undoing the earlier
 * writes is left to the caller's transaction. The line checks stand apart from the flow and run
 * before stock or totals are worked out.
 */
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_creation.h"

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_records.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/customers_vendors/counterparty_records.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/document_lines/document_lifecycle.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/posted_documents/document_stock.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

namespace purchase_receipt_creation {

constexpr std::string_view kAccrualField = "accrual_account_id";

// The index is zero-based, as in the request's own array: index 2 with key "item_id" yields the
// path "lines[2].item_id".
ApiError line_error(size_t index, std::string_view key, std::string_view code, std::string_view message) {
    const std::string path = fmt::format("lines[{}].{}", index, key);
    return ApiError::validation(path, std::string(code), std::string(message));
}

}  // namespace purchase_receipt_creation

// Throws at the first fault, so one request reports one problem. Within a line the order is item
// present, item type, then tax.
void validate_purchase_receipt_document_lines(const std::vector<DocumentInputLine>& lines) {
    using purchase_receipt_creation::line_error;
    if (lines.empty())
        throw validation_failed("purchase receipts require at least one inventory line", "lines");
    for (size_t i = 0; i < lines.size(); ++i) {
        const DocumentInputLine& line = lines[i];
        if (!line.item)
            throw line_error(i, "item_id", "PURCHASE_RECEIPT_ITEM_REQUIRED",
                             "purchase receipt lines must reference inventory items");
        // The check above has already thrown for a line without an item, so the dereference here
        // holds.
        if (line.item->item_type != "inventory")
            throw line_error(i, "item_id", "PURCHASE_RECEIPT_ITEM_INVALID",
                             "purchase receipt lines must reference inventory items");
        // Having a tax at all is what counts; its rate or amount is not looked at.
        if (line.tax)
            throw line_error(i, "tax_code_id", "PURCHASE_RECEIPT_TAX_NOT_ALLOWED",
                             "purchase receipts record goods received before the supplier tax document arrives; add "
                             "tax on the linked bill instead");
    }
}

// Returns the receipt as read back from the database, not as assembled from the payload, so the
// answer has the same shape as a later read.
nlohmann::json create_purchase_receipt_in_tx(db::Connection& conn, std::string_view book_id,
                                             const HeaderList& headers, const nlohmann::json& payload) {
    using purchase_receipt_creation::kAccrualField;
    const std::string vendor_id = required_string(payload, "vendor_id");
    ensure_party_exists(conn, PartyKind::vendor, book_id, vendor_id);
    // A supplied number is refused rather than ignored, so a caller cannot believe that its own
    // number was kept.
    if (payload_field(payload, "purchase_receipt_number") != nullptr)
        throw validation_failed("purchase_receipt_number is system-generated and must be omitted",
                                "purchase_receipt_number");
    const std::string number = resolve_document_number(conn, book_id, kPurchaseReceiptNumbering);
    const std::string receipt_date = required_date(payload, "receipt_date");
    const std::optional<std::string> requested_posting = optional_string(payload, "posting_date");
    // Without a posting_date the receipt date is used: a receipt of 2024-03-05 posts on
    // 2024-03-05. The default passes through the same date check as a supplied value.
    const std::string posting_date = checked_date(requested_posting.value_or(receipt_date), "posting_date");
    // This compares text, which matches calendar order as long as both dates are fixed-width with
    // the year first. Equal dates pass.
    if (posting_date < receipt_date)
        throw validation_failed("posting_date must be on or after receipt_date", "posting_date");
    // Upper-cased before the rate is resolved, so "eur" and "EUR" lead to the same rate lookup,
    // entry lines and stored currency.
    const std::string currency = ascii_upper(required_string(payload, "currency"));
    // The policy is the one in force on the receipt date, not the posting date. It feeds both the
    // exchange rate and the tax mode of the lines.
    const PolicyInfo policy = effective_policy_info(conn, book_id, receipt_date);
    const Decimal exchange_rate = resolve_exchange_rate(payload, currency, policy);
    const std::string accrual_account = resolve_typed_account(
        conn, book_id, headers, optional_string(payload, kAccrualField), kAccrualField, kInventoryClearingAccount);

    const std::vector<DocumentInputLine> lines = resolve_document_input_lines(
        conn, book_id, parse_document_input_lines(conn, book_id, payload, "purchase", policy.tax_mode), "lines",
        kPurchaseReceiptAccounts, std::nullopt, policy.tax_mode);
    // Has to come before the stock plan, which is then made only from lines that name an inventory
    // item and carry no tax.
    validate_purchase_receipt_document_lines(lines);
    // Planned before the entry is posted, so a plan that fails stops the receipt before its entry
    // exists. The plan is applied further down, once there is an entry id to tie it to.
    const DocumentStockPlan plan =
        plan_document_stock(conn, book_id, lines, DocumentStockDirection::purchase, "lines",
                            fill_number("Purchase receipt {} inventory receipt", number), exchange_rate);
    const Decimal amount_total = document_line_totals(lines).amount_total;
    const std::optional<std::string> description = optional_string(payload, "description");

    // The accrual credit comes first, then one inventory debit per line.
    std::vector<nlohmann::json> entry_lines;
    std::int64_t line_no = 1;
    entry_lines.push_back(journal_line_payload(line_no++, accrual_account, currency, exchange_rate, false, amount_total));
    for (const DocumentInputLine& line : lines)
        entry_lines.push_back(document_business_line_payload(line_no++, line, currency, exchange_rate, true));
    const nlohmann::json* attachments = payload_field(payload, "attachment_ids");
    // The source reference is built from the receipt number, not from the row's id, which is
    // generated only after posting.
    const nlohmann::json entry_payload = document_entry_payload(
        "purchase_receipt", "purchase-receipt:" + number, receipt_date, posting_date, number,
        document_entry_description("Purchase receipt", description, lines, number),
        attachments ? *attachments : nlohmann::json::array(), std::move(entry_lines));
    const nlohmann::json entry = create_posted_entry(conn, book_id, entry_payload, headers);
    const std::optional<std::string> entry_id = document_string(entry, "id");
    // The stock movement and the receipt row both need this id, so the flow cannot go on without
    // it.
    if (!entry_id) throw ApiError::internal("purchase receipt journal entry id missing");
    apply_document_stock(conn, book_id, *entry_id, receipt_date, posting_date, plan);

    const std::string id = crypto::uuid_v4();
    const std::string now = now_or_internal();
    try {
        // A new receipt starts unlinked, with linked_bill_id NULL and status 'received'. Parameter
        // ?12 fills both timestamps, so they are equal until the first update.
        db::Statement& insert = conn.cached(R"(
            INSERT INTO purchase_receipts (id, book_id, vendor_id, journal_entry_id, accrual_account_id, linked_bill_id,
                purchase_receipt_number, receipt_date, currency, exchange_rate, amount_total, status, description,
                created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8, ?9, ?10, 'received', ?11, ?12, ?12))");
        insert.bind(1, id).bind(2, book_id).bind(3, vendor_id).bind(4, *entry_id).bind(5, accrual_account);
        insert.bind(6, number).bind(7, receipt_date).bind(8, currency).bind(9, decimal_to_text(exchange_rate));
        // The rate is stored as text without a fixed scale, while the total below is written at
        // kMoneyPlaces.
        insert.bind(10, decimal_to_scale_text(amount_total, kMoneyPlaces)).bind(11, description).bind(12, now);
        insert.step();
        // The statement is cached on the connection and used again, so it is reset before the next
        // bind.
        insert.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    // Must precede the read below, which attaches these lines to the receipt that is returned and
    // audited.
    persist_document_source_lines(conn, book_id, "purchase_receipt", id, *entry_id, lines);
    nlohmann::json receipt = get_purchase_receipt(conn, book_id, id);
    write_audit(conn, std::string(book_id), "purchase_receipt", id, "create", headers, std::nullopt, receipt);
    return receipt;
}

}  // namespace corvane
