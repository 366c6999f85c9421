#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

// Approval requests and their history: the ApprovalRequest object, the action
// vocabulary, the event writer and the grant rule of approvers.

namespace corvane {

// Far enough ahead that a request without an expiry never expires.
inline constexpr std::string_view kApprovalNeverExpires = "9999-12-31T23:59:59.999Z";

// The canonical action of an accepted spelling (case, ":" for ".", "-" for "_" and
// surrounding blanks are forgiven); else 400 "action is not supported for approvals".
std::string normalize_approval_action(std::string_view action);

// A SELECT * row of approval_requests: the 19 columns as texts or nulls, keys in byte order.
nlohmann::json approval_to_json(const db::Statement& row);

// The request with this id in this book; 404 "APPROVAL_NOT_FOUND" "approval not found".
nlohmann::json get_approval_from_conn(db::Connection& conn, std::string_view book_id, std::string_view approval_id);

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
