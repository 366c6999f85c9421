#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"
#include "routes/native_v1/cash_application/cash_application_side.h"

// The read-only application workspace of a cash side: up to four open cash documents
// (the selected one first), the selected document's open counter-documents in its
// currency (the requested one first), what the selected document can still allocate and
// what the listed counter-documents still owe. Candidates are read oldest first and the
// reading stops once the preview is full, so the answer is the one a full read cut to
// the preview would give. A cash document offers its unapplied amount up to what its party
// still holds in its currency.

namespace corvane {

struct ApplyWorkspaceSide {
    // Query parameters and response keys.
    std::string_view cash_param;        // "receipt_id"
    std::string_view counter_param;     // "invoice_id"
    std::string_view party_param;       // "customer_id", also the party column of both tables
    std::string_view cash_list_key;     // "receipts"
    std::string_view counter_list_key;  // "invoices"
    std::string_view allocatable_key;   // "selected_receipt_allocatable"
    std::string_view balance_key;       // "open_invoice_balance"
    std::string_view schedule_source_kind;  // "receipt"
    std::string_view cash_date_key;     // "receipt_date": whose policy gives the figures' places

    // "SELECT {columns} FROM {table} {alias} JOIN {parties} ...": the record's reader query
    // without conditions, and the alias of its table.
    std::string_view cash_select;
    std::string_view cash_alias;
    nlohmann::json (*cash_to_json)(const db::Statement& row);
    std::string_view counter_select;
    std::string_view counter_alias;
    nlohmann::json (*counter_to_json)(const db::Statement& row);
    // Completes counter objects in place with their control account and tax fields.
    void (*complete_counters)(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json>& counters);
    // Empty for a side whose counter-documents may sit on any control account; else the
    // member that must match between the selected cash document and each counter-document.
    std::string_view control_match_key;
    // The side's application flow, whose deposit check bounds what the workspace offers.
    const CashApplicationSide& (*application_side)();
};

// GET /v1/books/{book_id}/workspaces/apply-…: scope "read", then the book.
HttpResponse get_apply_workspace(Request& req, const ApplyWorkspaceSide& side);

// The first item whose "id" is `chosen` moved to the front (others keep their order),
// then the list cut to `limit`.
std::vector<nlohmann::json> preview_workspace_items(std::vector<nlohmann::json> items,
                                                    const std::optional<std::string>& chosen, size_t limit);

// "gross_amount_due" when a non-blank text, else "amount_due" when a text, else zero,
// read untrimmed; "invalid decimal" at "amount_due".
Decimal workspace_open_amount(const nlohmann::json& document);

}  // namespace corvane
