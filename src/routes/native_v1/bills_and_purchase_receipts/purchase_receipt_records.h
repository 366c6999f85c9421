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

// The columns purchase_receipt_to_json reads, in order, from kPurchaseReceiptSources.
inline constexpr std::string_view kPurchaseReceiptColumns =
    "pr.id, pr.book_id, pr.vendor_id, pr.journal_entry_id, pr.accrual_account_id, pr.linked_bill_id, "
    "pr.purchase_receipt_number, pr.receipt_date, pr.currency, pr.exchange_rate, pr.amount_total, pr.status, "
    "pr.description, pr.created_at, pr.updated_at, v.code, v.name, b.bill_number";

// The receipt with its vendor, and the bill of its book that cleared it.
inline constexpr std::string_view kPurchaseReceiptSources =
    "purchase_receipts pr JOIN vendors v ON v.id = pr.vendor_id "
    "LEFT JOIN bills b ON b.id = pr.linked_bill_id AND b.book_id = pr.book_id";

// The keys of those columns, in order.
inline constexpr std::string_view kPurchaseReceiptRowKeys[] = {
    "id",           "book_id",       "vendor_id", "journal_entry_id", "accrual_account_id", "linked_bill_id",
    "purchase_receipt_number", "receipt_date", "currency", "exchange_rate", "amount_total", "status",
    "description",  "created_at",    "updated_at", "vendor_code", "vendor_name", "linked_bill_number"};

// The 18 keys of one row selected with kPurchaseReceiptColumns; NULL texts as null.
nlohmann::json purchase_receipt_to_json(const db::Statement& row);

// The attachment ids, then the purchase lines, over the whole list.
void enrich_purchase_receipts(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json>& receipts);

}  // namespace corvane
