/*
 * Checks what the catalog adds to a bare operation: scope, headers, approval and authority rules,
 * path parameters and query parameters. Tables of cases read finished operations out of the shared
 * catalog, while other tests call the deciding functions directly, or run op() through
 * augment_operation(), to reach paths and methods the catalog does not hold. Rules are chosen by
 * the template text, so paths here keep their braces. An absent key is part of the contract: an
 * empty expected scope, header list or name list demands that the key be missing, not empty.
 */
#include "routes/discovery/operation_contracts.h"

#include <gtest/gtest.h>

#include <map>

#include "routes/discovery/catalog_lookup.h"
#include "routes/discovery/protected_routes.h"
#include "routes/discovery/report_query_params.h"

using namespace corvane;
using corvane::testing::catalog_operation;
using corvane::testing::query_names;
using corvane::testing::shared_catalog;
using nlohmann::json;
using Names = std::vector<std::string>;

namespace {

// Expected with required set to true, as for reopening a period. The period close note below goes
// with false, because there the book's approval level decides.
const std::string kApprovalFirst =
    "Create and approve an approval request first, then submit approval_id with the operation payload.";
const std::string kApprovalPeriodClose =
    "approval_id is required when the book approval_level is standard or strict. Light books auto-approve period "
    "close after confirmation.";
// Unlike the other entries of required_headers, which are bare names, this one is name and value
// in one string.
const std::string kJson = "Content-Type: application/json";
const std::string kBook = "/v1/books/{book_id}";

// Gives an empty list for a missing key as well as for an empty array. A list item that is not a
// string makes the conversion throw.
Names strings(const json& operation, const char* key) {
    Names out;
    if (operation.contains(key))
        for (const auto& item : operation[key]) out.push_back(item);
    return out;
}

}  // namespace

TEST(OperationContracts, ContractsOfTellingOperations) {
    // Rows that look alike can differ in one decision. Voiding a purchase receipt needs the JSON
    // content type and voiding an invoice does not; matching a bank line asks for draft_write,
    // while creating an entry from it asks for post.
    struct Case {
        std::string method, path;
        std::string scope;  // "" when the key must be absent
        Names headers;      // empty when the key must be absent
        int approval;       // -1 none, else the "required" flag
        std::string approval_notes;
        std::string authority;
        bool bootstrap;
    } cases[] = {
        // clang-format off
        {"POST", kBook + "/entries/{entry_id}:post", "post", {"Authorization", "Idempotency-Key", kJson}, 1, kApprovalFirst, "", false},
        {"POST", kBook + "/periods/{period_id}:close", "admin", {"Authorization", "Idempotency-Key", kJson}, 0, kApprovalPeriodClose, "", false},
        {"POST", kBook + "/periods/{period_id}:reopen", "admin", {"Authorization", "Idempotency-Key", kJson}, 1, kApprovalFirst, "", false},
        {"POST", kBook + "/entries:batchPost", "post", {"Authorization", "Idempotency-Key", kJson}, 1, kApprovalFirst, "", false},
        {"POST", kBook + "/payroll-runs/{payroll_run_id}:replace", "post", {"Authorization", "Idempotency-Key", kJson}, 1, kApprovalFirst, "", false},
        {"POST", kBook + "/entries:validate", "draft_write", {"Authorization", kJson}, -1, "", "", false},
        {"POST", "/api/admin/cleanup:preview", "admin", {"Authorization", kJson}, -1, "", "", false},
        {"POST", kBook + "/invoices/{invoice_id}:void", "post", {"Authorization", "Idempotency-Key"}, -1, "", "", false},
        {"POST", kBook + "/purchase-receipts/{purchase_receipt_id}:void", "post", {"Authorization", "Idempotency-Key", kJson}, -1, "", "", false},
        {"POST", "/api/settings/tokens", "admin", {"Authorization", "Idempotency-Key", kJson}, -1, "", "", true},
        {"GET", "/api/settings/tokens", "admin", {"Authorization"}, -1, "", "", false},
        {"POST", kBook + "/approvals", "post", {"Authorization", "Idempotency-Key", kJson}, -1, "", "maker", false},
        {"POST", kBook + "/approvals/{approval_id}:approve", "post", {"Authorization", "Idempotency-Key", kJson}, -1, "", "approver", false},
        {"GET", kBook + "/approvals", "read", {"Authorization"}, -1, "", "", false},
        {"GET", "/api/settings", "admin", {"Authorization"}, -1, "", "", false},
        {"GET", "/api/retention", "admin", {"Authorization"}, -1, "", "", false},
        {"GET", "/api/admin/storage", "admin", {"Authorization"}, -1, "", "", false},
        {"GET", "/api/admin/backups", "admin", {"Authorization"}, -1, "", "", false},
        {"GET", "/api/admin/backup-settings", "admin", {"Authorization"}, -1, "", "", false},
        {"GET", "/api/search", "read", {"Authorization"}, -1, "", "", false},
        {"GET", "/api/dashboard", "read", {"Authorization"}, -1, "", "", false},
        {"POST", kBook + "/bank-lines/{line_id}:create-entry", "post", {"Authorization", "Idempotency-Key", kJson}, -1, "", "", false},
        {"POST", kBook + "/bank-lines/{line_id}:match", "draft_write", {"Authorization", "Idempotency-Key", kJson}, -1, "", "", false},
        {"POST", kBook + "/bank-lines", "draft_write", {"Authorization", "Idempotency-Key", kJson}, -1, "", "", false},
        {"PATCH", kBook + "/entries/{entry_id}", "draft_write", {"Authorization", "Idempotency-Key", kJson}, -1, "", "", false},
        {"POST", kBook + "/invoices/{invoice_id}:add-attachments", "draft_write", {"Authorization", "Idempotency-Key", kJson}, -1, "", "", false},
        {"POST", kBook + "/attachments", "draft_write", {"Authorization", "Idempotency-Key", kJson}, -1, "", "", false},
        {"POST", kBook + "/recurring-templates/{template_id}:pause", "post", {"Authorization", "Idempotency-Key"}, -1, "", "", false},
        {"POST", kBook + "/recurring-templates/{template_id}:run", "post", {"Authorization", "Idempotency-Key"}, -1, "", "", false},
        {"POST", kBook + "/tax-returns/{tax_return_id}:file", "post", {"Authorization", "Idempotency-Key", kJson}, -1, "", "", false},
        {"POST", kBook + "/accounts/{account_id}:deactivate", "admin", {"Authorization", "Idempotency-Key"}, -1, "", "", false},
        {"POST", "/v1/companies", "admin", {"Authorization", "Idempotency-Key", kJson}, -1, "", "", false},
        {"GET", kBook + "/reports/trial-balance", "read", {"Authorization"}, -1, "", "", false},
        {"GET", "/health", "", {}, -1, "", "", false},
        {"GET", "/v1/describe", "", {}, -1, "", "", false},
        {"GET", "/v1/schemas/{schema_name}", "", {}, -1, "", "", false},
        // clang-format on
    };
    for (const auto& c : cases) {
        // Names the row in each failure message, since the checks below carry no text of their
        // own.
        SCOPED_TRACE(c.method + " " + c.path);
        const json& operation = catalog_operation(c.method, c.path);
        if (c.scope.empty())
            EXPECT_FALSE(operation.contains("required_scope"));
        else
            EXPECT_EQ(operation.value("required_scope", ""), c.scope);
        // strings() cannot tell an empty list from a missing one, so presence is checked apart
        // from the content.
        EXPECT_EQ(operation.contains("required_headers"), !c.headers.empty());
        EXPECT_EQ(strings(operation, "required_headers"), c.headers);
        if (c.approval < 0) {
            EXPECT_FALSE(operation.contains("approval_requirement"));
        } else {
            // Compares the whole object, so a further key in the requirement fails too. An
            // approval of 0 means the block is present with required false, which is not the same
            // as no block.
            EXPECT_EQ(operation["approval_requirement"],
                      json({{"field", "approval_id"}, {"notes", c.approval_notes}, {"required", c.approval == 1}}));
        }
        if (c.authority.empty())
            EXPECT_FALSE(operation.contains("required_token_authority"));
        else
            EXPECT_EQ(operation["required_token_authority"], c.authority);
        if (c.bootstrap)
            EXPECT_EQ(operation["allows_local_bootstrap"], true);
        else
            EXPECT_FALSE(operation.contains("allows_local_bootstrap"));
    }
}

// Catches a rule change that reaches operations outside the table of cases above. Each operation
// adds one to a single scope and to a single header list, so both maps have to add up to the
// catalog's 302 operations: 66 + 31 + 9 + 90 + 106 and 112 + 157 + 17 + 7 + 9.
TEST(OperationContracts, TalliesOverTheWholeCatalog) {
    std::map<std::string, int> scopes, headers;
    int approvals = 0, bootstrap = 0, authorities = 0;
    for (const auto& entry : shared_catalog()) {
        for (const auto& operation : entry["operations"]) {
            scopes[operation.value("required_scope", "none")]++;
            std::string list;
            // Joins with commas and no blank, in contract order, so the same headers in another
            // order would show up as a separate key.
            for (const auto& h : strings(operation, "required_headers")) list += (list.empty() ? "" : ",") + h;
            headers[list.empty() ? "absent" : list]++;
            // contains() counts as 1 or 0. The value is not read, so an approval block with
            // required false is counted as well.
            approvals += operation.contains("approval_requirement");
            bootstrap += operation.contains("allows_local_bootstrap");
            authorities += operation.contains("required_token_authority");
        }
    }
    EXPECT_EQ(scopes, (std::map<std::string, int>{
                          {"admin", 66}, {"draft_write", 31}, {"none", 9}, {"post", 90}, {"read", 106}}));
    EXPECT_EQ(headers, (std::map<std::string, int>{{"Authorization", 112},
                                                   {"Authorization,Idempotency-Key," + kJson, 157},
                                                   {"Authorization,Idempotency-Key", 17},
                                                   {"Authorization," + kJson, 7},
                                                   {"absent", 9}}));
    EXPECT_EQ(approvals, 14);
    // With the rows of the first test this settles which operations they are: token creation is
    // the one with local bootstrap, and creating and approving an approval request are the two
    // with an authority.
    EXPECT_EQ(bootstrap, 1);
    EXPECT_EQ(authorities, 2);
}

// Objects come out sorted by key, while arrays keep the order they were filled in. Path parameters
// therefore follow the template, book_id before approval_id, although sorting would give the
// reverse.
TEST(OperationContracts, ContractKeysComeOutInByteOrder) {
    EXPECT_EQ(catalog_operation("POST", "/api/settings/tokens").dump(),
              R"({"allows_local_bootstrap":true,"method":"POST","request_schema":"ApiTokenCreateRequest",)"
              R"("required_headers":["Authorization","Idempotency-Key","Content-Type: application/json"],)"
              R"("required_scope":"admin","response_schema":"ApiTokenCreateResult"})");
    // This operation names no request schema, yet its headers ask for JSON: the content type can
    // follow from path and method alone.
    EXPECT_EQ(catalog_operation("POST", kBook + "/approvals/{approval_id}:approve").dump(),
              R"({"method":"POST","path_params":[{"in":"path","name":"book_id","required":true,"type":"string"},)"
              R"({"in":"path","name":"approval_id","required":true,"type":"string"}],)"
              R"("required_headers":["Authorization","Idempotency-Key","Content-Type: application/json"],)"
              R"("required_scope":"post","required_token_authority":"approver","response_schema":"ApprovalRequest"})");
    std::vector<std::string> keys;
    const json& post = catalog_operation("POST", kBook + "/entries/{entry_id}:post");
    for (auto it = post.begin(); it != post.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (Names{"approval_requirement", "method", "path_params", "required_headers", "required_scope",
                           "response_schema"}));
}

// Parameter names are what stands between braces, with blanks trimmed. In /x/{ id }/{}/{y the
// first gives id, the empty pair gives nothing and the unclosed brace is ignored. A repeated name
// is listed twice, since this list is not deduplicated the way query parameters are.
TEST(OperationContracts, PathParametersFollowTheTemplate) {
    struct Case {
        std::string path;
        Names names;  // empty: no "path_params" key
    } cases[] = {
        {"/x/{ id }/{}/{y", {"id"}},
        {"/a/{id}/b/{id}", {"id", "id"}},
        {"/health", {}},
        {kBook + "/entries/{entry_id}:post", {"book_id", "entry_id"}},
        {kBook + "/reports/{report_name}", {"book_id", "report_name"}},
    };
    for (const auto& c : cases) {
        json operation = augment_operation(c.path, op("GET", std::nullopt, "X"));
        EXPECT_EQ(operation.contains("path_params"), !c.names.empty()) << c.path;
        Names names;
        for (const auto& p : operation.value("path_params", json::array())) {
            names.push_back(p["name"]);
            // The name is taken from the parameter itself, so this pins the other three members
            // and that there are no more; the names are compared after the loop.
            EXPECT_EQ(p, json({{"in", "path"}, {"name", p["name"]}, {"required", true}, {"type", "string"}}));
        }
        EXPECT_EQ(names, c.names) << c.path;
    }
    // Not a catalog template, so not protected: nothing beyond the parameters.
    EXPECT_EQ(augment_operation("/x/{ id }/{}/{y", op("POST", std::nullopt, "X")).size(), 3u);
}

// A path can fit more than one rule, and these rows pin which one wins. A POST to /api/search
// stays read although it is a POST, and :postDue on a recognition schedule is post while creating
// the schedule is admin.
TEST(OperationContracts, ScopeRuleOrder) {
    struct Case {
        std::string method, path, scope;
    } cases[] = {
        {"POST", kBook + "/entries/{entry_id}:post", "post"},  // posting fragment before "/entries/{entry_id}"
        {"POST", kBook + "/entries/{entry_id}:remove-attachments", "draft_write"},
        {"POST", kBook + "/bank-lines/{line_id}:create-payment", "post"},
        {"POST", kBook + "/bank-lines/{line_id}:unreview", "draft_write"},
        {"POST", kBook + "/fx-remeasurements:preview", "post"},
        {"POST", kBook + "/recognition-schedules", "admin"},
        {"POST", kBook + "/recognition-schedules/{schedule_id}:postDue", "post"},
        {"POST", kBook + "/fiscal-years/{fiscal_year_id}:delete", "admin"},
        {"GET", "/api/admin/storage", "admin"},
        {"POST", "/api/search", "read"},
        {"GET", kBook + "/entries", "read"},
        {"PATCH", kBook + "/items/{item_id}", "admin"},
    };
    // The function takes the path first, the rows list the method first; both are strings, so
    // swapped arguments would compile.
    for (const auto& c : cases) EXPECT_EQ(required_scope_for(c.path, c.method), c.scope) << c.method << " " << c.path;
}

TEST(OperationContracts, IdempotencyAndJsonBodies) {
    EXPECT_TRUE(requires_idempotency(kBook + "/invoices", "POST"));
    EXPECT_TRUE(requires_idempotency(kBook + "/invoices/{invoice_id}", "PATCH"));
    EXPECT_FALSE(requires_idempotency(kBook + "/invoices", "GET"));
    EXPECT_FALSE(requires_idempotency(kBook + "/invoices", "post"));  // exact capitals
    // A :preview POST like these needs no idempotency key. Scope is decided separately: the
    // fx-remeasurements preview above still needs post.
    EXPECT_FALSE(requires_idempotency(kBook + "/tax-postings:preview", "POST"));
    EXPECT_FALSE(requires_idempotency("/api/admin/import-book:preview", "POST"));

    // The last argument says whether the operation has a request schema. For a POST that is enough
    // even on a path outside the catalog; a GET is not a JSON request even with one.
    EXPECT_TRUE(is_json_request(kBook + "/anything", "POST", true));
    EXPECT_FALSE(is_json_request(kBook + "/anything", "POST", false));
    EXPECT_FALSE(is_json_request(kBook + "/anything", "GET", true));
    // Soft closing a period counts as JSON without a request schema, voiding an invoice does not:
    // the path decides when no schema is named.
    EXPECT_TRUE(is_json_request(kBook + "/periods/{period_id}:softClose", "POST", false));
    EXPECT_FALSE(is_json_request(kBook + "/invoices/{invoice_id}:void", "POST", false));
    // A request schema key counts whatever its value.
    json null_schema = {{"method", "POST"}, {"request_schema", nullptr}};
    EXPECT_EQ(augment_operation("/v1/companies", null_schema)["required_headers"].back(), kJson);

    // The attachment collection and an :add-attachments action on a document match; the path of a
    // single attachment does not.
    EXPECT_TRUE(is_attachment_correction_path(kBook + "/attachments"));
    EXPECT_TRUE(is_attachment_correction_path(kBook + "/bills/{bill_id}:add-attachments"));
    EXPECT_FALSE(is_attachment_correction_path(kBook + "/attachments/{attachment_id}"));
}

// Protection is looked up by the exact template text. A concrete path, another parameter name, a
// trailing slash, other letter case or a query string all miss, so false means only that the text
// is not a protected template. Callers have to pass the template and not the requested path.
TEST(ProtectedRoutes, OnlyExactCatalogTemplatesAreProtected) {
    struct Case {
        std::string path;
        bool is_protected;
    } cases[] = {
        {"/v1/books", true},
        {"/api/settings/tokens", true},
        {"/api/settings/tokens/{token_id}/revoke", true},
        {"/api/admin/restore", true},
        {"/api/dashboard", true},
        {kBook + "/tasks/{task_id}", true},
        {kBook + "/documents/{document_number}", true},
        {kBook + "/reports/trial-balance", true},
        {kBook + "/reports/{report_name}", true},
        {"/health", false},
        {"/api/health", false},
        {"/api/discovery", false},
        {"/v1", false},
        {"/v1/schemas", false},
        {"/v1/schemas/{schema_name}", false},
        {"/v1/describe", false},
        {"/v1/openapi", false},
        {"/v1/openapi.yaml", false},
        {"/v1/books/", false},
        {"/V1/BOOKS", false},
        {"/v1/books/b1", false},
        {"/v1/books/{id}", false},
        {"/v1/books?limit=5", false},
        {"", false},
    };
    // The nine rows from /health to /v1/openapi.yaml are as many as the operations tallied above
    // without a scope.
    for (const auto& c : cases) EXPECT_EQ(is_protected_route(c.path), c.is_protected) << c.path;
    EXPECT_TRUE(is_report_contract_path(kBook + "/reports/employer-burden-summary"));
    EXPECT_FALSE(is_report_contract_path(kBook + "/reports/other"));
    EXPECT_FALSE(is_report_contract_path(kBook + "/reports/trial-balance/"));
}

TEST(QueryParams, ListWorkspaceAndSearchRoutes) {
    // Order matters, as the names are compared as a list. Receipts has the same six but with
    // filters last, which is why that row is written out and not given as standard.
    const Names standard = {"limit", "cursor", "search", "filters", "sort_by", "sort_dir"};
    // Copies the six standard names and appends the route's own, so /accounts expects seven names
    // with view last.
    auto plus = [&](Names extra) {
        Names out = standard;
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    };
    struct Case {
        std::string method, path;
        Names names;
    } cases[] = {
        {"GET", kBook + "/invoices", standard},
        {"GET", kBook + "/accounts", plus({"view"})},
        {"GET", kBook + "/bank-account-activity", plus({"account_id", "date_from", "date_to"})},
        {"GET", kBook + "/settlements", plus({"account_id", "status", "party_kind"})},
        {"GET", kBook + "/entries", plus({"status"})},
        {"GET", kBook + "/receipts", {"limit", "cursor", "search", "sort_by", "sort_dir", "filters"}},
        {"GET",
         kBook + "/audit-log",
         {"limit", "cursor", "search", "action", "entity_type", "entity_id", "performed_by", "event_id", "sort_by",
          "sort_dir"}},
        {"GET", "/v1/companies", {"limit", "cursor"}},
        {"GET", kBook + "/close-runs", {"limit", "cursor"}},
        {"GET", kBook + "/tax-summary", {"as_of"}},
        {"GET", kBook + "/workspaces/apply-ap", {"payment_id", "bill_id", "vendor_id"}},
        {"GET", "/api/dashboard", {"book_id", "window", "compare"}},
        {"GET", "/api/search", {"q", "book_id", "limit"}},
        {"GET", "/v1/describe", {"route", "method"}},
        {"GET", kBook + "/policies", {}},
        {"GET", kBook + "/invoices/{invoice_id}", {}},
        {"GET", kBook + "/tasks", {}},
        {"GET", "/api/admin/backups", {"backup_directory"}},
        {"POST", kBook + "/invoices", {}},
    };
    for (const auto& c : cases) {
        const json& operation = catalog_operation(c.method, c.path);
        EXPECT_EQ(query_names(operation), c.names) << c.method << " " << c.path;
        // An operation without parameters must lack the key altogether; an empty array would fail
        // here.
        EXPECT_EQ(operation.contains("query_params"), !c.names.empty()) << c.method << " " << c.path;
    }
    // Index 5 is filters here; on a list in the standard order it would be sort_dir.
    const json& receipts = catalog_operation("GET", kBook + "/receipts")["query_params"];
    EXPECT_EQ(receipts[5]["description"],
              "JSON-encoded array of receipt filter objects with field, operator, value, and optional value_to.");
    // A page size is any whole number the service reads, clamped to the list's bounds.
    EXPECT_EQ(catalog_operation("GET", kBook + "/invoices")["query_params"][0],
              json({{"description", "Page size; below 1 reads as 1, above 500 as 500."},
                    {"maximum", UINT64_MAX},
                    {"minimum", 0},
                    {"name", "limit"},
                    {"required", false},
                    {"type", "integer"}}));
    // Each list names the fields it sorts by.
    EXPECT_EQ(catalog_operation("GET", kBook + "/periods")["query_params"][4]["enum"],
              json::array({"start_date", "end_date", "period_no", "status", "closed_at", "created_at"}));
    EXPECT_EQ(catalog_operation("GET", kBook + "/tax-summary")["query_params"][0],
              json({{"format", "date"}, {"name", "as_of"}, {"required", true}, {"type", "string"}}));
    const json& search = catalog_operation("GET", "/api/search")["query_params"];
    // A search without text is answered, so no client is told to send one.
    EXPECT_EQ(search[0]["required"], false);
    // Index 2 is limit, after q and book_id. Search caps at 20 where the invoice list caps at 500.
    EXPECT_EQ(search[2]["description"], "Maximum number of search results to return; below 1 reads as 1, above 20 as 20.");
    EXPECT_EQ(catalog_operation("GET", kBook + "/bank-lines")["query_params"][7]["enum"],
              json::array({"unmatched", "matched", "ignored", "reviewed_exception"}));
    EXPECT_EQ(catalog_operation("GET", kBook + "/audit-log")["query_params"][8]["enum"], json::array({"performed_at"}));
    EXPECT_EQ(catalog_operation("GET", "/v1/describe")["query_params"],
              json::array({{{"name", "route"}, {"required", true}, {"type", "string"}},
                           {{"name", "method"}, {"required", false}, {"type", "string"}}}));
}

// The first parameter of a name wins, which lets several sources add to one operation without
// overwriting what is there. The order of calls thus decides both position and content.
TEST(QueryParams, AddQueryParamKeepsTheFirstOfAName) {
    json operation = op("GET", std::nullopt, "X");
    add_query_param(operation, json({{"description", "no name"}}));
    EXPECT_FALSE(operation.contains("query_params")) << "a parameter without a name adds nothing";
    add_query_param(operation, json({{"name", "a"}, {"required", true}}));
    // Dropped as a whole: required stays true from the first a.
    add_query_param(operation, json({{"name", "a"}, {"required", false}}));
    add_query_param(operation, json({{"name", "b"}}));
    EXPECT_EQ(operation["query_params"], json::array({{{"name", "a"}, {"required", true}}, {{"name", "b"}}}));

    // A query_params that is not an array, and an operation that is not an object, are left as
    // they are, with no exception and no repair.
    json broken = {{"query_params", "not a list"}};
    add_query_param(broken, json({{"name", "a"}}));
    EXPECT_EQ(broken["query_params"], "not a list");
    json not_object = json::array();
    add_query_param(not_object, json({{"name", "a"}}));
    EXPECT_EQ(not_object, json::array());
}

// The lists are built from shared groups in a fixed order: dates, basis, dimensions, grouping,
// payroll, then paging. The {report_name} entry carries all of them at once, 4 + 3 + 1 + 4 + 2 =
// 14 names.
TEST(ReportQueryParams, EachReportListsItsParameters) {
    const Names dims = {"dimension_id", "dimension_value_id", "dimension_filter"};
    const Names payroll = {"employee_id", "account_id", "component_kind", "component_code"};
    auto join = [](std::initializer_list<Names> parts) {
        Names out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        std::string report;
        Names names;
    } cases[] = {
        {"trial-balance", join({{"as_of"}, dims, {"group_by_dimension_id"}})},
        {"general-ledger", join({{"date_from", "date_to"}, dims, {"limit", "cursor"}})},
        {"income-statement", join({{"date_from", "date_to", "basis"}, dims, {"group_by_dimension_id"}})},
        {"balance-sheet", join({{"as_of", "basis"}, dims, {"group_by_dimension_id"}})},
        {"cash-flow", join({{"date_from", "date_to"}, dims, {"group_by_dimension_id"}})},
        {"equity-rollforward", join({{"date_from", "date_to"}, dims, {"group_by_dimension_id"}})},
        {"ar-ap-aging", {"as_of"}},
        {"payroll-detail", join({{"date_from", "date_to"}, dims, payroll})},
        {"employee-payroll-ledger", join({{"date_from", "date_to"}, dims, payroll})},
        {"payroll-liability-summary", join({{"date_from", "date_to"}, dims, payroll})},
        {"employer-burden-summary", join({{"date_from", "date_to"}, dims, payroll})},
        {"{report_name}", join({{"as_of", "date_from", "date_to", "basis"},
                                dims,
                                {"group_by_dimension_id"},
                                payroll,
                                {"limit", "cursor"}})},
    };
    for (const auto& c : cases) {
        const json& operation = catalog_operation("GET", kBook + "/reports/" + c.report);
        EXPECT_EQ(query_names(operation), c.names) << c.report;
        for (const auto& param : operation["query_params"]) {
            bool date = param["name"] == "as_of" || param["name"] == "date_from" || param["name"] == "date_to";
            // Dates are required on a named report and optional on the {report_name} entry, which
            // covers reports with different date needs: as_of for one, a range for another. Every
            // other parameter is optional on all twelve.
            EXPECT_EQ(param["required"], date && c.report != "{report_name}") << c.report << " " << param["name"];
            // value() gives an empty string for a missing format, so a parameter that is not a
            // date passes without the key.
            EXPECT_EQ(param.value("format", ""), date ? "date" : "") << c.report << " " << param["name"];
        }
    }
    // The index follows the name lists above: in general-ledger two dates and three dimension
    // names come first, which puts limit at 5. Changing the order of a group moves these indexes
    // too.
    auto param = [&](const std::string& report, size_t index) {
        return catalog_operation("GET", kBook + "/reports/" + report)["query_params"][index];
    };
    EXPECT_EQ(param("trial-balance", 0)["description"], "Required as-of date for this point-in-time report.");
    EXPECT_EQ(param("ar-ap-aging", 0)["description"], "Required as-of date for AR/AP aging.");
    EXPECT_EQ(param("payroll-detail", 1)["description"], "Required end date for the payroll report range.");
    EXPECT_EQ(param("income-statement", 2)["enum"], json::array({"accrual", "cash", "tax"}));
    EXPECT_EQ(param("income-statement", 2)["description"],
              "Optional report basis. Tax basis currently resolves through the cash-basis view plus tax adjustments.");
    EXPECT_EQ(param("{report_name}", 3)["description"],
              "Only applies to income-statement and balance-sheet requests. Other report routes reject this query "
              "parameter.");
    EXPECT_EQ(param("{report_name}", 1)["description"], param("{report_name}", 2)["description"]);
    EXPECT_EQ(param("general-ledger", 5),
              json({{"description", "Cursor page size for general-ledger rows; below 1 reads as 1, above 500 as 500."},
                    {"maximum", UINT64_MAX},
                    {"minimum", 0},
                    {"name", "limit"},
                    {"required", false},
                    {"type", "integer"}}));
    // An empty dimension filter names nothing and is refused.
    EXPECT_EQ(param("trial-balance", 1)["min_length"], 1);
}

TEST(ReportQueryParams, OnlyGetOnTheTwelveTemplates) {
    EXPECT_FALSE(
        augment_operation(kBook + "/reports/trial-balance", op("POST", std::nullopt, "X")).contains("query_params"));
    // The report parameters accept get in lower case, unlike requires_idempotency, which wants
    // exact capitals. The five names are as_of, the three dimension names and
    // group_by_dimension_id.
    EXPECT_EQ(query_names(augment_operation(kBook + "/reports/trial-balance", op("get", std::nullopt, "X"))).size(),
              5u);
    // Calls the report function directly, so parameters from other rules cannot blur the result.
    // The parameter name is part of the template: {name} is not {report_name}.
    for (std::string path : {kBook + "/reports/trial-balance/", kBook + "/reports/{name}", kBook + "/reports/other"}) {
        json operation = op("GET", std::nullopt, "X");
        add_report_query_params(operation, path);
        EXPECT_FALSE(operation.contains("query_params")) << path;
    }
    json operation = op("GET", std::nullopt, "X");
    add_query_param(operation, json({{"name", "dimension_id"}, {"type", "integer"}}));
    // The operation already has dimension_id, ar-ap-aging adds as_of, and trial-balance then adds
    // only the three names still missing. The result has five entries in order of arrival, not in
    // trial-balance's own order.
    add_report_query_params(operation, kBook + "/reports/ar-ap-aging");
    add_report_query_params(operation, kBook + "/reports/trial-balance");
    EXPECT_EQ(query_names(operation),
              (Names{"dimension_id", "as_of", "dimension_value_id", "dimension_filter", "group_by_dimension_id"}));
    // Both duplicates keep their first form: the integer type set by hand, and the AR/AP text from
    // the first report.
    EXPECT_EQ(operation["query_params"][0]["type"], "integer");
    EXPECT_EQ(operation["query_params"][1]["description"], "Required as-of date for AR/AP aging.");
}
