#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/customers_vendors/counterparty_records.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/document_lines/document_lifecycle.h"
#include "routes/native_v1/items_and_inventory/document_inventory.h"
#include "routes/native_v1/lists/resource_list.h"

// Refunds: money paid back to a customer or received back from a vendor. Each refund is
// one row and one posted entry, in document mode (returned lines with their tax and
// stock) or balance mode (drawing down the customer's deposits or the vendor's
// advances). The two sides are mirrors; every flow reads only this descriptor, so a
// rule written once holds for both.
//
// Known limit: a balance refund draws the deposits or advances account but lowers no
// receipt's or payment's unapplied amount, so the same cash can be applied or refunded
// again and that account can go below zero.

namespace corvane {

enum class RefundMode { document, balance };

struct RefundSide {
    // Words of records and messages.
    std::string_view kind;        // "customer_refund": entry source type, stored-line owner, audit entity
    std::string_view word;        // "customer refund"
    std::string_view title;       // "Customer refund": default entry description
    std::string_view code_prefix;  // "CUSTOMER_REFUND": "CUSTOMER_REFUND_ALREADY_CANCELLED"
    std::string_view source_ref_prefix;  // "customer-refund": "customer-refund:CRF-0001"
    std::string_view collection;         // "customer-refunds": the route's path segment
    std::string_view target_param;       // "customer_refund_target"

    // Storage.
    DocumentNumbering numbering;
    PartyKind party;
    std::string_view party_column;  // "customer_id"
    std::string_view party_table;   // "customers"
    std::string_view party_code_key;  // "customer_code"
    std::string_view party_name_key;  // "customer_name"
    // The complete refund as the item route answers it; the side's 404 when missing.
    nlohmann::json (*read)(db::Connection& conn, std::string_view book_id, std::string_view refund_id);

    // Balance mode: the account the refund draws down.
    DefaultAccount refund_account;
    // Document mode: lines, their default business account and their stock.
    std::string_view direction;  // "sales" or "purchase"
    const DocumentAccountRules* line_accounts;
    std::string_view document_account_field;  // "revenue_account_id"
    // The document-level account from an optional reference, found or created and checked.
    std::string (*resolve_document_account)(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                            const std::optional<std::string>& reference, std::string_view field);
    DocumentInventoryDirection stock;
    // A vendor refund brings money in: the funding account is debited, first.
    bool funding_on_debit;

    ResourceListSpec list_spec;
};

const RefundSide& customer_refund_side();
const RefundSide& vendor_refund_side();

// "{CODE_PREFIX}_{suffix}".
std::string refund_code(const RefundSide& side, std::string_view suffix);
// The stored mode text read as a mode: "document" is document mode, anything else balance.
RefundMode refund_mode_of(std::string_view text);
std::string_view refund_mode_text(RefundMode mode);

}  // namespace corvane
