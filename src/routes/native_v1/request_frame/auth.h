#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"

// Bearer tokens, scopes and authorities. A token is never stored or compared in clear:
// api_tokens.token holds token_digest(secret), and every lookup digests the presented
// token first.

namespace corvane {

// The one scope a route requires. Compared exactly; no scope implies another.
enum class Scope { read, draft_write, post, admin };

std::string_view scope_name(Scope scope);

// Whether a passed scope check writes the token's last_used_at. A replayed write answers
// from its record and leaves it alone.
enum class TokenUse { record, leave };

// Lower-case hex SHA-256 of the secret: the form api_tokens.token holds.
std::string token_digest(std::string_view token);

// The token after "Bearer " in the Authorization header, trimmed. 400 "UNAUTHORIZED":
// "Authorization header is required", "expected Bearer token", "token cannot be blank".
std::string bearer_token(const HeaderList& headers);

// The same token, or none wherever bearer_token would refuse. Never fails.
std::optional<std::string> current_bearer_token(const HeaderList& headers);

// The request's active token must hold `scope`; then its last use is recorded. Inside a
// write's transaction the record belongs to the write. On a read connection (no
// transaction open) it is best effort and never waits: the use is queued for the
// background writer of token_use_queue.h, which stores it once the database is free.
// 400 "UNAUTHORIZED" (see bearer_token, "invalid API token"), 400 "FORBIDDEN"
// ("<scope> scope is required", or the principal mismatch below).
void ensure_scope(db::Connection& conn, const HeaderList& headers, Scope scope, TokenUse use = TokenUse::record);

// The request's active token must hold the authority (ASCII case ignored; "admin" grants
// every authority): else 400 "FORBIDDEN", "<authority> authority is required". Writes
// nothing.
void ensure_token_authority(db::Connection& conn, const HeaderList& headers, std::string_view authority);

// X-Principal-Id, when sent, may only name the authenticated token's own principal:
// else 400 "FORBIDDEN", "X-Principal-Id does not match the API token".
void ensure_principal_header_matches(const HeaderList& headers, std::string_view token_principal);

// The authorisation columns of the active token with that digest, if any.
struct ActiveToken {
    std::string scopes;
    std::string authority;
    std::string principal_id;
};
std::optional<ActiveToken> load_active_token(db::Connection& conn, std::string_view digest);

// A comma list as stored: each piece trimmed, empty pieces kept out.
std::vector<std::string_view> split_token_list(std::string_view stored);

}  // namespace corvane
