/*
 * Describes the sales receipts table for the shared cash document code and binds that description
 * to the two sales receipt readers. It differs from the expense description only in data: customer
 * instead of vendor, cash account instead of funding account, and sales lines.
 */
#include "routes/native_v1/sales_receipts_expenses/sales_receipt_records.h"

namespace corvane {

namespace sales_receipt_records {

// Keys are looked up by name in the select list below, so a key without a matching column or alias
// there cannot be read.
constexpr std::string_view kSalesReceiptKeys[] = {
    "id",           "book_id",       "customer_id", "journal_entry_id", "cash_account_id",
    "customer_code", "customer_name", "sales_receipt_number", "sale_date", "currency",
    "amount_total", "status",        "description", "created_at", "updated_at"};

}  // namespace sales_receipt_records

// Filled by position, in the struct's field order. The inner join leaves out a receipt whose
// customer row is missing.
const CashDocumentTable kSalesReceiptTable{
    "s.id, s.book_id, s.customer_id, s.journal_entry_id, s.cash_account_id, c.code AS customer_code, "
    "c.name AS customer_name, s.sales_receipt_number, s.sale_date, s.currency, s.amount_total, s.status, "
    "s.description, s.created_at, s.updated_at",
    "sales_receipts s JOIN customers c ON c.id = s.customer_id",
    "s",
    sales_receipt_records::kSalesReceiptKeys,
    "sales",
    "SALES_RECEIPT_NOT_FOUND",
    "sales receipt not found",
    "sales_receipts",
};

nlohmann::json sales_receipt_to_json(const SqlRow& row) { return cash_document_row_to_json(row, kSalesReceiptTable); }

nlohmann::json get_sales_receipt(db::Connection& conn, std::string_view book_id, std::string_view sales_receipt_id) {
    return get_cash_document(conn, kSalesReceiptTable, book_id, sales_receipt_id);
}

}  // namespace corvane
