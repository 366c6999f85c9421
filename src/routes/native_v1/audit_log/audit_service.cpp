/*
 * Records a change as one audit row built from the states before and after it, the request headers
 * and the clock, then stamps the book with the same time. The clock is read and the states are
 * serialised before the INSERT, so a failure there leaves no row behind. No transaction is opened
 * here.
 */
#include "routes/native_v1/audit_log/audit_service.h"

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/request_context.h"
#include "state/timestamps.h"

namespace corvane {

namespace {

// The state's text: the one it was given (`written` stays empty), or written into `written`.
std::optional<std::string_view> state_text(const AuditState& state, std::string& written) {
    // A state made by AuditState::written has text but a null value pointer, so the text must be
    // looked at first; otherwise it would be stored as NULL.
    if (state.text()) return state.text();
    if (state.get() == nullptr) return std::nullopt;
    try {
        written = write_json_text(*state.get());
    } catch (const JsonWriteError& e) {
        throw json_error_to_internal(e);
    }
    return written;
}

}  // namespace

void write_audit(db::Connection& conn, const std::optional<std::string>& book_id, std::string_view entity_type,
                 std::string_view entity_id, std::string_view action, const HeaderList& headers,
                 const AuditState& before, const AuditState& after) {
    std::string performed_at;
    try {
        performed_at = now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
    const std::string id = crypto::uuid_v4();
    // These buffers own any text serialised here, while the views below only borrow it. They must
    // stay alive and unchanged until the INSERT has run, because parameters 6 and 7 are bound
    // without a copy.
    std::string before_written, after_written;
    const std::optional<std::string_view> before_json = state_text(before, before_written);
    const std::optional<std::string_view> after_json = state_text(after, after_written);
    const std::string agent = agent_id(headers);
    const std::string performer = actor(headers);

    try {
        auto& insert = conn.cached(R"(
            INSERT INTO audit_log (
                id, book_id, entity_type, entity_id, action, before_json, after_json,
                request_id, agent_id, performed_by, performed_at
            ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11))");
        // A large document's state is megabytes: SQLite reads it in place.
        insert.bind_all(id, book_id, entity_type, entity_id, action);
        insert.bind_kept(6, before_json).bind_kept(7, after_json);
        insert.bind_from(8, request_id(headers), agent, performer, performed_at);
        insert.run();
        insert.reset();

        if (book_id) {
            // The audit row keeps the book id as it was given; the trimmed form is used only to
            // find the book.
            std::string_view book = trim_white_space(*book_id);
            if (!book.empty()) {
                auto& touch = conn.cached("UPDATE books SET updated_at = ?2 WHERE id = ?1");
                touch.bind_all(book, performed_at);
                touch.run();
            }
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace corvane
