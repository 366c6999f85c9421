#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"

// Issuing API tokens: the presets, the creation payload, the secret and who may create.

namespace corvane {

enum class ApiTokenPreset { owner, bookkeeper, approver };

// What a preset stores, in stored order.
struct ApiTokenPresetLists {
    std::string_view name;
    std::vector<std::string_view> authority;
    std::vector<std::string_view> scopes;
    std::vector<std::string_view> grant_scopes;
};
const ApiTokenPresetLists& api_token_preset_lists(ApiTokenPreset preset);

// Trimmed, ASCII lower-cased, "-" then " " turned into "_": "owner"; "maker" or
// "bookkeeper"; "approver". Else the validation error at "preset".
ApiTokenPreset normalize_api_token_preset(std::string_view text);

struct ApiTokenCreateInput {
    std::string label;
    std::string principal_id;
    ApiTokenPreset preset;
};
// label, principal_id, preset: non-blank strings, trimmed; the first failure is reported.
ApiTokenCreateInput parse_api_token_create_payload(const nlohmann::json& payload);

// "cvx_", 32 hex digits, "_", 32 hex digits: two fresh version-4 UUIDs without hyphens.
std::string new_api_token_secret();

// The peer ("ip:port", "[v6]:port") is loopback: IPv4 127.x.x.x, or exactly ::1. An
// IPv4 address mapped into IPv6 does not count; neither does an empty peer.
bool is_loopback_peer(std::string_view peer);

// Who may create a token: a token with the admin scope (ASCII case ignored) from any
// peer, or the local bootstrap token from a loopback peer. Writes nothing.
void ensure_can_create_api_token(db::Connection& conn, const HeaderList& headers, std::string_view peer);

}  // namespace corvane
