#pragma once

#include <string_view>

#include "db/sqlite.h"

// The local bootstrap token: the row "bootstrap-local" in api_tokens, seeded from
// CORVANE_BOOTSTRAP_TOKEN on every start. Like every API token it is stored as the
// lower-case hex SHA-256 of the trimmed value, never in clear.

namespace corvane {

inline constexpr std::string_view kBootstrapTokenId = "bootstrap-local";

// A well-known value that test set-ups use; configuring it only draws a warning.
inline constexpr std::string_view kTestOnlyBootstrapToken = "corvane-test-token-1";

// Inserts or refreshes the bootstrap row from the environment, keeping its created_at and
// last_used_at. Throws StartupError when the variable is unset, not UTF-8 or blank, or
// when the row cannot be written.
void seed_bootstrap_token(db::Connection& conn);

}  // namespace corvane
