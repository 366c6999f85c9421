/*
 * Turns stored approval rows, events and grants into the values the approval routes work with, and
 * appends new events. A fetched row passes through approval_to_json, which joins its columns with
 * the details of its "requested" event; the covered entries are then worked out from the action
 * and target rather than stored in the row. Action names are compared exactly in that step, so
 * they need the canonical spelling that normalize_approval_action returns. Database errors leave
 * as internal errors, and no function here commits.
 */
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

// Each name is both the column read from the row and the key in the JSON, so a name added here
// must also be selected by the query.
constexpr std::array<std::string_view, 19> kApprovalColumns = {
    "action", "approved_at", "approved_by_agent_id", "approved_by_principal_id", "book_id", "consumed_at",
    "consumed_by_agent_id", "consumed_by_principal_id", "consumed_request_id", "expires_at", "id", "payload_hash",
    "reason", "requested_at", "requested_by_agent_id", "requested_by_principal_id", "scope", "status", "target_id"};

// The left spellings must be lower case with "_" and ".", because the lookup runs after that
// rewriting; one written with "-" or ":" would never match. The array size must equal the number
// of pairs: a larger one adds empty pairs, and a blank action would match those.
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

// Used on both the wanted scope and the stored pattern, so letter case and outer white space never
// decide a match.
std::string normalized_grant_text(std::string_view text) { return ascii_lower(trim_white_space(text)); }

// A requested event's details_json as stored; null when none or not JSON.
json parsed_details(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    // The false argument turns parse exceptions off; bad text comes back as a discarded value,
    // which the next line maps to null.
    json details = json::parse(*text, nullptr, false);
    return details.is_discarded() ? json(nullptr) : details;
}

}  // namespace

// For example " Journal:Batch-Post " becomes "journal.batch_post" and returns "entry.batch_post".
// A spelling outside the table is a validation error at "action".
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

// The row must be the statement's current one and must carry a requested_details column besides
// the listed ones.
json approval_to_json(const db::Statement& row) {
    json approval = json::object();
    for (std::string_view key : kApprovalColumns) approval[std::string(key)] = nullable_text_column(row, key);
    const json details_text = nullable_text_column(row, "requested_details");
    // A null column reads as empty text here, so a row without an action yields an empty
    // covered_entries list.
    const auto text_of = [&](const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); };
    approval["covered_entries"] =
        covered_entries_json(text_of(approval["action"]), text_of(approval["target_id"]),
                             parsed_details(details_text.is_string() ? std::optional(text_of(details_text)) : std::nullopt));
    return approval;
}

// Id and book must both match, so an id that belongs to another book gets the same "not found" as
// an unknown one.
json get_approval_from_conn(db::Connection& conn, std::string_view book_id, std::string_view approval_id) {
    try {
        static const std::string sql = std::string(kApprovalRowSelect) + " WHERE r.id = ?1 AND r.book_id = ?2";
        auto& query = conn.cached(sql);
        query.bind_all(approval_id, book_id);
        if (!query.step()) throw ApiError::not_found("APPROVAL_NOT_FOUND", "approval not found");
        json approval = approval_to_json(query);
        // Reset only after the JSON is built, since approval_to_json reads from the current row.
        query.reset();
        return approval;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Takes the earliest inserted "requested" event by rowid, not by event_at. The result is null when
// there is no such event, or when its details are absent or not JSON.
json approval_requested_details(db::Connection& conn, std::string_view approval_id) {
    std::optional<std::string> text;
    try {
        auto& query = conn.cached(R"(
            SELECT details_json FROM approval_events
            WHERE approval_id = ?1 AND event_type = 'requested' ORDER BY rowid LIMIT 1)");
        query.bind(1, approval_id);
        if (query.step()) text = query.column_optional_text(0);
        query.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return parsed_details(text);
}

// Order and duplicates are kept: "a1, ,b2,a1" gives a1, b2, a1. An empty target gives an empty
// list.
std::vector<std::string> batch_target_entry_ids(std::string_view target_id) {
    std::vector<std::string> ids;
    std::string_view rest = target_id;
    while (true) {
        const size_t comma = rest.find(',');
        // Without a further comma the count is npos, so substr takes the whole remainder as the
        // last piece.
        const std::string_view piece = trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) ids.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return ids;
}

// A single entry.post target is used as it stands, untrimmed, unlike the pieces of a batch. Other
// actions cover no entries.
std::vector<std::string> approval_covered_entry_ids(std::string_view action, std::string_view target_id) {
    if (action == "entry.batch_post") return batch_target_entry_ids(target_id);
    if (action == "entry.post") return {std::string(target_id)};
    return {};
}

// Every covered id gets an element, even with no write recorded for it. For target "a1,b2" with a
// recorded write for a1 only, b2 still appears, with request_id and updated_at null. A recorded
// value that is not a string is likewise left null.
json covered_entries_json(std::string_view action, std::string_view target_id, const json& requested_details) {
    const json* recorded = payload_field(requested_details, "entry_writes");
    json entries = json::array();
    for (const std::string& entry_id : approval_covered_entry_ids(action, target_id)) {
        json entry{{"id", entry_id}, {"request_id", nullptr}, {"updated_at", nullptr}};
        const json* write = recorded ? payload_field(*recorded, entry_id) : nullptr;
        if (write && write->is_object())
            for (const char* key : {"request_id", "updated_at"})
                if (const json* value = payload_field(*write, key); value && value->is_string()) entry[key] = *value;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The details are encoded before the insert, so an encoding failure adds no row. Each call takes
// its own time, so events written one after another may differ in event_at.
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

// A grant covers the scope when it is "*", equals it, or ends in "*" and the rest is a prefix of
// it: "book:b1:*" covers "book:b1:entry.post:e7". A star anywhere else is an ordinary character.
// Only active grants count.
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
                // The early return leaves rows unread, so the cached statement is reset here to
                // end its read.
                query.reset();
                return true;
            }
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return false;
}

// An empty expires_at never expires, and a time equal to now is still valid. The comparison is on
// text, so it follows time order only when both strings use the same format and offset.
bool approval_expired(std::string_view expires_at, std::string_view now) {
    return !expires_at.empty() && expires_at < now;
}

}  // namespace corvane
