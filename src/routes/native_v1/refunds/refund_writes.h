#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/refunds/refund_side.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"

// The steps the refund actions share: the refund as an action starts from it, the guards
// on its entry, the row update and the audited answer.

namespace corvane {

// The book, the caller's scope, then the refund (the side's 404 when missing).
nlohmann::json load_refund_for_action(Tx& tx, const RefundSide& side, std::string_view book_id,
                                      std::string_view refund_id);
bool refund_is_cancelled(const nlohmann::json& refund);
// The refund's journal_entry_id, else 409 "SUBLEDGER_NOT_POSTED" "{word} {message}".
std::string refund_entry_id(const RefundSide& side, const nlohmann::json& refund, std::string_view message);
// A posted entry's id, else the internal error with the message.
std::string new_refund_entry_id(const nlohmann::json& entry, const std::string& missing_message);
// One UPDATE of the side's table by book and id; `assignments` bind ?3 onwards.
template <typename... Values>
void update_refund_row(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                       std::string_view refund_id, std::string_view assignments, const Values&... values) {
    // The table comes from the fixed side descriptor, never from a request.
    run_cached(conn,
               "UPDATE " + quote_sql_identifier(side.numbering.table) + " SET " + std::string(assignments) +
                   " WHERE book_id = ?1 AND id = ?2",
               book_id, refund_id, values...);
}
// The refund read again, the audit row with it, 200.
WriteResult audited_refund(Tx& tx, const RefundSide& side, std::string_view book_id, std::string_view refund_id,
                           std::string_view action, const nlohmann::json& before);

}  // namespace corvane
