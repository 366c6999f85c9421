#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/refunds/refund_side.h"

// The refund as the API shows it: its row with the party's code and name (17 keys),
// completed by the tax amounts, the attachment ids and, in document mode, the lines of its
// entry (22 keys). All reads run on the caller's connection, so a write sees its own
// uncommitted row.

namespace corvane {

// The 17 row keys of one row selected by the side's refund query; NULL texts as null.
nlohmann::json refund_to_json(const RefundSide& side, const db::Statement& row);
nlohmann::json customer_refund_to_json(const db::Statement& row);
nlohmann::json vendor_refund_to_json(const db::Statement& row);

// The complete refund; 404 "{CODE_PREFIX}_NOT_FOUND" "{word} not found".
nlohmann::json get_refund(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                          std::string_view refund_id);
nlohmann::json get_customer_refund(db::Connection& conn, std::string_view book_id, std::string_view refund_id);
nlohmann::json get_vendor_refund(db::Connection& conn, std::string_view book_id, std::string_view refund_id);

// The three completion steps, each over the whole list.
void enrich_refunds(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                    std::vector<nlohmann::json>& refunds);

// What the side's refund query selects, in refund_to_json's order, and its FROM clause:
// the refund table as "r" joined with the party table as "p" on the party id alone.
const std::string& refund_select_list(const RefundSide& side);
const std::string& refund_from_clause(const RefundSide& side);

// The members a row answers before enrichment.
std::span<const std::string_view> refund_row_members(const RefundSide& side);

}  // namespace corvane
