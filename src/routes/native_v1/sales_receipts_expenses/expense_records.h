#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/lists/sql_values.h"
#include "routes/native_v1/sales_receipts_expenses/cash_document_records.h"

// The expense as the API shows it: the row of `expenses` with its vendor's code and name,
// completed by the tax summary, the attachment ids and the purchase lines.

namespace corvane {

extern const CashDocumentTable kExpenseTable;

// The 15 row keys of one row selected with kExpenseTable's select list.
nlohmann::json expense_to_json(const SqlRow& row);

// The completed expense; 404 "EXPENSE_NOT_FOUND" "expense not found".
nlohmann::json get_expense(db::Connection& conn, std::string_view book_id, std::string_view expense_id);

}  // namespace corvane
