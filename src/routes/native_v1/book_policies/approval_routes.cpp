// The approval request routes: the maker opens a request, the approver approves it.
#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/book_policies/approval_records.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/request_context.h"
#include "routes/native_v1/request_frame/request_hash.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "text/ascii.h"

namespace corvane {

namespace {

using nlohmann::json;

// Matched at the end of the path segment and cut off by its own length, so the route text and the
// id parsing change together when this does.
constexpr std::string_view kApproveSuffix = ":approve";

// Stores the twelve columns known when a request is opened. The approval and consumption columns
// are not named, so they take their column defaults. A database failure leaves as the internal
// error of the API.
void insert_approval_request(db::Connection& conn, const json& approval) {
    try {
        auto& insert = conn.cached(R"(
            INSERT INTO approval_requests (id, book_id, action, target_id, scope, payload_hash, status, reason,
                                           requested_by_principal_id, requested_by_agent_id, requested_at, expires_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12))");
        int index = 1;
        // Binding is by position: these seven keys fill ?1 to ?7, the reason takes ?8 and the
        // second loop fills ?9 to ?12. Reordering a key list without the column list would store
        // values under the wrong columns. Each of these keys must hold a string, as
        // get<std::string>() throws on a JSON null.
        for (const char* key : {"id", "book_id", "action", "target_id", "scope", "payload_hash", "status"})
            insert.bind(index++, approval[key].get<std::string>());
        // Bound apart from the loops because the reason is the one value here that may be null.
        insert.bind(index++, nullable_json_text(&approval["reason"]));
        for (const char* key : {"requested_by_principal_id", "requested_by_agent_id", "requested_at", "expires_at"})
            insert.bind(index++, approval[key].get<std::string>());
        insert.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Hands back a reference and makes no copy, so the payload must outlive the result. An array or a
// string is refused just as a missing value is, each with its own message at the same key.
const json& request_payload_object(const json& payload) {
    const json* value = payload_field(payload, "request_payload");
    if (!value) throw validation_failed("request_payload is required", "request_payload");
    if (!value->is_object()) throw validation_failed("request_payload must be an object", "request_payload");
    return *value;
}

// A non-blank string, trimmed; else the default that never expires. Kept as text: it is
// compared as text with the current time.
std::string requested_expiry(const json& payload) {
    // The default is a real text and not null because insert_approval_request reads expires_at as
    // a string.
    return optional_string(payload, "expires_at").value_or(std::string(kApprovalNeverExpires));
}

// Reads the whole book's requests, oldest first. The id breaks ties between requests opened at the
// same instant, so the order stays the same from one call to the next.
std::vector<json> load_book_approvals(db::Connection& conn, std::string_view book_id) {
    static const std::string sql =
        std::string(kApprovalRowSelect) + " WHERE r.book_id = ?1 ORDER BY r.requested_at ASC, r.id ASC";
    return read_json_rows(conn, sql, approval_to_json, book_id);
}

}  // namespace

// POST /v1/books/{book_id}/approvals
HttpResponse create_approval(Request& req) {
    const std::string book_id = req.param("book_id");
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/approvals", Scope::post,
        [&](Tx& tx) -> WriteResult {
            // The book, the caller and the maker authority are checked before the payload is
            // touched, so a caller without that authority gets this refusal and not a field error.
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            ensure_token_authority(tx, tx.headers(), "maker");
            const json& payload = request_payload(req);
            // Normalized before anything is derived from it: "entry:post" and "entry.post" must
            // lead to the same scope, hash and covered entries.
            const std::string action = normalize_approval_action(required_string(payload, "action"));
            const std::string target_id = required_string(payload, "target_id");
            const json& request_body = request_payload_object(payload);
            const std::string scope = approval_scope(book_id, action, target_id);
            // The hash is given the scope along with the body, which ties it to this book, action
            // and target and not to the body alone.
            const std::string payload_hash = scoped_request_hash(scope, request_body);
            const std::string now = now_or_internal();
            const std::string expires_at = requested_expiry(payload);
            const std::string principal = request_principal(tx, tx.headers());
            const std::string agent = agent_id(tx.headers());
            const json reason = optional_to_json(optional_string(payload, "reason"));

            // This one object feeds the insert, the audit entry and the response, so a key changed
            // here changes all three.
            json approval = json::object();
            approval["id"] = crypto::uuid_v4();
            approval["book_id"] = book_id;
            approval["action"] = action;
            approval["target_id"] = target_id;
            approval["scope"] = scope;
            approval["payload_hash"] = payload_hash;
            approval["status"] = "pending";
            approval["reason"] = reason;
            approval["requested_by_principal_id"] = principal;
            approval["requested_by_agent_id"] = agent;
            approval["requested_at"] = now;
            approval["expires_at"] = expires_at;
            // With the twelve keys above, these seven make up the 19 columns a stored request is
            // read back with, so the create response has the same shape as a later read.
            for (const char* key : {"approved_by_principal_id", "approved_by_agent_id", "approved_at",
                                    "consumed_by_principal_id", "consumed_by_agent_id", "consumed_request_id",
                                    "consumed_at"})
                approval[key] = nullptr;
            json requested{{"action", action}, {"reason", reason}, {"target_id", target_id}};
            // An approval of posting covers the entries as they stand now, not as they may be later.
            if (std::optional<json> hashes = approval_entry_hashes(tx, book_id, action, target_id))
                requested["entry_hashes"] = std::move(*hashes);
            // Has to be recorded before covered_entries_json runs, because that function takes the
            // request ids and write times from `entry_writes` in these details.
            if (std::optional<json> writes = approval_entry_writes(tx, book_id, action, target_id))
                requested["entry_writes"] = std::move(*writes);
            // Not a column of approval_requests: the insert skips it, and later reads rebuild it
            // from the details of the "requested" event written below.
            approval["covered_entries"] = covered_entries_json(action, target_id, requested);
            insert_approval_request(tx, approval);
            const std::string id = approval["id"].get<std::string>();
            // The event carries the same details object that covered_entries was built from, so
            // reads of this approval find what the response showed.
            write_approval_event(tx, id, "requested", principal, agent, requested);
            write_audit(tx, book_id, "approval_request", id, "create", tx.headers(), std::nullopt, approval);
            return Created(approval);
        });
}

// GET /v1/books/{book_id}/approvals
HttpResponse list_approvals(Request& req) {
    const std::string book_id = req.param("book_id");
    // The query is read before a pooled connection is taken, so a malformed page request does not
    // occupy one.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    static const ResourceListSpec spec{
        "requested_at", "requested_at", {"requested_at", "action", "status", "requested_by_principal_id", "target_id"},
        false};
    // Paging works on the list already loaded: the SQL has no LIMIT, so the cost grows with the
    // number of requests in the book.
    return json_body_response(200, maybe_paginated_resource_list_response(load_book_approvals(*conn, book_id), query,
                                                                          spec));
}

// GET /v1/books/{book_id}/approvals/{approval_target}
HttpResponse get_approval_detail(Request& req) {
    const std::string book_id = req.param("book_id");
    const std::string approval_id = req.param("approval_target");
    // The path parameter is shared with the approve route, so "a1:approve" can arrive here. A
    // colon anywhere in it is refused before the database is used.
    if (approval_id.find(':') != std::string::npos)
        throw validation_failed("GET approval route does not accept action suffix", "approval_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The lookup takes the book as well as the id, so an approval of another book is answered with
    // the same 404 as an unknown one.
    return json_body_response(200, get_approval_from_conn(*conn, book_id, approval_id));
}

// POST /v1/books/{book_id}/approvals/{approval_id}:approve
HttpResponse mutate_approval(Request& req) {
    const std::string book_id = req.param("book_id");
    const std::string target = req.param("approval_target");
    if (!std::string_view(target).ends_with(kApproveSuffix))
        throw validation_failed("approval action suffix is required", "approval_target");
    // For "a1:approve", 10 characters less the 8 of the suffix leave "a1". The check above
    // guarantees that the subtraction cannot go below zero.
    const std::string approval_id = target.substr(0, target.size() - kApproveSuffix.size());
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/approvals/" + target, Scope::post,
        [&](Tx& tx) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            ensure_token_authority(tx, tx.headers(), "approver");
            // Read inside the transaction and kept unchanged: the checks below judge it, and the
            // audit entry uses it as the earlier state.
            const json before = get_approval_from_conn(tx, book_id, approval_id);
            // Approval starts from "pending" alone, so approving a second time under a new request
            // is refused here.
            if (before["status"] != "pending")
                throw ApiError::bad_request("APPROVAL_STATE_INVALID", "approval is not pending");
            const std::string now = now_or_internal();
            // An expiry equal to now still passes, since only a strictly earlier text is expired.
            // A null expiry skips the test.
            if (before["expires_at"].is_string() && approval_expired(before["expires_at"].get<std::string>(), now))
                throw ApiError::bad_request("APPROVAL_EXPIRED", "approval is expired");
            const std::string principal = request_principal(tx, tx.headers());
            const std::string agent = agent_id(tx.headers());
            // Dual control holds on both identities: the agent id the client names, and the
            // token's principal, which a client cannot rename by sending another agent id.
            if (ascii_iequals(before["requested_by_agent_id"].get<std::string>(), agent) ||
                before["requested_by_principal_id"].get<std::string>() == principal)
                throw ApiError::bad_request("DUAL_CONTROL_CONFLICT", "approver must be different from requester");
            // The grant is tested against the scope stored with the request, not one rebuilt from
            // this call.
            if (!principal_has_approval_grant(tx, principal, before["scope"].get<std::string>()))
                throw ApiError::bad_request("FORBIDDEN", "approver is not granted for this approval scope");
            // The approver sees the entries as they are now: approved only while that is what was asked for.
            ensure_approval_can_be_given(tx, book_id, before);
            try {
                // The WHERE names only the id and the book. That the request is still pending
                // rests on the status check above, made in the same transaction.
                auto& update = tx.conn().cached(R"(
                    UPDATE approval_requests
                    SET status = 'approved', approved_by_principal_id = ?3, approved_by_agent_id = ?4, approved_at = ?5
                    WHERE id = ?1 AND book_id = ?2)");
                // Uses the `now` of the expiry check, so approved_at is the very moment at which
                // the request was found unexpired.
                update.bind_all(approval_id, book_id, principal, agent, now);
                update.run();
            } catch (const db::DbError& e) {
                throw internal_db(e);
            }
            // Read back after the update, so the audit entry and the response show the stored row.
            const json after = get_approval_from_conn(tx, book_id, approval_id);
            // This reason is the approver's, from the approve body. It lives in the event alone
            // and leaves the requester's reason column as it was.
            write_approval_event(tx, approval_id, "approved", principal, agent,
                                 json{{"reason", optional_to_json(optional_string(request_payload(req), "reason"))}});
            write_audit(tx, book_id, "approval_request", approval_id, "approve", tx.headers(), before, after);
            return Ok(after);
        });
}

}  // namespace corvane
