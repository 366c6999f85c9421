/*
 * Runs administration work at most once per stored answer. Under the writer lock it hashes the
 * payload, checks the database and the folders to be written, then looks up the key: a match is
 * replayed, a different payload is a conflict, and otherwise the work runs and its answer is
 * stored. Database errors from the lookup onwards become internal errors.
 */
#include "routes/admin_console/admin_write_frame.h"

#include <mutex>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/request_hash.h"
#include "state/app_state.h"

namespace corvane {

std::string idempotency_key(const HeaderList& headers) {
    std::optional<std::string> key = header_text(headers, "Idempotency-Key");
    if (!key) throw validation_failed("Idempotency-Key header is required", "headers.Idempotency-Key");
    return *key;
}

HttpResponse admin_idempotent_write(Request& req, const std::string& scope, Scope replay_scope,
                                    std::initializer_list<RuntimeFolder> written, const AdminWork& work) {
    AppState& app = req.app();
    // Held across lookup, work and insert: of two requests with the same key, the second waits and
    // then finds the first one's answer instead of repeating the work.
    std::unique_lock writer(app.writer_lock);
    const std::string key = idempotency_key(req.headers);
    const nlohmann::json& payload = request_payload(req);
    const std::string hash = scoped_request_hash(scope, payload);
    // Clean-up and maintenance write files below the runtime folders and into the database.
    app.ensure_database_is_ours();
    for (RuntimeFolder folder : written) app.ensure_folder_is_ours(folder);
    db::PooledConnection conn = app.connection();

    try {
        if (std::optional<IdempotencyRecord> record = load_idempotency_record(*conn, scope, key)) {
            if (record->request_hash != hash)
                throw ApiError::conflict("IDEMPOTENCY_CONFLICT", "idempotency key already used with a different payload");
            // Only the replay is checked here, since it skips the work and with it the work's own
            // check.
            ensure_scope(*conn, req.headers, replay_scope, TokenUse::leave);
            return replay_idempotency_record(*record);
        }

        WriteResult result = run_write_work([&] { return work(*conn); });
        std::string body_text;
        try {
            body_text = write_json_text(result.body);
        } catch (const JsonWriteError& e) {
            throw json_error_to_internal(e);
        }
        // Ends statements the work left mid-step before the insert.
        conn->reset_statements();
        // No transaction: the work has already taken effect, so a failure here answers an
        // error for work that did happen, and a retry runs it again.
        insert_idempotency_record(*conn, std::nullopt, scope, key, hash, result.status, body_text);
        return json_text_response(result.status, std::move(body_text));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace corvane
