#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The purchase receipt as the API shows it: the row with its vendor's code and name and
// the number of the bill that cleared it, then its attachment ids and its source lines.

namespace corvane {

// The enriched receipt; 404 "PURCHASE_RECEIPT_NOT_FOUND" "purchase receipt not found".
nlohmann::json get_purchase_receipt(db::Connection& conn, std::string_view book_id, std::string_view receipt_id);

// The book's receipts, enriched.
std::vector<nlohmann::json> list_book_purchase_receipts(db::Connection& conn, std::string_view book_id);

}  // namespace corvane
