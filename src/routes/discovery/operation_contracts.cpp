/*
 * Derives what a client must send for an operation, and with which rights, from the route template
 * and the method, and writes that into the operation's JSON. augment_operation() drives it: it
 * reads the method, has operation_contract() fill an OperationContract, then lets write_contract()
 * turn that into members. The rules are constant tables of template text compared whole, as a
 * suffix or as a fragment, so parameter names such as {entry_id} are part of the match. The
 * contract holds views and pointers rather than copies, and the scope rules depend on the order in
 * which they are tried.
 */
#include "text/ascii.h"
#include "routes/discovery/operation_contracts.h"

#include <cctype>
#include <span>

#include "routes/discovery/list_query_params.h"
#include "routes/discovery/protected_routes.h"
#include "routes/discovery/report_query_params.h"

namespace corvane {

using nlohmann::json;

namespace {

// The part of a book-scoped template after "/v1/books/{book_id}", or nothing.
bool book_suffix(std::string_view path, std::string_view& suffix) {
    // Works on templates, not on concrete request paths: "/v1/books/{book_id}/items" gives
    // "/items", while "/v1/books/42/items" does not match. On a mismatch `suffix` keeps its old
    // value, so read it only after a true result.
    if (!path.starts_with(kBookRoutePrefix)) return false;
    suffix = path.substr(kBookRoutePrefix.size());
    return true;
}

bool is_one_of(std::string_view text, std::span<const std::string_view> set) {
    for (auto item : set)
        if (text == item) return true;
    return false;
}

// A substring match, so a fragment also covers longer templates: "/tax-returns" hits the
// collection itself and whatever sub-route or action follows it.
bool contains_any(std::string_view text, std::span<const std::string_view> fragments) {
    for (auto fragment : fragments)
        if (text.find(fragment) != std::string_view::npos) return true;
    return false;
}

// Matches the collection route alone: "/transfers" fits ".../transfers" but not
// ".../transfers/{transfer_id}:reverse", which has its own entry among the fragments.
bool ends_with_any(std::string_view text, std::span<const std::string_view> suffixes) {
    for (auto suffix : suffixes)
        if (text.ends_with(suffix)) return true;
    return false;
}

// A method other than these two gets no idempotency key, JSON header or approval requirement.
bool is_write(std::string_view method) { return method == "POST" || method == "PATCH"; }

// Compared whole, so a new preview or validation route needs its own entry here; without one it is
// published as requiring an Idempotency-Key.
constexpr std::string_view kPreviewTemplates[] = {
    "/api/admin/cleanup:preview",
    "/api/admin/restore:preview",
    "/api/admin/import-book:preview",
    "/v1/books/{book_id}/entries:validate",
    "/v1/books/{book_id}/entries:batchValidate",
    "/v1/books/{book_id}/tax-postings:preview",
    "/v1/books/{book_id}/fx-remeasurements:preview",
};

// Writes whose handlers read a JSON body although the catalog names no request schema.
constexpr std::string_view kJsonWithoutSchema[] = {
    "/api/settings/tokens",
    "/api/settings/tokens/{token_id}/revoke",
    "/api/admin/export-view",
    "/v1/books/{book_id}/dimensions",
    "/v1/books/{book_id}/dimensions/{dimension_id}",
    "/v1/books/{book_id}/dimensions/{dimension_id}/values",
    "/v1/books/{book_id}/dimension-values/{value_id}",
    "/v1/books/{book_id}/items",
    "/v1/books/{book_id}/items/{item_id}",
    "/v1/books/{book_id}/items/{item_id}:adjust",
    "/v1/books/{book_id}/employees",
    "/v1/books/{book_id}/employees/{employee_id}",
    "/v1/books/{book_id}/payroll-runs",
    "/v1/books/{book_id}/payroll-runs/{payroll_run_id}:reverse",
    "/v1/books/{book_id}/payroll-runs/{payroll_run_id}:replace",
    "/v1/books/{book_id}/fixed-assets",
    "/v1/books/{book_id}/fixed-assets/{asset_id}:depreciate",
    "/v1/books/{book_id}/purchase-receipts/{purchase_receipt_id}:void",
    "/v1/books/{book_id}/purchase-receipts/{purchase_receipt_id}:reopen",
    "/v1/books/{book_id}/approvals",
    "/v1/books/{book_id}/approvals/{approval_id}:approve",
    "/v1/books/{book_id}/periods/{period_id}:softClose",
    "/v1/books/{book_id}/periods/{period_id}:close",
    "/v1/books/{book_id}/periods/{period_id}:reopen",
    "/v1/books/{book_id}/entries/{entry_id}:post",
    "/v1/books/{book_id}/entries/{entry_id}:reverse",
};

// Scope rule tables; book-scoped entries are written without "/v1/books/{book_id}".
constexpr std::string_view kAdminSettings[] = {
    "/api/settings",
    "/api/settings/tokens",
    "/api/settings/tokens/{token_id}/revoke",
    "/api/retention",
};

// Matched whole against the suffix. A looser match would go too far:
// "/invoices/{invoice_id}:add-attachments" contains "/invoices" but must fall through to
// "draft_write".
constexpr std::string_view kPostingSet[] = {
    "/invoices",
    "/invoices/{invoice_id}:void",
    "/invoices/{invoice_id}:reopen",
    "/invoices/{invoice_id}:replace",
    "/invoices/{invoice_id}:credit-note",
    "/invoices/{invoice_id}:replace-tax-code",
    "/bills",
    "/bills/{bill_id}:void",
    "/bills/{bill_id}:reopen",
    "/bills/{bill_id}:replace",
    "/bills/{bill_id}:credit-note",
    "/bills/{bill_id}:replace-tax-code",
    "/receipts",
    "/receipts/{receipt_id}:apply",
    "/receipts/{receipt_id}:unapply",
    "/receipts/{receipt_id}:replace",
    "/receipts/{receipt_id}:cancel",
    "/receipts/{receipt_id}:reopen",
    "/payments",
    "/payments/{payment_id}:apply",
    "/payments/{payment_id}:unapply",
    "/payments/{payment_id}:replace",
    "/payments/{payment_id}:cancel",
    "/payments/{payment_id}:reopen",
    "/expenses",
    "/expenses/{expense_id}:replace",
    "/expenses/{expense_id}:cancel",
    "/expenses/{expense_id}:reopen",
    "/sales-receipts",
    "/sales-receipts/{sales_receipt_id}:replace",
    "/sales-receipts/{sales_receipt_id}:cancel",
    "/sales-receipts/{sales_receipt_id}:reopen",
    "/vendor-refunds",
    "/vendor-refunds/{vendor_refund_id}:replace",
    "/vendor-refunds/{vendor_refund_id}:cancel",
    "/vendor-refunds/{vendor_refund_id}:reopen",
    "/customer-refunds",
    "/customer-refunds/{customer_refund_id}:replace",
    "/customer-refunds/{customer_refund_id}:cancel",
    "/customer-refunds/{customer_refund_id}:reopen",
    "/purchase-receipts",
    "/purchase-receipts/{purchase_receipt_id}:void",
    "/purchase-receipts/{purchase_receipt_id}:reopen",
    "/recognition-schedules/{schedule_id}:pause",
    "/recognition-schedules/{schedule_id}:resume",
    "/recognition-schedules/{schedule_id}:cancel",
    "/recognition-schedules/{schedule_id}:postDue",
    "/recognition-schedules/{schedule_id}:reverseLatest",
    // Creating, patching, pausing and resuming a template need "post", as running it does.
    "/recurring-templates",
    "/recurring-templates/{template_id}",
    "/recurring-templates:runDue",
    "/recurring-templates/{template_id}:pause",
    "/recurring-templates/{template_id}:resume",
    "/recurring-templates/{template_id}:run",
    // Opening balances post a journal entry, so they need what every other posting needs.
    "/opening-balances",
};

// Matched anywhere in the template and tried before the draft-write tables. The entries without an
// action, such as "/fx-remeasurements", also take in their ":preview" routes, which therefore need
// "post" although they need no idempotency key.
constexpr std::string_view kPostingFragments[] = {
    "/entries/{entry_id}:post",
    "/entries/{entry_id}:reverse",
    "/transfers/{transfer_id}:reverse",
    "/settlements/{settlement_id}:reverse",
    "/settlements/{settlement_id}:replace",
    "/bank-deposits/{bank_deposit_id}:reverse",
    "/approvals/{approval_id}:approve",
    "/fx-remeasurements",
    "/tax-returns",
    "/tax-postings",
    "/items/{item_id}:adjust",
    "/items/{item_id}:receive",
    "/items/{item_id}:issue",
    "/items/{item_id}:revalue",
    "/inventory-adjustments/{adjustment_id}:reverse",
    "/payroll-runs/{payroll_run_id}:reverse",
    "/payroll-runs/{payroll_run_id}:replace",
    "/fixed-assets/{asset_id}:depreciate",
    "/fixed-assets/{asset_id}:dispose",
    "/fixed-asset-runs/{run_id}:reverse",
    "/bank-lines/{line_id}:create-entry",
    "/bank-lines/{line_id}:create-receipt",
    "/bank-lines/{line_id}:create-payment",
    "/bank-lines/{line_id}:create-processor-settlement",
    "/receipts/{receipt_id}:create-recognition-schedule",
    "/payments/{payment_id}:create-recognition-schedule",
};

// Collections whose creation needs "post". GET on the same templates has already been answered
// with "read" when this table is consulted.
constexpr std::string_view kPostingSuffixes[] = {
    "/transfers", "/settlements", "/bank-deposits", "/entries:batchPost", "/approvals", "/payroll-runs",
};

constexpr std::string_view kDraftWriteSuffixes[] = {
    "/entries", "/entries:batchCreate", "/entries:validate", "/entries:batchValidate", "/bank-lines",
};

// "/entries/{entry_id}" is also contained in the ":post" and ":reverse" templates of an entry.
// Those get "post" because the posting fragments are tried first.
constexpr std::string_view kDraftWriteFragments[] = {
    "/entries/{entry_id}",
    "/bank-lines/{line_id}:match",
    "/bank-lines/{line_id}:review-exception",
    "/bank-lines/{line_id}:ignore",
    "/bank-lines/{line_id}:unmatch",
    "/bank-lines/{line_id}:unignore",
    "/bank-lines/{line_id}:unreview",
};

constexpr std::string_view kApprovalFirst =
    "Create and approve an approval request first, then submit approval_id with the operation payload.";
constexpr std::string_view kApprovalPeriodClose =
    "approval_id is required when the book approval_level is standard or strict. Light books auto-approve period "
    "close after confirmation.";

// The approval table and the returned contracts point at these two objects, so they must keep
// static storage.
constexpr ApprovalRequirement kApprovalFirstRequired = {true, kApprovalFirst};
constexpr ApprovalRequirement kApprovalPeriodCloseOptional = {false, kApprovalPeriodClose};

// Pairs one exact suffix with a shared requirement; several rows point at the same object.
struct ApprovalRule {
    std::string_view suffix;  // after "/v1/books/{book_id}"
    const ApprovalRequirement* requirement;
};

// A template that is absent here publishes no approval requirement at all, which differs from the
// ":close" row: that one publishes the field with required set to false and a note on when it is
// needed.
constexpr ApprovalRule kApprovalTable[] = {
    {"/entries/{entry_id}:post", &kApprovalFirstRequired},
    {"/entries/{entry_id}:reverse", &kApprovalFirstRequired},
    {"/entries:batchPost", &kApprovalFirstRequired},
    {"/periods/{period_id}:softClose", &kApprovalFirstRequired},
    {"/periods/{period_id}:close", &kApprovalPeriodCloseOptional},
    {"/periods/{period_id}:reopen", &kApprovalFirstRequired},
    {"/transfers/{transfer_id}:reverse", &kApprovalFirstRequired},
    {"/settlements/{settlement_id}:reverse", &kApprovalFirstRequired},
    {"/bank-deposits/{bank_deposit_id}:reverse", &kApprovalFirstRequired},
    {"/inventory-adjustments/{adjustment_id}:reverse", &kApprovalFirstRequired},
    {"/fixed-asset-runs/{run_id}:reverse", &kApprovalFirstRequired},
    {"/payroll-runs/{payroll_run_id}:reverse", &kApprovalFirstRequired},
    {"/payroll-runs/{payroll_run_id}:replace", &kApprovalFirstRequired},
    {"/recognition-schedules/{schedule_id}:reverseLatest", &kApprovalFirstRequired},
};

// Returns null for routes outside a book and for book routes without a row. For
// "/v1/books/{book_id}/periods/{period_id}:close" the suffix is "/periods/{period_id}:close",
// which yields the optional requirement. The method is not looked at, so the caller has to rule
// out reads.
const ApprovalRequirement* approval_requirement(std::string_view path) {
    std::string_view suffix;
    if (!book_suffix(path, suffix)) return nullptr;
    for (const auto& rule : kApprovalTable)
        if (suffix == rule.suffix) return rule.requirement;
    return nullptr;
}

// Path parameters in template order. An unclosed brace ends the scan; "{}" names nothing.
json path_params(std::string_view path) {
    // Starts as an explicit array, so a template without parameters yields an empty array, not
    // null, and the caller can test it with empty().
    json params = json::array();
    size_t pos = 0;
    while (true) {
        size_t open = path.find('{', pos);
        if (open == std::string_view::npos) break;
        size_t close = path.find('}', open + 1);
        if (close == std::string_view::npos) break;
        // The name lies strictly between the braces and is trimmed on both sides, so "{ item_id }"
        // gives "item_id". The cast to unsigned char is needed because std::isspace is undefined
        // for negative char values.
        auto name = path.substr(open + 1, close - open - 1);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
        // Tested after trimming, so braces around nothing but blanks are skipped as well.
        if (!name.empty()) {
            json param = json::object();
            param["in"] = "path";
            param["name"] = name;
            param["required"] = true;
            param["type"] = "string";
            params.push_back(std::move(param));
        }
        // Continues behind the closing brace. "/v1/books/{book_id}/items/{item_id}:adjust" thus
        // gives book_id, then item_id, and the scan ends when no further brace is found.
        pos = close + 1;
    }
    return params;
}

}  // namespace

bool requires_idempotency(std::string_view path, std::string_view method) {
    return is_write(method) && !is_one_of(path, kPreviewTemplates);
}

bool is_json_request(std::string_view path, std::string_view method, bool has_request_schema) {
    if (!is_write(method)) return false;
    // Either source is enough: a named request schema, or an entry in the fixed table for handlers
    // that read JSON without one. A write in neither place is published without a Content-Type
    // header.
    return has_request_schema || is_one_of(path, kJsonWithoutSchema);
}

bool is_attachment_correction_path(std::string_view path) {
    // The two action names are searched for anywhere, while "/attachments" counts only at the end
    // of the template.
    return path.ends_with("/attachments") || path.find(":add-attachments") != std::string_view::npos ||
           path.find(":remove-attachments") != std::string_view::npos;
}

std::string_view required_scope_for(std::string_view path, std::string_view method) {
    // Comes first and ignores the method, so a search sent as POST needs "read" and does not drop
    // to the "admin" default below.
    if (path == "/api/search") return "read";
    // Must precede the GET rule: reading settings, tokens or retention needs "admin" too, and
    // after that rule those reads would be published as "read".
    if (path.starts_with("/api/admin/") || is_one_of(path, kAdminSettings)) return "admin";
    if (method == "GET") return "read";
    std::string_view suffix;
    if (book_suffix(path, suffix) && is_one_of(suffix, kPostingSet)) return "post";
    // Must precede the draft-write rule, whose "/entries/{entry_id}" fragment would otherwise
    // claim posting and reversing an entry.
    if (contains_any(path, kPostingFragments) || ends_with_any(path, kPostingSuffixes)) return "post";
    if (ends_with_any(path, kDraftWriteSuffixes) || contains_any(path, kDraftWriteFragments) ||
        is_attachment_correction_path(path))
        return "draft_write";
    // A write that no table names gets the strictest scope. POST "/v1/books/{book_id}/dimensions"
    // ends here, as does closing a period, so a forgotten table entry asks for more rights, not
    // fewer.
    return "admin";
}

OperationContract operation_contract(std::string_view path, std::string_view method, bool has_request_schema) {
    OperationContract contract;
    contract.is_protected = is_protected_route(path);
    // Set outside the protected branch because an open route with a JSON body still publishes its
    // Content-Type header.
    contract.json_body = is_json_request(path, method, has_request_schema);
    // An open route gets no scope, bootstrap, authority or approval.
    if (contract.is_protected) {
        contract.idempotency_key = requires_idempotency(path, method);
        contract.scope = required_scope_for(path, method);
        // Exactly one operation qualifies: creating a token.
        contract.allows_local_bootstrap = path == "/api/settings/tokens" && method == "POST";
        if (ascii_iequals(method, "post")) {
            if (path == "/v1/books/{book_id}/approvals")
                contract.token_authority = "maker";
            else if (path == "/v1/books/{book_id}/approvals/{approval_id}:approve")
                contract.token_authority = "approver";
        }
        // The approval table is keyed by path alone; this check keeps a read on the same template
        // from carrying an approval.
        if (is_write(method)) contract.approval = approval_requirement(path);
    }
    // Query parameters are described for protected and open reads alike. The contract stores
    // spans, so the definitions behind them must outlive it.
    if (ascii_iequals(method, "get")) {
        ListQueryParams list = list_query_params(path);
        contract.query_params[0] = list.params;
        contract.query_params[1] = list.extra;
        contract.query_params[2] = report_query_params(path);
    }
    return contract;
}

void write_contract(std::string_view path, const OperationContract& contract, json& operation) {
    // Left out when the template has no parameters, so the member is never an empty array.
    json params = path_params(path);
    if (!params.empty()) operation["path_params"] = std::move(params);
    if (contract.is_protected) {
        // The order is part of the published output: Authorization first, then the idempotency
        // key, then the content type.
        json headers = json::array({"Authorization"});
        if (contract.idempotency_key) headers.push_back("Idempotency-Key");
        if (contract.json_body) headers.push_back("Content-Type: application/json");
        operation["required_headers"] = std::move(headers);
        operation["required_scope"] = contract.scope;
    } else if (contract.json_body) {
        operation["required_headers"] = json::array({"Content-Type: application/json"});
    }
    if (contract.allows_local_bootstrap) operation["allows_local_bootstrap"] = true;
    if (!contract.token_authority.empty()) operation["required_token_authority"] = contract.token_authority;
    // A null pointer means there is no gate. An optional approval is still written, with required
    // set to false, so its notes reach the client.
    if (contract.approval) {
        json approval = json::object();
        approval["field"] = "approval_id";
        approval["notes"] = contract.approval->notes;
        approval["required"] = contract.approval->required;
        operation["approval_requirement"] = std::move(approval);
    }
    // Goes through the list parameters, their extras and the report parameters in that order;
    // spans that were never filled are empty and add nothing.
    for (auto list : contract.query_params)
        for (const auto& param : list) add_query_param(operation, query_param_json(param));
}

json augment_operation(std::string_view path, json operation) {
    // The fallback for an operation whose "method" is absent or not a string.
    std::string_view method = "GET";
    // `method` views the string stored inside `operation`. That holds because the contract is
    // worked out before write_contract() changes the object, and the contract keeps no view of the
    // method.
    if (auto it = operation.find("method"); it != operation.end() && it->is_string())
        method = it->get_ref<const std::string&>();
    OperationContract contract = operation_contract(path, method, operation.contains("request_schema"));
    write_contract(path, contract, operation);
    return operation;
}

}  // namespace corvane
