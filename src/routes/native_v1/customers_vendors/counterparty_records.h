#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/customers_vendors/counterparty_name_key.h"
#include "routes/native_v1/lists/sql_values.h"

// Customers and vendors are twins: one table each, the same twenty columns but for the
// control account (receivables for customers, payables for vendors), the same routes and
// rules. Every routine of this folder takes the kind's descriptor and reads its names,
// codes and tables from there; a table name in SQL comes only from a descriptor.

namespace corvane {

enum class PartyKind { customer, vendor };

// A table whose rows name a party and move to the survivor when it absorbs a duplicate.
struct PartyDocumentTable {
    std::string_view table;      // "invoices"
    std::string_view count_key;  // "updated_invoice_count", in the merge record
    bool in_merge_answer;        // the two counts the merge answer carries
};

struct CounterpartyKind {
    PartyKind kind;
    NameKeyTable name_table;
    std::string_view table;             // "customers"
    std::string_view word;              // "customer": audit entity type and messages
    std::string_view code_prefix;       // "CUST"
    std::string_view code_sequence;     // "customer_code"
    std::string_view code_conflict;     // "CUSTOMER_CODE_EXISTS"
    std::string_view name_conflict;     // "CUSTOMER_NAME_EXISTS"
    std::string_view not_found;         // "CUSTOMER_NOT_FOUND"
    std::string_view action_not_found;  // "CUSTOMER_ACTION_NOT_FOUND"
    std::string_view merge_self;        // "CUSTOMER_MERGE_SELF"
    std::string_view target_param;      // "customer_target"
    std::string_view party_id_key;      // "customer_id": the party's column on documents and key in payloads
    std::string_view control_field;     // "default_ar_account_id"
    std::string_view control_type;      // "asset"
    std::string_view unapplied_type;    // "liability"
    std::string_view control_payload_key;  // "ar_account_id"
    std::span<const PartyDocumentTable> documents;
};

const CounterpartyKind& counterparty_kind(PartyKind kind);
inline const CounterpartyKind& customer_kind() { return counterparty_kind(PartyKind::customer); }
inline const CounterpartyKind& vendor_kind() { return counterparty_kind(PartyKind::vendor); }

// The Customer or Vendor object of a row holding every column of the kind's table, read
// by name: twenty keys, a NULL column as null, default_dimensions the stored array (an
// empty one when the text is blank, unreadable or not an array). A missing column or a
// NULL required one throws db::DbError.
nlohmann::json counterparty_to_json(const CounterpartyKind& kind, const SqlRow& row);
nlohmann::json customer_to_json(const db::Statement& row);
nlohmann::json vendor_to_json(const db::Statement& row);

// The party of the book as its JSON. 404 "{KIND}_NOT_FOUND" "{kind} not found"; a
// database failure is internal "database error: ...".
nlohmann::json get_counterparty(db::Connection& conn, const CounterpartyKind& kind, std::string_view book_id,
                                std::string_view party_id);
nlohmann::json get_customer(db::Connection& conn, std::string_view book_id, std::string_view customer_id);
nlohmann::json get_vendor(db::Connection& conn, std::string_view book_id, std::string_view vendor_id);

// The check every document workflow makes on the party it names, whatever the party's
// status: 404 "{KIND}_NOT_FOUND" "related party not found" when the book has no such row.
void ensure_party_exists(db::Connection& conn, PartyKind kind, std::string_view book_id, std::string_view party_id);

}  // namespace corvane
