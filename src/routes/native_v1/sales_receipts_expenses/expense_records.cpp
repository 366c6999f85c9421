/*
 * Describes the expenses table for the shared cash document code and binds that description to the
 * two expense readers. The SQL and the keys are data here; the reading itself happens in the
 * shared functions.
 */
#include "routes/native_v1/sales_receipts_expenses/expense_records.h"

namespace corvane {

namespace expense_records {

// Each name must match a column or alias in the select list below. The table keeps only a span
// over this array.
constexpr std::string_view kExpenseKeys[] = {
    "id",           "book_id",      "vendor_id", "journal_entry_id", "funding_account_id",
    "vendor_code",  "vendor_name",  "expense_number", "expense_date", "currency",
    "amount_total", "status",       "description", "created_at", "updated_at"};

}  // namespace expense_records

// Filled by position, so the order of the struct's fields matters. The inner join leaves out an
// expense whose vendor row is missing.
const CashDocumentTable kExpenseTable{
    "e.id, e.book_id, e.vendor_id, e.journal_entry_id, e.funding_account_id, v.code AS vendor_code, "
    "v.name AS vendor_name, e.expense_number, e.expense_date, e.currency, e.amount_total, e.status, e.description, "
    "e.created_at, e.updated_at",
    "expenses e JOIN vendors v ON v.id = e.vendor_id",
    "e",
    expense_records::kExpenseKeys,
    "purchase",
    "EXPENSE_NOT_FOUND",
    "expense not found",
    "expenses",
};

nlohmann::json expense_to_json(const SqlRow& row) { return cash_document_row_to_json(row, kExpenseTable); }

nlohmann::json get_expense(db::Connection& conn, std::string_view book_id, std::string_view expense_id) {
    return get_cash_document(conn, kExpenseTable, book_id, expense_id);
}

}  // namespace corvane
