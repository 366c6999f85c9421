#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The invoice as the API shows it: the row of `invoices` with its customer's code and
// name, completed by four enrichments in this order: the receivables control account,
// the tax summary, the attachment ids and the source lines. All reads run on the
// caller's connection.

namespace corvane {

// The columns invoice_to_json reads, in order, from "invoices i JOIN customers c".
inline constexpr std::string_view kInvoiceColumns =
    "i.id, i.book_id, i.customer_id, i.journal_entry_id, i.ar_account_id, c.code, c.name, i.invoice_number, "
    "i.issue_date, i.due_date, i.currency, i.amount_total, i.amount_due, i.status, i.description, i.created_at, "
    "i.updated_at";

// The 17 keys of one row selected with kInvoiceColumns; NULL texts as null.
nlohmann::json invoice_to_json(const db::Statement& row);

// The enriched invoice; 404 "INVOICE_NOT_FOUND" "invoice not found".
nlohmann::json get_invoice(db::Connection& conn, std::string_view book_id, std::string_view invoice_id);

// get_invoice without "lines": its lines go to `lines`, as get_invoice would show them. With
// a `written_entry_id`, `lines` holds on the call that entry's lines as read (see
// PostedDocumentKind::read_apart_from_lines).
struct DocumentInputLine;
nlohmann::json get_invoice_apart_from_lines(db::Connection& conn, std::string_view book_id,
                                            std::string_view invoice_id, std::vector<DocumentInputLine>& lines,
                                            std::string_view written_entry_id = {});

// The enriched invoice with that number; 404 "INVOICE_NOT_FOUND" "invoice linked to
// credit note was not found".
nlohmann::json get_invoice_by_number(db::Connection& conn, std::string_view book_id, std::string_view number);

// The stored ar_account_id trimmed when not blank, else the one active asset account the
// invoice's entry debits, else none.
std::optional<std::string> resolve_invoice_ar_account_id_from_value(db::Connection& conn, std::string_view book_id,
                                                                    const nlohmann::json& invoice);

// Overwrites ar_account_id of each invoice with the resolved account or null; internal
// "invoice payload must be a JSON object" for an element that is no object.
void attach_invoice_control_account_fields(db::Connection& conn, std::string_view book_id,
                                           std::vector<nlohmann::json>& invoices);

// The four enrichments, in order, over the whole list.
void enrich_invoices(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json>& invoices);

}  // namespace corvane
