/*
 * Reads who is asking and under which request: the header readers fall back to fixed text, while
 * the principal lookup throws when the token does not resolve.
 */
#include "routes/native_v1/request_frame/request_context.h"

#include "error/api_error.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

std::string request_id(const HeaderList& headers) {
    if (auto id = header_string(headers, "X-Request-Id")) return *id;
    // A key "k1" gives "idem:k1", distinct from an X-Request-Id of "k1".
    if (auto key = header_string(headers, "Idempotency-Key")) return "idem:" + *key;
    return "inline-request";
}

std::string agent_id(const HeaderList& headers) {
    return header_string(headers, "X-Agent-Id").value_or("authorized-client");
}

std::string actor(const HeaderList& headers) { return agent_id(headers); }

std::string request_principal(db::Connection& conn, const HeaderList& headers) {
    std::string digest = token_digest(bearer_token(headers));
    std::optional<ActiveToken> token;
    try {
        token = load_active_token(conn, digest);
    } catch (const db::DbError& e) {
        // Only the lookup's database errors are translated; those of bearer_token pass through
        // unchanged.
        throw internal_db(e);
    }
    if (!token) throw ApiError::bad_request("UNAUTHORIZED", "invalid API token");
    ensure_principal_header_matches(headers, token->principal_id);
    return token->principal_id;
}

}  // namespace corvane
