#include "routes/native_v1/book_policies/approval_gate.h"

#include <sqlite3.h>

#include <set>
#include <vector>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/book_bundles/book_import.h"
#include "routes/native_v1/book_policies/approval_records.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/journal/entry_posting.h"
#include "routes/native_v1/journal/entry_reversal.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/request_context.h"
#include "routes/native_v1/request_frame/request_hash.h"

namespace corvane {

namespace {

using nlohmann::json;

constexpr std::string_view kCarriedApprovalMessage =
    "approval was requested before this book was imported: approvals do not move with a book bundle, a new approval "
    "must be requested";

std::string load_book_approval_level(db::Connection& conn, std::string_view book_id) {
    try {
        auto& query = conn.cached("SELECT approval_level FROM books WHERE id = ?1");
        query.bind(1, book_id);
        if (!query.step()) throw ApiError::not_found("BOOK_NOT_FOUND", "book not found");
        if (query.is_null(0))
            throw ApiError::internal("database error: invalid column type Null at column approval_level");
        return query.column_text(0);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The entry's last write as its row keeps it: the request id the entry shows and the time
// it was written; none for an id the book lacks.
json entry_last_write(db::Connection& conn, std::string_view book_id, std::string_view entry_id) {
    try {
        auto& query = conn.cached("SELECT request_id, updated_at FROM journal_entries WHERE id = ?1 AND book_id = ?2");
        query.bind_all(entry_id, book_id);
        json write = nullptr;
        if (query.step())
            write = json{{"request_id", optional_to_json(query.column_optional_text(0))},
                         {"updated_at", optional_to_json(query.column_optional_text(1))}};
        query.reset();
        return write;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The one refusal of an approval of posting whose entry changed, at approval and at use.
ApiError entry_changed_since_request(std::string_view entry_id) {
    return ApiError::bad_request("APPROVAL_PAYLOAD_MISMATCH",
                                 "entry " + std::string(entry_id) +
                                     " changed since its approval was requested; a new approval must be requested");
}

// The recorded value of an entry in one of the requested event's maps; null when none.
json recorded_for(const json* recorded, const std::string& entry_id) {
    const json* value = recorded ? payload_field(*recorded, entry_id) : nullptr;
    return value ? *value : json(nullptr);
}

// The payload hash binds only the :post body, which says nothing of the entry: what the
// approver saw is the entry as it stood when the approval was requested, and any change
// since ends the request for good, one that puts the draft back as it was included. The
// first covered entry that changed since; none when every one is as it was.
std::optional<std::string> first_entry_changed_since_request(db::Connection& conn, std::string_view book_id,
                                                             const json& approval) {
    const std::vector<std::string> entry_ids =
        approval_covered_entry_ids(approval.value("action", ""), approval.value("target_id", ""));
    if (entry_ids.empty()) return std::nullopt;
    const json details = approval_requested_details(conn, approval.value("id", ""));
    const json* hashes = payload_field(details, "entry_hashes");
    const json* writes = payload_field(details, "entry_writes");
    const json& requested_at = approval["requested_at"];
    for (const std::string& entry_id : entry_ids) {
        const json write = entry_last_write(conn, book_id, entry_id);
        bool changed = false;
        if (writes && writes->is_object()) {
            // Every write of a draft stamps it with its request id and time, also one that
            // writes it back as it was.
            changed = recorded_for(writes, entry_id) != write;
        } else if (requested_at.is_string()) {
            // Requested before approvals recorded their entries' writes: any change after it counts.
            const json& updated_at = write.is_object() ? write["updated_at"] : write;
            changed = updated_at.is_string() && updated_at.get<std::string>() > requested_at.get<std::string>();
        }
        // Two writes within one clock reading under one request id leave the recorded write as
        // it was; the content does not.
        if (!changed && hashes && hashes->is_object()) {
            const std::optional<std::string> now = entry_posting_content_hash(conn, book_id, entry_id);
            changed = recorded_for(hashes, entry_id) != (now ? json(*now) : json(nullptr));
        }
        if (changed) return entry_id;
    }
    return std::nullopt;
}

// A request the book brought along from the book it was imported from binds that book's
// scope and ids, which no request of this one can match: say so rather than blame a change.
void refuse_approval_carried_by_bundle(db::Connection& conn, std::string_view book_id, const json& approval) {
    const json& requested_at = approval["requested_at"];
    if (requested_at.is_string() && book_imported_after(conn, book_id, requested_at.get<std::string>()))
        throw ApiError::bad_request("APPROVAL_PAYLOAD_MISMATCH", std::string(kCarriedApprovalMessage));
}

// Whether an earlier write left this consumption row under this request id.
bool consumption_recorded(db::Connection& conn, std::string_view book_id, std::string_view action,
                          std::string_view target_id, std::string_view request_id) {
    try {
        auto& query = conn.cached(R"(
            SELECT 1 FROM approval_consumptions
            WHERE book_id = ?1 AND action = ?2 AND target_id = ?3 AND request_id = ?4)");
        query.bind_all(book_id, action, target_id, request_id);
        const bool found = query.step();
        query.reset();
        return found;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// `earlier_row_stands`: a row an earlier write left for the same pair and request id answers
// for this one instead of clashing with it.
void insert_consumption(db::Connection& conn, std::string_view approval_id, std::string_view book_id,
                        std::string_view action, std::string_view target_id, std::string_view request_id,
                        std::string_view consumed_at, bool earlier_row_stands) {
    try {
        auto& insert = conn.cached(R"(
            INSERT INTO approval_consumptions (id, approval_id, book_id, action, target_id, request_id, consumed_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))");
        insert.bind_all(crypto::uuid_v4(), approval_id, book_id, action, target_id, request_id, consumed_at);
        insert.run();
    } catch (const db::DbError& e) {
        if (!(earlier_row_stands && e.code() == SQLITE_CONSTRAINT_UNIQUE &&
              consumption_recorded(conn, book_id, action, target_id, request_id)))
            throw internal_db(e);
    }
}

// An approval opened without dual control because the book's level allows the action:
// born consumed by this very request, with the three events a real approval would leave.
void record_auto_approval(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                          std::string_view level, std::string_view action, std::string_view target_id,
                          const json& payload) {
    const std::string principal = request_principal(conn, headers);
    const std::string agent = agent_id(headers);
    const std::string now = now_or_internal();
    const std::string request = request_id(headers);
    const std::string scope = approval_scope(book_id, action, target_id);
    const std::string payload_hash = scoped_request_hash(scope, payload);
    const std::string id = crypto::uuid_v4();
    const std::string reason = "auto-approved by approval_level=" + std::string(level);
    try {
        auto& insert = conn.cached(R"(
            INSERT INTO approval_requests (
                id, book_id, action, target_id, scope, payload_hash, status, reason,
                requested_by_principal_id, requested_by_agent_id, requested_at, expires_at,
                approved_by_principal_id, approved_by_agent_id, approved_at,
                consumed_by_principal_id, consumed_by_agent_id, consumed_request_id, consumed_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'consumed', ?7, ?8, ?9, ?10, ?11, ?8, ?9, ?10, ?8, ?9, ?12, ?10))");
        insert.bind_all(id, book_id, action, target_id, scope, payload_hash, reason, principal, agent, now,
                        kApprovalNeverExpires, request);
        insert.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    const std::string level_text(level);
    write_approval_event(conn, id, "requested", principal, agent,
                         json{{"action", action}, {"approval_level", level_text}, {"auto", true},
                              {"target_id", target_id}});
    write_approval_event(conn, id, "approved", principal, agent, json{{"approval_level", level_text}, {"auto", true}});
    write_approval_consumptions(conn, id, book_id, action, target_id, request, now);
    write_approval_event(conn, id, "consumed", principal, agent,
                         json{{"action", action}, {"approval_level", level_text}, {"auto", true},
                              {"request_id", request}, {"target_id", target_id}});
}

}  // namespace

std::string approval_scope(std::string_view book_id, std::string_view action, std::string_view target_id) {
    std::string scope = "book:";
    scope.append(book_id).append(":").append(action).append(":").append(target_id);
    return scope;
}

std::string approval_payload_hash(std::string_view book_id, std::string_view action, std::string_view target_id,
                                  const json& payload) {
    return scoped_request_hash(approval_scope(book_id, action, target_id), payload);
}

std::optional<json> approval_entry_hashes(db::Connection& conn, std::string_view book_id, std::string_view action,
                                          std::string_view target_id) {
    const std::vector<std::string> entry_ids = approval_covered_entry_ids(action, target_id);
    if (entry_ids.empty()) return std::nullopt;
    json hashes = json::object();
    for (const std::string& entry_id : entry_ids) {
        const std::optional<std::string> hash = entry_posting_content_hash(conn, book_id, entry_id);
        hashes[entry_id] = hash ? json(*hash) : json(nullptr);
    }
    return hashes;
}

std::optional<json> approval_entry_writes(db::Connection& conn, std::string_view book_id, std::string_view action,
                                          std::string_view target_id) {
    const std::vector<std::string> entry_ids = approval_covered_entry_ids(action, target_id);
    if (entry_ids.empty()) return std::nullopt;
    json writes = json::object();
    for (const std::string& entry_id : entry_ids) writes[entry_id] = entry_last_write(conn, book_id, entry_id);
    return writes;
}

void ensure_approval_can_be_given(db::Connection& conn, std::string_view book_id, const json& approval) {
    refuse_approval_carried_by_bundle(conn, book_id, approval);
    if (const std::optional<std::string> changed = first_entry_changed_since_request(conn, book_id, approval))
        throw entry_changed_since_request(*changed);
}

bool approval_level_allows_auto(std::string_view approval_level, std::string_view action) {
    if (approval_level == "light")
        return action == "entry.post" || action == "entry.batch_post" || action == "entry.reverse" ||
               action == "period.close";
    if (approval_level == "standard") return action == "entry.post" || action == "entry.batch_post";
    return false;
}

void consume_or_auto_approval(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                              const std::optional<std::string>& approval_id, std::string_view action,
                              std::string_view target_id, const json& payload) {
    // An explicit approval is honoured under every level.
    if (approval_id) {
        consume_approval(conn, headers, book_id, *approval_id, action, target_id, payload);
        return;
    }
    const std::string level = load_book_approval_level(conn, book_id);
    if (!approval_level_allows_auto(level, action))
        throw validation_failed("approval_id is required for this action under current approval_level", "approval_id");
    record_auto_approval(conn, headers, book_id, level, action, target_id, payload);
}

void consume_approval(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                      std::string_view approval_id, std::string_view action, std::string_view target_id,
                      const json& payload) {
    const json approval = get_approval_from_conn(conn, book_id, approval_id);
    const std::string now = now_or_internal();
    auto text_of = [&](const char* key) {
        const json& value = approval[key];
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    // A lapsed approval is refused but left as stored: expiring it is the level change's job.
    if (approval_expired(text_of("expires_at"), now))
        throw ApiError::bad_request("APPROVAL_EXPIRED", "approval is expired");
    if (text_of("status") != "approved")
        throw ApiError::bad_request("APPROVAL_NOT_APPROVED", "approval must be approved before use");
    if (text_of("action") != action)
        throw ApiError::bad_request("APPROVAL_ACTION_MISMATCH", "approval action does not match this operation");
    // Before the target: a carried batch's new ids need not sort as this book's target does.
    refuse_approval_carried_by_bundle(conn, book_id, approval);
    if (text_of("target_id") != target_id)
        throw ApiError::bad_request("APPROVAL_TARGET_MISMATCH", "approval target does not match this operation");
    const std::string scope = approval_scope(book_id, action, target_id);
    if (text_of("scope") != scope)
        throw ApiError::bad_request("APPROVAL_SCOPE_MISMATCH", "approval scope does not match this operation");
    if (scoped_request_hash(scope, payload) != text_of("payload_hash"))
        throw ApiError::bad_request("APPROVAL_PAYLOAD_MISMATCH", "approval payload hash does not match this request");
    if (const std::optional<std::string> changed = first_entry_changed_since_request(conn, book_id, approval))
        throw entry_changed_since_request(*changed);

    const std::string principal = request_principal(conn, headers);
    const std::string agent = agent_id(headers);
    const std::string request = request_id(headers);
    try {
        auto& update = conn.cached(R"(
            UPDATE approval_requests
            SET status = 'consumed', consumed_by_principal_id = ?3, consumed_by_agent_id = ?4,
                consumed_request_id = ?5, consumed_at = ?6
            WHERE id = ?1 AND book_id = ?2 AND status = 'approved')");
        update.bind_all(approval_id, book_id, principal, agent, request, now);
        update.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (conn.changes() == 0)
        throw ApiError::conflict("APPROVAL_ALREADY_CONSUMED", "approval is no longer available");
    write_approval_consumptions(conn, approval_id, book_id, action, target_id, request, now);
    write_approval_event(conn, approval_id, "consumed", principal, agent,
                         json{{"action", action}, {"request_id", request}, {"target_id", target_id}});
}

void write_approval_consumptions(db::Connection& conn, std::string_view approval_id, std::string_view book_id,
                                 std::string_view action, std::string_view target_id, std::string_view request_id,
                                 std::string_view consumed_at) {
    // A write retried with its key after its stored answer is gone (a restore, a clean-up of
    // stored answers) runs again under the request id of its first run, whose rows bind that
    // id to the same action and target already: they stand for this run's, and the write then
    // answers as the state its first run left says. A pair named twice in one target clashes.
    insert_consumption(conn, approval_id, book_id, action, target_id, request_id, consumed_at, true);
    if (action != "entry.batch_post") return;
    // Each entry of a batch gets its own posting row: that is the row the posting guard finds.
    std::set<std::string> named;
    for (const std::string& entry_id : batch_target_entry_ids(target_id))
        insert_consumption(conn, approval_id, book_id, "entry.post", entry_id, request_id, consumed_at,
                           named.insert(entry_id).second);
}

json reverse_entry_with_request_approval(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                                         std::string_view entry_id, const json& request_body,
                                         const json& reversal_input) {
    const std::optional<std::string> approval_id = optional_present_string(request_body, "approval_id");
    consume_or_auto_approval(conn, headers, book_id, approval_id, "entry.reverse", entry_id,
                             payload_without_keys(request_body, {"approval_id"}));
    return reverse_entry(conn, book_id, entry_id, reversal_input, headers);
}

}  // namespace corvane
