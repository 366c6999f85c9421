#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "error/api_error.h"
#include "http/message.h"
#include "state/app_state.h"
#include "state/test_env.h"

// An initialised database in a temporary folder behind a real AppState, for in-process
// tests of the request layer; tokens are inserted the way the service stores them.

namespace corvane::testing {

inline constexpr const char* kFrameBootstrapSecret = "frame-bootstrap-secret";

class FrameDatabase {
public:
    FrameDatabase() {
        env.unset("CORVANE_DB_PATH")
            .unset("CORVANE_BACKUP_DIR")
            .set("CORVANE_RUNTIME_DIR", (dir.path() / "runtime").string())
            .set("CORVANE_BOOTSTRAP_TOKEN", kFrameBootstrapSecret);
        db_path = (dir.path() / "frame.db").string();
        state = AppState::create_at_path(db_path);
        // The start's log truncated now, not by the pool a second later under the fixture's
        // own writes: a read of this connection turning into a write would find the log
        // started over and fail at once, as any other program's would.
        state->pool->truncate_log_at_once(*state->connection());
        conn = std::make_unique<db::Connection>(db_path);
        conn->exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;");
    }

    // An api_tokens row holding the digest of `secret`.
    void insert_token(const std::string& id, const std::string& secret, const std::string& scopes,
                      const std::string& authority = "maker", const std::string& principal = "p-1",
                      const std::string& status = "active") {
        auto stmt = conn->prepare(R"(
            INSERT INTO api_tokens (id, label, token, principal_id, authority, scopes, status, created_at, updated_at)
            VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'))");
        stmt.bind_all(id, crypto::sha256_hex(secret), principal, authority, scopes, status);
        stmt.run();
    }

    std::optional<std::string> last_used_at(const std::string& id) {
        auto stmt = conn->prepare("SELECT last_used_at FROM api_tokens WHERE id = ?1");
        stmt.bind(1, id);
        return stmt.step() ? stmt.column_optional_text(0) : std::nullopt;
    }

    int64_t count(const std::string& sql) { return conn->query_int64(sql).value_or(-1); }

    TempDir dir;
    ScopedEnv env;
    std::string db_path;
    std::shared_ptr<AppState> state;
    std::unique_ptr<db::Connection> conn;
};

inline HeaderList bearer(const std::string& secret) { return {{"Authorization", "Bearer " + secret}}; }

// Runs `call` and returns the ApiError it raised as "status CODE: message", or "ok".
template <typename Call>
std::string outcome(Call&& call) {
    try {
        call();
    } catch (const ApiError& e) {
        return std::to_string(e.status()) + " " + e.text();
    }
    return "ok";
}

}  // namespace corvane::testing
