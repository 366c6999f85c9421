#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The payment as the API shows it: the row of `payments` with its vendor's code and name,
// completed by three enrichments in this order: the payables control and vendor advances
// accounts, the attachment ids of its entry, and its linked recognition schedules. All
// reads run on the caller's connection, so a write sees its own changes.

namespace corvane {

// The columns payment_to_json reads, in order, from "payments p JOIN vendors v".
inline constexpr std::string_view kPaymentColumns =
    "p.id, p.book_id, p.vendor_id, p.journal_entry_id, p.ap_account_id, p.unapplied_account_id, v.code, v.name, "
    "p.payment_number, p.payment_date, p.currency, p.amount_total, p.unapplied_amount, p.status, "
    "p.funding_account, p.description, p.created_at, p.updated_at";

// The 18 keys of one row selected with kPaymentColumns, stored values unchanged; the
// nullable columns as null when NULL.
nlohmann::json payment_to_json(const db::Statement& row);

// The enriched payment; 404 "PAYMENT_NOT_FOUND" "payment not found".
nlohmann::json get_payment(db::Connection& conn, std::string_view book_id, std::string_view payment_id);

// The stored ap_account_id (unapplied_account_id) trimmed when not blank, else the one
// active liability (asset) account the payment's entry debits, else none.
std::optional<std::string> resolve_payment_ap_account_id_from_value(db::Connection& conn, std::string_view book_id,
                                                                    const nlohmann::json& payment);
std::optional<std::string> resolve_payment_unapplied_account_id_from_value(db::Connection& conn,
                                                                           std::string_view book_id,
                                                                           const nlohmann::json& payment);

// Sets ap_account_id and unapplied_account_id of every payment to the resolved accounts
// (null when none); an item that is not an object: 500 "payment payload must be a JSON object".
void attach_payment_control_account_fields(db::Connection& conn, std::string_view book_id,
                                           std::vector<nlohmann::json>& payments);

// The three enrichments, in order, over the whole list.
void enrich_payments(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json>& payments);

}  // namespace corvane
