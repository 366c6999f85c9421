/*
 * Hashes the token from the environment and upserts it as one fixed api_tokens row, reading the
 * clock and the variable first so that a failure in either leaves the table untouched.
 */
#include "state/bootstrap_token.h"

#include <spdlog/spdlog.h>

#include "crypto/crypto.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"
#include "state/timestamps.h"

namespace corvane {

void seed_bootstrap_token(db::Connection& conn) {
    std::string now;
    // A clock failure is rethrown as StartupError, the one type the header promises.
    try {
        now = now_rfc3339();
    } catch (const ClockError& e) {
        throw StartupError(e.what());
    }

    auto token = env_text_trimmed("CORVANE_BOOTSTRAP_TOKEN");
    if (!token) {
        throw StartupError(
            "CORVANE_BOOTSTRAP_TOKEN must be set for non-debug builds; refusing to seed insecure default token");
    }
    if (*token == kTestOnlyBootstrapToken) {
        spdlog::warn("Using test-only bootstrap token; set CORVANE_BOOTSTRAP_TOKEN before production use");
    }

    try {
        // From the second start on, the id conflicts and the update branch runs: a changed
        // variable replaces the stored hash, and a row with another status becomes active again.
        auto stmt = conn.prepare(R"(
            INSERT INTO api_tokens (
                id, label, token, principal_id, authority, scopes, status, created_at, updated_at)
            VALUES (?1, 'Local Bootstrap', ?2, 'local-bootstrap', 'local_bootstrap', 'local_bootstrap',
                    'active', ?3, ?3)
            ON CONFLICT(id) DO UPDATE SET
                label = excluded.label,
                token = excluded.token,
                principal_id = excluded.principal_id,
                authority = excluded.authority,
                scopes = excluded.scopes,
                status = 'active',
                updated_at = excluded.updated_at)");
        // The single time bound to ?3 fills both created_at and updated_at on a first insert.
        stmt.bind_all(kBootstrapTokenId, crypto::sha256_hex(*token), now);
        stmt.run();
    } catch (const std::exception& e) {
        throw StartupError("failed to seed bootstrap API token", e);
    }
}

}  // namespace corvane
