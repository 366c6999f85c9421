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
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// Refunds: money paid back to a customer or received back from a vendor. Each refund is one
// row and one posted entry, in document mode (returned lines with their tax and stock) or
// balance mode (drawing down the customer's deposits or the vendor's advances). The two
// sides are mirrors; every flow reads only this descriptor, so a rule written once holds
// for both.
// A balance refund draws only what the party holds there (its receipts' or payments'
// unapplied cash less the balance refunds already drawn), so the account keeps its sign.

namespace corvane {

struct RefundSide {
    // The side as a posted-document kind with two modes: its words, table, party, lines,
    // stock, money line and balance account; creation and every action run the shared
    // flows over it.
    const PostedDocumentKind* document;
    std::string_view collection;    // "customer-refunds": the route's path segment
    std::string_view target_param;  // "customer_refund_target"
    // The party's code and name, joined from its table.
    std::string_view party_table;     // "customers"
    std::string_view party_code_key;  // "customer_code"
    std::string_view party_name_key;  // "customer_name"
};

const RefundSide& customer_refund_side();
const RefundSide& vendor_refund_side();

}  // namespace corvane
