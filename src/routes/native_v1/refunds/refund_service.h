#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "http/message.h"
#include "routes/native_v1/refunds/refund_side.h"
#include "routes/native_v1/request_frame/write_frame.h"

// The writes of a refund, each inside the write frame's transaction and each starting with
// the book, then the caller's scope; every one answers with the refund as its reader
// returns it after the change and writes one audit row on it.
//   create   number, accounts, lines or amount, the entry, the stock, the row, its lines;
//   replace  decides the mode again, reverses the entry and its stock, posts the
//            replacement as creation builds it; matched statement lines follow.
// Cancel and reopen are the posted-document flows over the side's kind (the reversal and
// the stock in both modes; a reopen stores lines again only in document mode).

namespace corvane {

WriteResult create_refund(Tx& tx, const RefundSide& side, std::string_view book_id, const nlohmann::json& payload);
WriteResult replace_refund(Tx& tx, const RefundSide& side, std::string_view book_id, std::string_view refund_id,
                           const nlohmann::json& payload);

// POST .../{collection}/{id}:{action}: :add-attachments, :remove-attachments, :replace,
// :cancel, :reopen, each in its own write frame, through the posted-document action route.
HttpResponse dispatch_refund_action(Request& req, const RefundSide& side);

// The balance-mode account the refund draws down: the reference, else the side's default
// (found or created); it may not be the funding account, or the refund would offset itself
// (400 "{CODE_PREFIX}_FUNDING_ACCOUNT_CONFLICT" at funding_account_id).
std::string resolve_balance_refund_account(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                                           const HeaderList& headers, const std::optional<std::string>& reference,
                                           std::string_view funding_account_id);

}  // namespace corvane
