#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// The approval gate of the sensitive actions: posting an entry ("entry.post"), posting a
// batch ("entry.batch_post", target = the entry ids joined by ","), reversing an entry
// ("entry.reverse") and the period transitions ("period.close", "period.soft_close",
// "period.reopen", target = the period id). It runs inside the caller's write
// transaction, before the caller changes anything, and leaves approval_consumptions rows
// under the request id (request_id of the headers); the schema's guards let the
// entry's or period's change through only when those rows exist. It never commits; an
// ApiError it throws ends the request and the write frame rolls everything back.
//
// The payload is always the caller's request body without its top-level "approval_id"
// (payload_without_keys(body, {"approval_id"})), read with
// optional_present_string(body, "approval_id").

namespace corvane {

// "book:" + book id + ":" + action + ":" + target id, nothing trimmed.
std::string approval_scope(std::string_view book_id, std::string_view action, std::string_view target_id);

// scoped_request_hash of the approval scope and the payload: what a maker's request binds.
std::string approval_payload_hash(std::string_view book_id, std::string_view action, std::string_view target_id,
                                  const nlohmann::json& payload);

// What a request for an approval of posting ("entry.post", "entry.batch_post") records of
// the entries it covers, for its "requested" event, by entry id (null for an id the book
// lacks): each entry's posting content hash (`entry_hashes`), and its last write
// (`entry_writes`: {"request_id", "updated_at"} of its row). None for every other action.
std::optional<nlohmann::json> approval_entry_hashes(db::Connection& conn, std::string_view book_id,
                                                    std::string_view action, std::string_view target_id);
std::optional<nlohmann::json> approval_entry_writes(db::Connection& conn, std::string_view book_id,
                                                    std::string_view action, std::string_view target_id);

// The approver's side of the same cover (the ApprovalRequest as stored). A request the book
// brought along from a bundle import, of any action, is refused as it is at use. An approval
// of posting is approved only while every entry it covers is unchanged since it was
// requested, so what is approved is what will post: a change ends the request for good,
// whatever the entry reads later. A changed one is 400 "APPROVAL_PAYLOAD_MISMATCH" "entry
// <id> changed since its approval was requested; a new approval must be requested"; the
// request keeps its status. Nothing for every other request.
void ensure_approval_can_be_given(db::Connection& conn, std::string_view book_id, const nlohmann::json& approval);

// True exactly for: "light" with entry.post, entry.batch_post, entry.reverse, period.close;
// "standard" with entry.post, entry.batch_post. Nothing else, "strict" included.
bool approval_level_allows_auto(std::string_view approval_level, std::string_view action);

// With an approval id: consume_approval (the book's level is not consulted). Without one:
// when the book's level auto-approves the action, records a request born "consumed" with
// its three events and consumption rows; else 400 "VALIDATION_FAILED" "approval_id is
// required for this action under current approval_level" at "approval_id". A missing
// book is 404 "BOOK_NOT_FOUND".
void consume_or_auto_approval(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                              const std::optional<std::string>& approval_id, std::string_view action,
                              std::string_view target_id, const nlohmann::json& payload);

// Consumes one approved request of the book for exactly this action, target and payload.
// Refusals in order: 404 "APPROVAL_NOT_FOUND", 400 "APPROVAL_EXPIRED",
// "APPROVAL_NOT_APPROVED", "APPROVAL_ACTION_MISMATCH", "APPROVAL_TARGET_MISMATCH",
// "APPROVAL_SCOPE_MISMATCH", "APPROVAL_PAYLOAD_MISMATCH", 409 "APPROVAL_ALREADY_CONSUMED".
// An approval of posting also covers its entries as they were when it was requested: one
// written since (its last write no longer the one recorded, or its content hash; for a
// request recorded without writes, an entry updated after the request), even back to what
// it was, is "APPROVAL_PAYLOAD_MISMATCH" "entry <id> changed since its approval was requested;
// a new approval must be requested".
// A request opened before its book was imported from a bundle binds the source book, so it
// can never be used here: after the action's check, its refusal, and one at approval, says
// that approvals do not move with a book bundle and a new one must be requested.
// The period soft-close and reopen call it directly (they always need an approval).
void consume_approval(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                      std::string_view approval_id, std::string_view action, std::string_view target_id,
                      const nlohmann::json& payload);

// One row for (action, target); for "entry.batch_post" also one ("entry.post", id) for
// every trimmed, non-empty piece of the comma-separated target, in order. A row an earlier
// write left for the same pair and request id (a write retried with its key after its
// stored answer is gone) stands for this one; a pair repeated within the target is the
// internal "database error: ...".
void write_approval_consumptions(db::Connection& conn, std::string_view approval_id, std::string_view book_id,
                                 std::string_view action, std::string_view target_id, std::string_view request_id,
                                 std::string_view consumed_at);

// The reversal of a document's posted entry: the body's approval_id, the gate for
// "entry.reverse" on the entry with the body without approval_id, then reverse_entry with
// the reversal input; returns the reversal result.
nlohmann::json reverse_entry_with_request_approval(db::Connection& conn, const HeaderList& headers,
                                                   std::string_view book_id, std::string_view entry_id,
                                                   const nlohmann::json& request_body,
                                                   const nlohmann::json& reversal_input);

}  // namespace corvane
