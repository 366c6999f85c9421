/*
 * Reads API tokens and approval grants from the database and turns them into the JSON shown to
 * administrators. Active grants are loaded first and grouped by principal, then attached to each
 * token row as it is decoded. The profile is not stored but inferred from authority, scopes and
 * grants. Read failures become internal errors that name their stage.
 */
#include "routes/admin_console/api_token_records.h"

#include <set>
#include <stdexcept>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/auth.h"
#include "state/bootstrap_token.h"

namespace corvane {

namespace {

using nlohmann::json;

json list_json(std::string_view stored) {
    json pieces = json::array();
    for (std::string_view piece : split_token_list(stored)) pieces.push_back(std::string(piece));
    return pieces;
}

// A set, so that comparing two lists ignores order and repeats.
std::set<std::string_view> list_set(std::string_view stored) {
    auto pieces = split_token_list(stored);
    return {pieces.begin(), pieces.end()};
}

// `read_token_row` reads by position, so both queries must keep this column order.
constexpr const char* kTokenRowById = R"(
    SELECT id, label, token, principal_id, authority, scopes, status, created_at, updated_at, last_used_at
    FROM api_tokens
    WHERE id = ?1)";

// Active tokens first, then newest first; the id settles equal creation times, which keeps the
// order stable.
constexpr const char* kTokenRowsInListOrder = R"(
    SELECT id, label, token, principal_id, authority, scopes, status, created_at, updated_at, last_used_at
    FROM api_tokens
    ORDER BY CASE WHEN status = 'active' THEN 0 ELSE 1 END, created_at DESC, id DESC)";

// Names for columns 0 to 8, used in error texts. `last_used_at`, column 9, is left out because it
// may be NULL.
const char* const kTokenColumnNames[] = {"id",     "label",      "token",      "principal_id", "authority",
                                         "scopes", "status",     "created_at", "updated_at"};

class RowDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A NULL where the row type has text is a decoding failure, not an empty text.
ApiTokenRow read_token_row(const db::Statement& row, const GrantsByPrincipal& grants) {
    for (int col = 0; col < 9; ++col)
        if (row.is_null(col)) throw RowDecodeError(std::string("unexpected NULL in column ") + kTokenColumnNames[col]);
    ApiTokenRow token{row.column_text(0), row.column_text(1), row.column_text(2),
                      row.column_text(3), row.column_text(4), row.column_text(5),
                      row.column_text(6), row.column_text(7), row.column_text(8),
                      row.column_optional_text(9), {}};
    // A principal without active grants keeps an empty list.
    if (auto it = grants.find(token.principal_id); it != grants.end()) token.approval_grants = it->second;
    return token;
}

// Runs `step` and names the failure after the stage it happened in.
template <typename Step>
auto staged(const char* stage, Step&& step) {
    // The stage goes in front of the cause, as in "failed to load API token: unexpected NULL in
    // column label".
    try {
        return step();
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string(stage) + e.what());
    } catch (const RowDecodeError& e) {
        throw ApiError::internal(std::string(stage) + e.what());
    }
}

}  // namespace

// The sets must match exactly. A maker with read, draft_write and post is a "bookkeeper"; with the
// "*" grant added, or without post, the same token is "custom".
std::string infer_token_profile(std::string_view authority, std::string_view scopes,
                                const std::vector<std::string>& approval_grants) {
    using Set = std::set<std::string_view>;
    const Set authorities = list_set(authority);
    const Set scope_set = list_set(scopes);
    bool wildcard = false;
    for (const auto& grant : approval_grants)
        if (grant == "*") wildcard = true;
    if (authorities == Set{"maker", "approver", "admin"} && scope_set == Set{"read", "draft_write", "post", "admin"} &&
        wildcard)
        return "owner";
    if (authorities == Set{"maker"} && scope_set == Set{"read", "draft_write", "post"} && !wildcard)
        return "bookkeeper";
    // An approver limited to named grants lacks the wildcard and so comes out as "custom".
    if (authorities == Set{"approver"} && scope_set == Set{"read", "post"} && wildcard) return "approver";
    return "custom";
}

// The grants are a parameter of their own, so a caller can pass others than those in the row; the
// profile follows the ones passed.
json api_token_record_json(const ApiTokenRow& row, const std::vector<std::string>& approval_grants, bool is_current) {
    json record = json::object();
    record["approval_grants"] = approval_grants;
    record["authority"] = list_json(row.authority);
    record["created_at"] = row.created_at;
    record["id"] = row.id;
    record["is_bootstrap"] = row.id == kBootstrapTokenId;
    record["is_current"] = is_current;
    record["label"] = row.label;
    record["last_used_at"] = row.last_used_at ? json(*row.last_used_at) : json(nullptr);
    record["principal_id"] = row.principal_id;
    record["profile"] = infer_token_profile(row.authority, row.scopes, approval_grants);
    record["scopes"] = list_json(row.scopes);
    record["status"] = row.status;
    record["updated_at"] = row.updated_at;
    return record;
}

json ApiTokenRow::to_json(bool is_current) const { return api_token_record_json(*this, approval_grants, is_current); }

GrantsByPrincipal load_active_approval_grants_by_principal(db::Connection& conn) {
    auto select = staged("failed to prepare approval grant query: ", [&] {
        return conn.prepare(R"(
            SELECT principal_id, scope
            FROM approval_grants
            WHERE status = 'active'
            ORDER BY principal_id ASC, scope ASC)");
    });
    GrantsByPrincipal grants;
    // The first step runs the query and later ones fetch further rows, hence the different stage
    // names.
    bool more = staged("failed to query approval grants: ", [&] { return select.step(); });
    while (more) {
        // Rows arrive sorted by scope, so each principal's list is sorted too.
        grants[select.column_text(0)].push_back(select.column_text(1));
        more = staged("failed to decode approval grant row: ", [&] { return select.step(); });
    }
    return grants;
}

ApiTokenRow load_api_token_row(db::Connection& conn, std::string_view token_id) {
    const GrantsByPrincipal grants = load_active_approval_grants_by_principal(conn);
    // An unknown id comes back as an empty optional and becomes a not-found error outside
    // `staged`, apart from read failures.
    auto row = staged("failed to load API token: ", [&]() -> std::optional<ApiTokenRow> {
        auto select = conn.prepare(kTokenRowById);
        select.bind(1, token_id);
        if (!select.step()) return std::nullopt;
        return read_token_row(select, grants);
    });
    if (!row) throw ApiError::not_found("API_TOKEN_NOT_FOUND", "API token not found");
    return std::move(*row);
}

std::vector<ApiTokenRow> load_api_token_rows(db::Connection& conn, const GrantsByPrincipal& grants) {
    auto select = staged("failed to prepare token list query: ", [&] { return conn.prepare(kTokenRowsInListOrder); });
    std::vector<ApiTokenRow> rows;
    bool more = staged("failed to load token rows: ", [&] { return select.step(); });
    while (more) {
        // One undecodable row fails the whole list; it is not skipped.
        rows.push_back(staged("failed to decode token row: ", [&] { return read_token_row(select, grants); }));
        more = staged("failed to decode token row: ", [&] { return select.step(); });
    }
    return rows;
}

}  // namespace corvane
