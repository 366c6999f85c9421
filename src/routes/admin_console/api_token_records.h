#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The redacted record of an API token, the loaded row behind it, and the principals'
// active approval grants. No record ever carries the secret or its digest.

namespace corvane {

struct ApiTokenRow {
    std::string id;
    std::string label;
    std::string token;  // the stored digest of the secret; never written into a record
    std::string principal_id;
    std::string authority;  // the stored comma list
    std::string scopes;     // the stored comma list
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_used_at;
    std::vector<std::string> approval_grants;  // the principal's active grant scopes, ascending

    // api_token_record_json of the row with its own grants.
    nlohmann::json to_json(bool is_current) const;
};

// Active grant scopes of every principal, each list in ascending order.
using GrantsByPrincipal = std::map<std::string, std::vector<std::string>>;

// The ApiTokenRecord: the row's fields with the given grants (its own approval_grants
// are not read), the lists split and trimmed, the inferred profile, is_bootstrap and
// is_current. Keys in byte order.
nlohmann::json api_token_record_json(const ApiTokenRow& row, const std::vector<std::string>& approval_grants,
                                     bool is_current);

// "owner", "bookkeeper", "approver" or "custom", by exact set equality of the lists.
std::string infer_token_profile(std::string_view authority, std::string_view scopes,
                                const std::vector<std::string>& approval_grants);

GrantsByPrincipal load_active_approval_grants_by_principal(db::Connection& conn);

// The row with that id and its principal's grants; 404 "API_TOKEN_NOT_FOUND".
ApiTokenRow load_api_token_row(db::Connection& conn, std::string_view token_id);

// Every row, active first, then newest created_at, then larger id; with their grants.
std::vector<ApiTokenRow> load_api_token_rows(db::Connection& conn, const GrantsByPrincipal& grants);

}  // namespace corvane
