#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "routes/discovery/query_param.h"

namespace corvane {

struct ApprovalRequirement {
    bool required;
    std::string_view notes;
};

// What a client must send to call one operation and with which rights, derived from the
// route template, the method and whether the operation names a request schema. It
// publishes requirements; handlers check tokens, keys and approvals themselves.
struct OperationContract {
    bool is_protected = false;
    bool idempotency_key = false;  // "Idempotency-Key" among the required headers
    bool json_body = false;        // "Content-Type: application/json" among them
    std::string_view scope;        // empty on open routes
    bool allows_local_bootstrap = false;
    std::string_view token_authority;                // "maker", "approver" or empty
    const ApprovalRequirement* approval = nullptr;   // of gated writes
    std::span<const QueryParamDef> query_params[3];  // list route, its extras, report
};

OperationContract operation_contract(std::string_view path, std::string_view method, bool has_request_schema);

// Writes the contract into a catalog operation: "path_params", "required_headers",
// "required_scope", "allows_local_bootstrap", "required_token_authority",
// "approval_requirement" and the query parameters, each only where it applies.
void write_contract(std::string_view path, const OperationContract& contract, nlohmann::json& operation);

// Completes one catalog operation of the template `path` into its contract.
nlohmann::json augment_operation(std::string_view path, nlohmann::json operation);

// Writes (POST and PATCH) other than the preview and validation routes.
bool requires_idempotency(std::string_view path, std::string_view method);
// Writes that take a JSON body: those naming a request schema plus a fixed set.
bool is_json_request(std::string_view path, std::string_view method, bool has_request_schema);
bool is_attachment_correction_path(std::string_view path);
// "read", "draft_write", "post" or "admin"; meaningful for protected routes only.
std::string_view required_scope_for(std::string_view path, std::string_view method);

}  // namespace corvane
