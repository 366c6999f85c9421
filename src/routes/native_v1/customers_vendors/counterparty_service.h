#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/customers_vendors/counterparty_records.h"

// The operations on customers and vendors: the defaults a new document takes from its
// party, and the writes of the party routes. Each runs on the caller's connection; the
// writes belong inside the write frame's transaction, after its book and scope checks.
// Failures are ApiError; a database failure is internal "database error: ...".

namespace corvane {

// A copy of a document payload completed from its party's defaults: "dimensions" merged
// with the party's default links (explicit links first), and the control account key
// (ar_account_id or ap_account_id) and unapplied_account_id set from the party where the
// payload lacks the key altogether (a key present with null or "" keeps its value).
// The party id is read from "customer_id" / "vendor_id": "{key} is required", then
// 404 "CUSTOMER_NOT_FOUND" / "VENDOR_NOT_FOUND".
nlohmann::json counterparty_payload_with_defaults(db::Connection& conn, const CounterpartyKind& kind,
                                                  std::string_view book_id, const nlohmann::json& payload);
nlohmann::json customer_payload_with_defaults(db::Connection& conn, std::string_view book_id,
                                              const nlohmann::json& payload);
nlohmann::json vendor_payload_with_defaults(db::Connection& conn, std::string_view book_id,
                                            const nlohmann::json& payload);

// A new party from a create payload: the code given (kept as sent, free ignoring ASCII
// case) or drawn from the kind's sequence, a name no other party of the book has after
// normalisation, typed default accounts, default links, status. Audited "create".
// Returns the party's JSON.
nlohmann::json create_counterparty(db::Connection& conn, const CounterpartyKind& kind, std::string_view book_id,
                                   const HeaderList& headers, const nlohmann::json& payload);

// Changes the fields the patch payload carries (a present code is upper-cased); the
// name guard runs every time. Audited "update". Returns the party read back.
nlohmann::json patch_counterparty(db::Connection& conn, const CounterpartyKind& kind, std::string_view book_id,
                                  std::string_view party_id, const HeaderList& headers,
                                  const nlohmann::json& payload);

// Folds the party named by "source_customer_id" / "source_vendor_id" into the survivor:
// every document and recurring template that names the source moves to the survivor
// with one timestamp, both are audited "merge" (source first) and the source row is
// deleted. Returns the merge answer.
nlohmann::json merge_counterparty(db::Connection& conn, const CounterpartyKind& kind, std::string_view book_id,
                                  std::string_view survivor_id, const HeaderList& headers,
                                  const nlohmann::json& payload);

}  // namespace corvane
