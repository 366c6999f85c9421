/*
 * Decides whether the bearer token of a request allows what a route asks. Both guards,
 * ensure_scope and ensure_token_authority, start in authenticate, which reads the header, digests
 * the token, loads its active row and checks the claimed principal; each then searches one of the
 * comma lists in that row. Only a granted scope check may record the token's use, either in place
 * or through the background queue. Refusals are thrown as ApiError, so a guard that returns has
 * granted access.
 */
#include "routes/native_v1/request_frame/auth.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/token_use_queue.h"
#include "state/timestamps.h"
#include "text/ascii.h"

namespace corvane {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kRecordTokenUseSql = "UPDATE api_tokens SET last_used_at = ?1 WHERE token = ?2";

ApiError unauthorized(std::string message) { return ApiError::bad_request("UNAUTHORIZED", std::move(message)); }
ApiError forbidden(std::string message) { return ApiError::bad_request("FORBIDDEN", std::move(message)); }

// Tab and printable ASCII only: DEL (127) and bytes from 128 up fail, and bearer_token then
// answers as if the header were missing.
bool is_header_byte(unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }

// The digest travels with the row so that recording the use needs no second hash of the token.
struct Caller {
    std::string digest;
    ActiveToken token;
};

Caller authenticate(db::Connection& conn, const HeaderList& headers) {
    std::string digest = token_digest(bearer_token(headers));
    std::optional<ActiveToken> active;
    // A database failure has to surface as an internal error; only a lookup that finds no active
    // row means an invalid token.
    try {
        active = load_active_token(conn, digest);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!active) throw unauthorized("invalid API token");
    ensure_principal_header_matches(headers, active->principal_id);
    return {std::move(digest), std::move(*active)};
}

void record_token_use(db::Connection& conn, const std::string& digest) {
    std::string now;
    // A clock failure fails the request even on a read, whereas a failed update on a read is only
    // logged.
    try {
        now = now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
    const bool inside_write = conn.in_transaction();
    // A read hands its use to the background writer and goes on; only a private in-memory
    // database, which no other connection can reach, is updated in place.
    const std::string file = conn.file_name();
    if (!inside_write && !file.empty()) {
        queue_token_use(file, digest, now);
        return;
    }
    try {
        auto& update = conn.cached(kRecordTokenUseSql);
        update.bind_all(now, digest).run();
    } catch (const db::DbError& e) {
        // Inside a write the update belongs to the write's transaction and fails with it.
        if (inside_write) throw internal_db(e);
        spdlog::warn("could not record API token use: {}", e.what());
    }
}

}  // namespace

std::string_view scope_name(Scope scope) {
    switch (scope) {
        case Scope::read: return "read";
        case Scope::draft_write: return "draft_write";
        case Scope::post: return "post";
        case Scope::admin: return "admin";
    }
    return "admin";
}

// Stored rows are found by this digest, so with another hash the tokens already in api_tokens
// would no longer match.
std::string token_digest(std::string_view token) { return crypto::sha256_hex(token); }

std::string bearer_token(const HeaderList& headers) {
    const std::string* value = find_header(headers, "Authorization");
    if (value == nullptr) throw unauthorized("Authorization header is required");
    for (unsigned char c : *value)
        if (!is_header_byte(c)) throw unauthorized("Authorization header is required");
    // The prefix is matched with its case and its space: "bearer abc" is refused here, while
    // "Bearer " followed by blanks passes and is refused as blank below.
    if (value->size() < kBearerPrefix.size() || value->compare(0, kBearerPrefix.size(), kBearerPrefix) != 0)
        throw unauthorized("expected Bearer token");
    std::string_view token = trim_white_space(std::string_view(*value).substr(kBearerPrefix.size()));
    if (token.empty()) throw unauthorized("token cannot be blank");
    return std::string(token);
}

// Repeats the prefix and blank rules of bearer_token with an empty result in place of each error,
// so a change to those rules belongs in both.
std::optional<std::string> current_bearer_token(const HeaderList& headers) {
    auto value = header_text(headers, "Authorization");
    if (!value || value->size() < kBearerPrefix.size() || value->compare(0, kBearerPrefix.size(), kBearerPrefix) != 0)
        return std::nullopt;
    std::string_view token = trim_white_space(std::string_view(*value).substr(kBearerPrefix.size()));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::optional<ActiveToken> load_active_token(db::Connection& conn, std::string_view digest) {
    auto& select = conn.cached(
        "SELECT scopes, authority, principal_id FROM api_tokens WHERE token = ?1 AND status = 'active'");
    select.bind(1, digest);
    if (!select.step()) return std::nullopt;
    // Copied into the token's own strings before the reset, which ends the row they are read from.
    ActiveToken token{select.column_text(0), select.column_text(1), select.column_text(2)};
    // Not left mid-step: a pending row would keep this connection's read snapshot open.
    select.reset();
    return token;
}

// The pieces are views into the stored text, which must outlive them. " read, ,post" gives "read"
// and "post".
std::vector<std::string_view> split_token_list(std::string_view stored) {
    std::vector<std::string_view> pieces;
    while (true) {
        size_t comma = stored.find(',');
        // With no comma left, find gives npos and substr takes the whole rest, so the last piece
        // needs no separator after it.
        std::string_view piece = trim_white_space(stored.substr(0, comma));
        if (!piece.empty()) pieces.push_back(piece);
        if (comma == std::string_view::npos) break;
        stored.remove_prefix(comma + 1);
    }
    return pieces;
}

void ensure_principal_header_matches(const HeaderList& headers, std::string_view token_principal) {
    auto claimed = header_text(headers, "X-Principal-Id");
    if (claimed && *claimed != token_principal) throw forbidden("X-Principal-Id does not match the API token");
}

void ensure_scope(db::Connection& conn, const HeaderList& headers, Scope scope, TokenUse use) {
    Caller caller = authenticate(conn, headers);
    const std::string_view required = scope_name(scope);
    bool granted = false;
    for (std::string_view piece : split_token_list(caller.token.scopes))
        if (piece == required) granted = true;
    if (!granted) throw forbidden(std::string(required) + " scope is required");
    // Comes after the scope test, so a refused request leaves last_used_at as it was.
    if (use == TokenUse::record) record_token_use(conn, caller.digest);
}

// Authenticates afresh from the headers, so it does not depend on an earlier ensure_scope.
void ensure_token_authority(db::Connection& conn, const HeaderList& headers, std::string_view authority) {
    Caller caller = authenticate(conn, headers);
    const std::string_view wanted = trim_white_space(authority);
    for (std::string_view piece : split_token_list(caller.token.authority))
        if (ascii_iequals(piece, wanted) || ascii_iequals(piece, "admin")) return;
    throw forbidden(std::string(authority) + " authority is required");
}

}  // namespace corvane
