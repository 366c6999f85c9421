#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/lists/sql_values.h"
#include "routes/native_v1/sales_receipts_expenses/cash_document_records.h"

// The sales receipt as the API shows it: the row of `sales_receipts` with its customer's
// code and name, completed by the tax summary, the attachment ids and the sales lines.

namespace corvane {

extern const CashDocumentTable kSalesReceiptTable;

// The 15 row keys of one row selected with kSalesReceiptTable's select list.
nlohmann::json sales_receipt_to_json(const SqlRow& row);

// The completed sales receipt; 404 "SALES_RECEIPT_NOT_FOUND" "sales receipt not found".
nlohmann::json get_sales_receipt(db::Connection& conn, std::string_view book_id, std::string_view sales_receipt_id);

}  // namespace corvane
