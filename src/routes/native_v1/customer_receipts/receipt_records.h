#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The customer receipt as the API shows it: the row of `receipts` with its customer's
// code and name, completed by its control accounts (stored, else inferred from its
// entry), the attachment ids of its entry and its live recognition schedules. All reads
// run on the caller's connection, so inside a write they see the write's own changes.

namespace corvane {

// The columns receipt_to_json reads, in order, from "receipts r JOIN customers c".
inline constexpr std::string_view kReceiptColumns =
    "r.id, r.book_id, r.customer_id, r.journal_entry_id, r.ar_account_id, r.unapplied_account_id, c.code, c.name, "
    "r.receipt_number, r.receipt_date, r.currency, r.amount_total, r.unapplied_amount, r.status, "
    "r.deposit_account, r.description, r.created_at, r.updated_at";

// The 18 keys of one row selected with kReceiptColumns; NULL texts as null.
nlohmann::json receipt_to_json(const db::Statement& row);

// The enriched receipt; 404 "RECEIPT_NOT_FOUND" "receipt not found".
nlohmann::json get_receipt(db::Connection& conn, std::string_view book_id, std::string_view receipt_id);

// The stored ar_account_id (unapplied_account_id) trimmed when not blank, else the one
// active asset (liability) account the receipt's entry credits, else none.
std::optional<std::string> resolve_receipt_ar_account_id_from_value(db::Connection& conn, std::string_view book_id,
                                                                    const nlohmann::json& receipt);
std::optional<std::string> resolve_receipt_unapplied_account_id_from_value(db::Connection& conn,
                                                                           std::string_view book_id,
                                                                           const nlohmann::json& receipt);

// Overwrites ar_account_id and unapplied_account_id of each receipt with the resolved
// accounts or null; internal "receipt payload must be a JSON object" for a non-object.
void attach_receipt_control_account_fields(db::Connection& conn, std::string_view book_id,
                                           std::vector<nlohmann::json>& receipts);

// The three enrichments, in order, over the whole list.
void enrich_receipts(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json>& receipts);

}  // namespace corvane
