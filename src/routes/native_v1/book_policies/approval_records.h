#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// Approval requests and their history: the ApprovalRequest object, the action
// vocabulary, the event writer and the grant rule of approvers.

namespace corvane {

// Far enough ahead that a request without an expiry never expires.
inline constexpr std::string_view kApprovalNeverExpires = "9999-12-31T23:59:59.999Z";

// The canonical action of an accepted spelling (case, ":" for ".", "-" for "_" and
// surrounding blanks are forgiven); else 400 "action is not supported for approvals".
std::string normalize_approval_action(std::string_view action);

// A row of kApprovalRowSelect: the 19 columns of approval_requests as texts or nulls and
// `covered_entries` (covered_entries_json of its requested event), keys in byte order.
nlohmann::json approval_to_json(const db::Statement& row);

// Every column of approval_requests (as `r`), and the details of the request's "requested"
// event as `requested_details`; a WHERE clause on `r` follows.
inline constexpr std::string_view kApprovalRowSelect = R"(
    SELECT r.*, (SELECT e.details_json FROM approval_events e
                 WHERE e.approval_id = r.id AND e.event_type = 'requested' ORDER BY e.rowid LIMIT 1) AS requested_details
    FROM approval_requests r)";

// The request with this id in this book; 404 "APPROVAL_NOT_FOUND" "approval not found".
nlohmann::json get_approval_from_conn(db::Connection& conn, std::string_view book_id, std::string_view approval_id);

// The details of the approval's "requested" event; null when it has none.
nlohmann::json approval_requested_details(db::Connection& conn, std::string_view approval_id);

// Each trimmed, non-empty piece of a batch target's comma-separated entry ids, in order.
std::vector<std::string> batch_target_entry_ids(std::string_view target_id);

// The drafts an approval of posting covers: the target of "entry.post", the entries of an
// "entry.batch_post" target. None for every other action.
std::vector<std::string> approval_covered_entry_ids(std::string_view action, std::string_view target_id);

// What an approval shows of what it covers, so that an approver can tell the drafts before
// them from the ones requested: per covered entry {"id", "request_id", "updated_at"}, the
// entry's request id (as the entry shows it) and time of its last write when the approval
// was requested, as its requested event recorded them (`entry_writes`); both null where the
// event recorded none (an earlier build's request, an auto-approval, an entry the book
// lacked). An empty array for the other actions.
nlohmann::json covered_entries_json(std::string_view action, std::string_view target_id,
                                    const nlohmann::json& requested_details);

// Appends one approval_events row stamped with the current time. Internal error on a
// clock or database failure.
void write_approval_event(db::Connection& conn, std::string_view approval_id, std::string_view event_type,
                          std::string_view actor_principal_id, const std::optional<std::string>& actor_agent_id,
                          const std::optional<nlohmann::json>& details);

// Whether an active grant of the principal covers the approval scope: "*", a prefix
// ending in "*", or the exact scope; both sides trimmed and ASCII-lower-cased.
bool principal_has_approval_grant(db::Connection& conn, std::string_view principal_id, std::string_view scope);

// Plain text comparison, the way expiry texts are stored and compared: expired only when
// strictly before now; an empty expiry never expires.
bool approval_expired(std::string_view expires_at, std::string_view now);

}  // namespace corvane
