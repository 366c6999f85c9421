#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// Who asked for a change and under which request, from the request headers.

namespace corvane {

// The trusted header text: present, tab or visible ASCII only, not blank; trimmed.
inline std::optional<std::string> header_string(const HeaderList& headers, std::string_view name) {
    return header_text(headers, name);
}

// X-Request-Id, else "idem:" and the Idempotency-Key, else "inline-request".
std::string request_id(const HeaderList& headers);
// X-Agent-Id, else "authorized-client".
std::string agent_id(const HeaderList& headers);
// The acting agent recorded as the performer of a step: the agent_id rule.
std::string actor(const HeaderList& headers);

// The principal behind the request: the principal_id of its active bearer token. An
// X-Principal-Id header may only repeat it (400 "FORBIDDEN" otherwise); it never stands
// in for the token. Errors of bearer_token, 400 "UNAUTHORIZED" "invalid API token", or
// the internal database error. Writes nothing.
std::string request_principal(db::Connection& conn, const HeaderList& headers);

}  // namespace corvane
