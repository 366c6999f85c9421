/*
 * Holds the rules for issuing API tokens: what a preset grants, how the creation body is read,
 * what a secret looks like and who may ask for one. A creation request first passes
 * ensure_can_create_api_token, then its body becomes an input with a preset, and the preset
 * selects the constant lists that are stored. Nothing here writes to the database; the one query
 * loads the caller's token by its digest.
 */
#include "routes/admin_console/api_token_service.h"

#include <arpa/inet.h>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

namespace {

// A piece of a stored comma list equal to `wanted`, ASCII case ignored.
bool has_piece(std::string_view stored, std::string_view wanted) {
    // Whole pieces are compared, so a stored "administrator" does not count as "admin".
    for (std::string_view piece : split_token_list(stored))
        if (ascii_iequals(piece, wanted)) return true;
    return false;
}

std::string uuid_hex(const std::string& uuid) {
    std::string hex;
    // A UUID's 36 characters less its four hyphens.
    hex.reserve(32);
    for (char c : uuid)
        if (c != '-') hex.push_back(c);
    return hex;
}

}  // namespace

// The lists are function statics, so the returned reference stays valid for the rest of the
// program and callers need no copy.
const ApiTokenPresetLists& api_token_preset_lists(ApiTokenPreset preset) {
    static const ApiTokenPresetLists owner{
        "owner", {"maker", "approver", "admin"}, {"read", "draft_write", "post", "admin"}, {"*"}};
    static const ApiTokenPresetLists bookkeeper{"bookkeeper", {"maker"}, {"read", "draft_write", "post"}, {}};
    static const ApiTokenPresetLists approver{"approver", {"approver"}, {"read", "post"}, {"*"}};
    switch (preset) {
        case ApiTokenPreset::owner: return owner;
        case ApiTokenPreset::bookkeeper: return bookkeeper;
        case ApiTokenPreset::approver: return approver;
    }
    // Reached only by a value outside the enum; it gets the one preset without grant scopes.
    return bookkeeper;
}

ApiTokenPreset normalize_api_token_preset(std::string_view text) {
    // Trimming comes before the replacement below, so outer spaces never become underscores: "
    // Owner " gives "owner".
    std::string name = ascii_lower(trim_white_space(text));
    for (auto& c : name)
        if (c == '-' || c == ' ') c = '_';
    if (name == "owner") return ApiTokenPreset::owner;
    if (name == "maker" || name == "bookkeeper") return ApiTokenPreset::bookkeeper;
    if (name == "approver") return ApiTokenPreset::approver;
    throw validation_failed("preset must be owner, bookkeeper, or approver", "preset");
}

ApiTokenCreateInput parse_api_token_create_payload(const nlohmann::json& payload) {
    // A token's rights come from its preset alone; a body that tries to choose them is refused
    // rather than answered with a token that holds other rights than it asked for.
    for (const char* field : {"scopes", "authority"})
        if (payload.is_object() && payload.contains(field))
            throw validation_failed(std::string(field) +
                                        " cannot be chosen; choose the token's rights with preset "
                                        "(owner, bookkeeper, or approver)",
                                    field);
    std::string label = required_string(payload, "label");
    std::string principal_id = required_string(payload, "principal_id");
    std::string preset = required_string(payload, "preset");
    // The preset is interpreted last, so an unknown name is reported only once all three fields
    // are present.
    return {std::move(label), std::move(principal_id), normalize_api_token_preset(preset)};
}

std::string new_api_token_secret() {
    // 4 + 32 + 1 + 32 = 69 characters.
    return "cvx_" + uuid_hex(crypto::uuid_v4()) + "_" + uuid_hex(crypto::uuid_v4());
}

bool is_loopback_peer(std::string_view peer) {
    if (peer.empty()) return false;
    // "[::1]:8080" is cut to "[::1]". Without a closing bracket, find gives npos, npos + 1 wraps
    // to 0, and the empty piece does not match.
    if (peer.front() == '[') return peer.substr(0, peer.find(']') + 1) == "[::1]";
    std::string host(peer.substr(0, peer.rfind(':')));
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

void ensure_can_create_api_token(db::Connection& conn, const HeaderList& headers, std::string_view peer) {
    auto token = current_bearer_token(headers);
    if (!token) throw ApiError::bad_request("UNAUTHORIZED", "Authorization header is required");
    std::optional<ActiveToken> caller;
    try {
        caller = load_active_token(conn, token_digest(*token));
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to load API token authorization: ") + e.what());
    }
    if (!caller) throw ApiError::bad_request("UNAUTHORIZED", "invalid API token");
    // Checked before any scope, so even an admin token is refused when the principal header does
    // not match.
    ensure_principal_header_matches(headers, caller->principal_id);

    if (has_piece(caller->scopes, "admin")) return;
    // All three must hold: a loopback peer, the local_bootstrap scope, and an authority of admin
    // or local_bootstrap. The scope alone is not enough from another host.
    const bool local_bootstrap = is_loopback_peer(peer) && has_piece(caller->scopes, "local_bootstrap") &&
                                 (has_piece(caller->authority, "admin") || has_piece(caller->authority, "local_bootstrap"));
    if (!local_bootstrap)
        throw ApiError::bad_request("FORBIDDEN", "admin scope or local bootstrap access is required");
}

}  // namespace corvane
