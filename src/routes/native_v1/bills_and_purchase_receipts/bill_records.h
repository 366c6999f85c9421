#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The bill as the API shows it: the row of `bills` with its vendor's code and name and
// its linked purchase receipt ids, completed by four enrichments in this order: the
// payables control account, the tax summary, the attachment ids and the source lines.
// All reads run on the caller's connection.

namespace corvane {

// The columns bill_to_json reads, in order, from "bills b JOIN vendors v".
inline constexpr std::string_view kBillColumns =
    "b.id, b.book_id, b.vendor_id, b.journal_entry_id, b.ap_account_id, v.code, v.name, b.bill_number, "
    "b.issue_date, b.due_date, b.currency, b.amount_total, b.amount_due, b.status, b.description, b.created_at, "
    "b.updated_at, b.purchase_receipt_ids_json";

// The 18 keys of one row selected with kBillColumns; NULL texts as null, and stored
// receipt ids that are not a JSON array of strings as [].
nlohmann::json bill_to_json(const db::Statement& row);

// The enriched bill; 404 "BILL_NOT_FOUND" "bill not found".
nlohmann::json get_bill(db::Connection& conn, std::string_view book_id, std::string_view bill_id);

// The enriched bill with that number; 404 "BILL_NOT_FOUND" "bill linked to credit note
// was not found".
nlohmann::json get_bill_by_number(db::Connection& conn, std::string_view book_id, std::string_view number);

// The stored ap_account_id trimmed when not blank, else the one active liability account
// the bill's entry credits, else none.
std::optional<std::string> resolve_bill_ap_account_id_from_value(db::Connection& conn, std::string_view book_id,
                                                                 const nlohmann::json& bill);

// Sets every bill's ap_account_id to the resolved payables control account (null when
// none); an item that is not an object: 500 "bill payload must be a JSON object".
void attach_bill_control_account_fields(db::Connection& conn, std::string_view book_id,
                                        std::vector<nlohmann::json>& bills);

// The four enrichments, in order, over the whole list.
void enrich_bills(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json>& bills);

}  // namespace corvane
