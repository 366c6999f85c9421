#include "routes/native_v1/book_policies/approval_records.h"

#include <array>
#include <utility>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 19> kApprovalColumns = {
    "action", "approved_at", "approved_by_agent_id", "approved_by_principal_id", "book_id", "consumed_at",
    "consumed_by_agent_id", "consumed_by_principal_id", "consumed_request_id", "expires_at", "id", "payload_hash",
    "reason", "requested_at", "requested_by_agent_id", "requested_by_principal_id", "scope", "status", "target_id"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kActionSpellings = {{
    {"entry.post", "entry.post"},
    {"journal.post", "entry.post"},
    {"entry.batch_post", "entry.batch_post"},
    {"entry.batchpost", "entry.batch_post"},
    {"journal.batch_post", "entry.batch_post"},
    {"entry.reverse", "entry.reverse"},
    {"journal.reverse", "entry.reverse"},
    {"period.close", "period.close"},
    {"close_period", "period.close"},
    {"period.soft_close", "period.soft_close"},
    {"period.softclose", "period.soft_close"},
    {"soft_close", "period.soft_close"},
    {"softclose", "period.soft_close"},
    {"period.reopen", "period.reopen"},
    {"reopen_period", "period.reopen"},
}};

std::string normalized_grant_text(std::string_view text) { return ascii_lower(trim_white_space(text)); }

}  // namespace

std::string normalize_approval_action(std::string_view action) {
    std::string text = ascii_lower(trim_white_space(action));
    for (char& c : text) {
        if (c == '-') c = '_';
        if (c == ':') c = '.';
    }
    for (const auto& [spelling, canonical] : kActionSpellings)
        if (spelling == text) return std::string(canonical);
    throw validation_failed("action is not supported for approvals", "action");
}

json approval_to_json(const db::Statement& row) {
    json approval = json::object();
    for (std::string_view key : kApprovalColumns) approval[std::string(key)] = nullable_text_column(row, key);
    return approval;
}

json get_approval_from_conn(db::Connection& conn, std::string_view book_id, std::string_view approval_id) {
    try {
        auto& query = conn.cached("SELECT * FROM approval_requests WHERE id = ?1 AND book_id = ?2");
        query.bind_all(approval_id, book_id);
        if (!query.step()) throw ApiError::not_found("APPROVAL_NOT_FOUND", "approval not found");
        return approval_to_json(query);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

void write_approval_event(db::Connection& conn, std::string_view approval_id, std::string_view event_type,
                          std::string_view actor_principal_id, const std::optional<std::string>& actor_agent_id,
                          const std::optional<json>& details) {
    const std::string event_at = now_or_internal();
    std::optional<std::string> details_text;
    if (details) {
        try {
            details_text = write_json_text(*details);
        } catch (const JsonWriteError& e) {
            throw json_error_to_internal(e);
        }
    }
    try {
        auto& insert = conn.cached(R"(
            INSERT INTO approval_events (id, approval_id, event_type, actor_principal_id, actor_agent_id, event_at,
                                         details_json)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))");
        insert.bind_all(crypto::uuid_v4(), approval_id, event_type, actor_principal_id, actor_agent_id, event_at,
                        details_text);
        insert.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

bool principal_has_approval_grant(db::Connection& conn, std::string_view principal_id, std::string_view scope) {
    const std::string wanted = normalized_grant_text(scope);
    try {
        auto& query = conn.cached("SELECT scope FROM approval_grants WHERE principal_id = ?1 AND status = 'active'");
        query.bind(1, principal_id);
        while (query.step()) {
            if (query.is_null(0)) throw ApiError::internal("database error: invalid column type Null at column scope");
            const std::string pattern = normalized_grant_text(query.column_text(0));
            const bool covers = pattern == "*" ||
                                (!pattern.empty() && pattern.back() == '*' &&
                                 std::string_view(wanted).starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) ||
                                pattern == wanted;
            if (covers) {
                query.reset();
                return true;
            }
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return false;
}

bool approval_expired(std::string_view expires_at, std::string_view now) {
    return !expires_at.empty() && expires_at < now;
}

}  // namespace corvane
