// The API token routes: create, revoke, list.
#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/admin_console/api_token_records.h"
#include "routes/admin_console/api_token_service.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/token_use_queue.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/bootstrap_token.h"
#include "state/timestamps.h"

namespace corvane {

namespace {

using nlohmann::json;

// Writes a list in the stored form, with no space after a comma: {"maker", "approver", "admin"}
// gives "maker,approver,admin", and an empty list gives "".
std::string join(const std::vector<std::string_view>& words) {
    std::string joined;
    for (std::string_view word : words) {
        if (!joined.empty()) joined += ',';
        joined += word;
    }
    return joined;
}

// A failed clock read leaves as an internal API error carrying the clock's own message.
std::string now_or_internal() {
    try {
        return now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
}

// Runs statements and names their failure.
template <typename Run>
void run_token_step(const char* failure, Run&& run) {
    // Catches database errors alone; an ApiError thrown inside the step passes through with its
    // own code and message.
    try {
        run();
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string(failure) + e.what());
    }
}

// The row holds a digest, so the caller's plain token is digested before the two are compared. A
// request without a bearer token matches no row.
bool is_caller(const std::optional<std::string>& caller_token, const ApiTokenRow& row) {
    return caller_token && token_digest(*caller_token) == row.token;
}

// Writes the status as the literal 'active' and binds created_at to both time columns, so
// row.status and row.updated_at are not read. The caller has to set them to the same values, or
// the record it answers with would differ from the stored row.
void insert_api_token(db::Connection& conn, const ApiTokenRow& row) {
    auto& insert = conn.cached(R"(
        INSERT INTO api_tokens (id, label, token, principal_id, authority, scopes, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'active', ?7, ?7))");
    insert.bind_all(row.id, row.label, row.token, row.principal_id, row.authority, row.scopes, row.created_at);
    insert.run();
}

// An existing grant of the principal keeps its id and created_at and is active again.
void apply_approval_grant(db::Connection& conn, const std::string& principal_id, std::string_view scope,
                          const std::string& now) {
    auto& upsert = conn.cached(R"(
        INSERT INTO approval_grants (id, principal_id, scope, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'active', ?4, ?4)
        ON CONFLICT(principal_id, scope) DO UPDATE SET status = 'active', updated_at = excluded.updated_at)");
    // The fresh UUID is stored only when the principal has no row for this scope; on a conflict it
    // is dropped.
    upsert.bind_all(crypto::uuid_v4(), principal_id, scope, now);
    upsert.run();
}

}  // namespace

// POST /api/settings/tokens
HttpResponse create_api_token(Request& req) {
    const std::string peer = req.peer;
    // The check captures its own copy of the peer because it is moved into the write frame. It
    // takes the place of the plain scope_check that revoke uses, since a local bootstrap caller
    // may create tokens without the admin scope.
    CallerCheck may_create = [peer](db::Connection& conn, const HeaderList& headers, TokenUse) {
        ensure_can_create_api_token(conn, headers, peer);
    };
    return idempotent_control_json_write(req, "POST /api/settings/tokens", std::move(may_create),
        [&](Tx& tx, const HeaderList& headers) -> WriteResult {
            // Stands before the body is parsed, so a refusal here is answered ahead of any payload
            // error.
            tx.ensure_caller();
            const ApiTokenCreateInput input = parse_api_token_create_payload(request_payload(req));
            const std::string id = crypto::uuid_v4();
            const std::string secret = new_api_token_secret();
            // Read once, so the token row and the grants it activates carry the same time.
            const std::string now = now_or_internal();
            const ApiTokenPresetLists& preset = api_token_preset_lists(input.preset);

            // Only the digest is stored; the secret leaves in this answer and nowhere else.
            const ApiTokenRow row{id, input.label, token_digest(secret), input.principal_id, join(preset.authority),
                                  join(preset.scopes), "active", now, now, std::nullopt, {}};
            // The token, its grants and the audit entry are written through the same tx; keep all
            // three on it so that they stand or fall together.
            run_token_step("failed to create API token: ", [&] { insert_api_token(tx, row); });
            run_token_step("failed to apply approval grants: ", [&] {
                // Owner and approver presets each carry the one scope "*"; the bookkeeper list is
                // empty, so no grant is touched for it.
                for (std::string_view scope : preset.grant_scopes) apply_approval_grant(tx, input.principal_id, scope, now);
            });

            // Passed separately because the row above was built with an empty approval_grants,
            // which the record function does not read.
            const std::vector<std::string> grants(preset.grant_scopes.begin(), preset.grant_scopes.end());
            // Not current: the secret was generated a moment ago, so the request cannot have been
            // sent with it.
            json record = api_token_record_json(row, grants, false);
            write_audit(tx, std::nullopt, "api_token", id, "create", headers, std::nullopt, record);

            // The record is copied into the answer here because the replay below moves it away;
            // swapping the two would leave the answer with an emptied record.
            json answer = {{"secret", secret}, {"token", record}};
            // A repeated request gets the record without the secret, which is never stored.
            json replay = {{"token", std::move(record)}};
            return WriteResult{201, std::move(answer), std::move(replay), std::nullopt};
        });
}

// POST /api/settings/tokens/{token_id}/revoke
HttpResponse revoke_api_token(Request& req) {
    const std::string token_id = req.param("token_id");
    // The token id is part of the operation name, so revoking two different tokens counts as two
    // operations.
    return idempotent_control_json_write(req, "POST /api/settings/tokens/" + token_id + "/revoke",
        scope_check(Scope::admin), [&](Tx& tx, const HeaderList& headers) -> WriteResult {
            tx.ensure_caller();
            const auto caller_token = current_bearer_token(headers);
            // An unknown id ends here with the 404, before the checks on which tokens may be
            // revoked.
            const ApiTokenRow row = load_api_token_row(tx, token_id);
            if (row.id == kBootstrapTokenId)
                throw ApiError::validation("token_id", "TOKEN_REVOKE_BLOCKED", "bootstrap recovery token cannot be revoked");
            if (is_caller(caller_token, row))
                throw ApiError::validation("token_id", "TOKEN_REVOKE_BLOCKED",
                                           "current API token cannot be revoked from the active session");
            // A token that is already revoked is answered as it stands: updated_at keeps the time
            // of the first revocation and no second audit entry is written. The two refusals above
            // come first, so they hold whatever the status is.
            if (row.status != "active") return Ok(row.to_json(false));

            const std::string now = now_or_internal();
            run_token_step("failed to revoke API token: ", [&] {
                auto& update = tx.conn().cached("UPDATE api_tokens SET status = 'revoked', updated_at = ?1 WHERE id = ?2");
                update.bind_all(now, token_id);
                update.run();
            });
            // Read again so that the audit entry and the answer show the stored status and
            // updated_at, while `row` keeps the state from before the update.
            const ApiTokenRow revoked = load_api_token_row(tx, token_id);
            write_audit(tx, std::nullopt, "api_token", token_id, "revoke", headers, row.to_json(false),
                        revoked.to_json(false));
            // False is right here because the caller's own token was refused above.
            return Ok(revoked.to_json(false));
        });
}

// GET /api/settings/tokens
HttpResponse list_api_tokens(Request& req) {
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::admin);
    const auto caller_token = current_bearer_token(req.headers);
    // Loaded once for all principals and handed to the row loader, which fills in the grants of
    // each row.
    const GrantsByPrincipal grants = load_active_approval_grants_by_principal(*conn);
    json items = json::array();
    const std::string db_file = conn->file_name();
    // Rows are taken by mutable reference: last_used_at is moved out and replaced before to_json
    // reads it.
    for (ApiTokenRow& row : load_api_token_rows(*conn, grants)) {
        // Reads record their use behind their answers; the list shows it already.
        row.last_used_at = newest_token_use(db_file, row.token, std::move(row.last_used_at));
        items.push_back(row.to_json(is_caller(caller_token, row)));
    }
    return json_body_response(200, json{{"items", std::move(items)}});
}

}  // namespace corvane
