#include "routes/discovery/list_query_params.h"

namespace corvane {

namespace {

constexpr std::string_view kSortDirections[] = {"asc", "desc"};

constexpr QueryParamDef kLimit = {.name = "limit", .type = "integer", .minimum = 1, .maximum = 500};
constexpr QueryParamDef kCursor = {.name = "cursor"};
constexpr std::string_view kSearchText =
    "Case-insensitive keyword search over the resource list fields returned by this endpoint.";
constexpr std::string_view kSortByText = "Server-side sort field. Supported values depend on the resource endpoint.";
constexpr QueryParamDef kSortDir = {
    .name = "sort_dir", .description = "Server-side sort direction.", .enum_values = kSortDirections};

constexpr QueryParamDef kStandardList[] = {
    kLimit,
    kCursor,
    text_query_param("search", kSearchText),
    text_query_param("filters",
         "JSON-encoded array of backend list filter objects with field, operator, value, and optional value_to. "
         "Supported operators are contains, is, is_not, on, before, after, between, eq, gt, gte, lt, and lte."),
    text_query_param("sort_by", kSortByText),
    kSortDir,
};
constexpr QueryParamDef kPaging[] = {kLimit, kCursor};

constexpr std::string_view kAccountViews[] = {"all", "banking"};
constexpr QueryParamDef kAccountsExtra[] = {
    {.name = "view",
     .description = "Filter account rows for list views. Use banking for active bank/debit and credit-card statement "
                    "accounts only.",
     .enum_values = kAccountViews},
};
constexpr QueryParamDef kInventoryAdjustmentsExtra[] = {
    text_query_param("item_id", "Optional item scope for inventory adjustment history.")};
constexpr QueryParamDef kFixedAssetRunsExtra[] = {
    text_query_param("asset_id", "Optional fixed asset scope for depreciation runs.")};
constexpr QueryParamDef kBankAccountActivityExtra[] = {
    text_query_param("account_id", "Optional statement-account scope for register activity."),
    {.name = "date_from",
     .description = "Optional inclusive posting-date start for register activity.",
     .format = "date"},
    {.name = "date_to", .description = "Optional inclusive posting-date end for register activity.", .format = "date"},
};
constexpr std::string_view kBankLineStatuses[] = {"unmatched", "matched", "ignored", "reviewed_exception"};
constexpr QueryParamDef kBankLinesExtra[] = {
    text_query_param("account_id", "Optional statement-account scope for imported statement lines."),
    {.name = "status", .description = "Optional statement-line status filter.", .enum_values = kBankLineStatuses},
};
constexpr QueryParamDef kReconciliationsExtra[] = {
    text_query_param("account_id", "Optional statement-account scope for reconciliation snapshots.")};
constexpr QueryParamDef kTransfersExtra[] = {
    text_query_param("account_id", "Optional statement-account scope for transfer history.")};
constexpr QueryParamDef kBankDepositsExtra[] = {
    text_query_param("account_id", "Optional bank statement-account scope for deposit history.")};
constexpr std::string_view kEntryStatuses[] = {"draft", "posted", "reversed"};
constexpr QueryParamDef kEntriesExtra[] = {{.name = "status", .enum_values = kEntryStatuses}};
constexpr std::string_view kSettlementStatuses[] = {"posted", "reversed", "replaced"};
constexpr QueryParamDef kSettlementsExtra[] = {
    text_query_param("account_id", "Optional bank statement-account scope for settlement history."),
    {.name = "status",
     .description = "Optional settlement workflow status filter.",
     .enum_values = kSettlementStatuses},
    text_query_param("party_kind", "Optional external-counterparty classification filter."),
};
// Receipts describe their own filter objects, listed after the sort parameters.
constexpr QueryParamDef kReceipts[] = {
    kLimit,
    kCursor,
    text_query_param("search", kSearchText),
    text_query_param("sort_by", kSortByText),
    kSortDir,
    text_query_param("filters", "JSON-encoded array of receipt filter objects with field, operator, value, and optional value_to."),
};
constexpr QueryParamDef kRequiredAsOf[] = {{.name = "as_of", .required = true, .format = "date"}};
constexpr QueryParamDef kApplyAr[] = {
    text_query_param("receipt_id", "Optional preferred receipt id to pin in the left-side workspace preview."),
    text_query_param("invoice_id", "Optional preferred invoice id to pin in the open-invoice preview."),
    text_query_param("customer_id",
         "Optional customer id used to choose the initial unapplied receipt when no explicit receipt_id is provided."),
};
constexpr QueryParamDef kApplyAp[] = {
    text_query_param("payment_id", "Optional preferred payment id to pin in the left-side workspace preview."),
    text_query_param("bill_id", "Optional preferred bill id to pin in the open-bill preview."),
    text_query_param("vendor_id",
         "Optional vendor id used to choose the initial unapplied payment when no explicit payment_id is provided."),
};
constexpr std::string_view kAuditSortFields[] = {"performed_at"};
constexpr QueryParamDef kAuditLog[] = {
    kLimit,
    kCursor,
    text_query_param("search",
         "Case-insensitive keyword search over audit event id, entity, action, actor, request id, and agent id."),
    text_query_param("action", "Optional exact action filter."),
    text_query_param("entity_type", "Optional exact entity type filter."),
    text_query_param("entity_id", "Optional exact entity id filter."),
    text_query_param("performed_by", "Optional exact actor filter. Use system to match system-generated rows."),
    text_query_param("event_id", "Optional exact audit event id filter."),
    {.name = "sort_by",
     .description = "Audit log sort field. Currently only performed_at is supported.",
     .enum_values = kAuditSortFields},
    {.name = "sort_dir", .description = "Audit log sort direction.", .enum_values = kSortDirections},
};
constexpr QueryParamDef kDashboard[] = {
    {.name = "book_id"},
    text_query_param("window", "Overview window. Supported values: month, quarter, year."),
    text_query_param("compare", "Overview compare mode. Supported values: none, previous_period, same_period_last_year."),
};
constexpr QueryParamDef kSearch[] = {
    {.name = "q", .description = "Search text to match against the local full-text index."},
    text_query_param("book_id", "Optional current book scope. When omitted, only workspace-level resources are returned."),
    {.name = "limit",
     .type = "integer",
     .description = "Maximum number of search results to return.",
     .minimum = 1,
     .maximum = 25},
};

struct QueryRoute {
    std::string_view path;  // book-scoped routes without "/v1/books/{book_id}"
    bool book_scoped;
    std::span<const QueryParamDef> params;
    std::span<const QueryParamDef> extra = {};
};

constexpr QueryRoute kQueryRoutes[] = {
    {"/dimensions", true, kStandardList},
    {"/dimensions/{dimension_id}/values", true, kStandardList},
    {"/dimension-values", true, kStandardList},
    {"/recognition-schedules", true, kStandardList},
    {"/customers", true, kStandardList},
    {"/vendors", true, kStandardList},
    {"/items", true, kStandardList},
    {"/employees", true, kStandardList},
    {"/payroll-runs", true, kStandardList},
    {"/fixed-assets", true, kStandardList},
    {"/recurring-templates", true, kStandardList},
    {"/invoices", true, kStandardList},
    {"/bills", true, kStandardList},
    {"/purchase-receipts", true, kStandardList},
    {"/sales-receipts", true, kStandardList},
    {"/customer-refunds", true, kStandardList},
    {"/expenses", true, kStandardList},
    {"/vendor-refunds", true, kStandardList},
    {"/payments", true, kStandardList},
    {"/tax-codes", true, kStandardList},
    {"/tax-postings", true, kStandardList},
    {"/tax-returns", true, kStandardList},
    {"/periods", true, kStandardList},
    {"/approvals", true, kStandardList},
    {"/opening-balances", true, kStandardList},
    {"/attachments", true, kStandardList},
    {"/accounts", true, kStandardList, kAccountsExtra},
    {"/inventory-adjustments", true, kStandardList, kInventoryAdjustmentsExtra},
    {"/fixed-asset-runs", true, kStandardList, kFixedAssetRunsExtra},
    {"/bank-account-activity", true, kStandardList, kBankAccountActivityExtra},
    {"/bank-lines", true, kStandardList, kBankLinesExtra},
    {"/reconciliations", true, kStandardList, kReconciliationsExtra},
    {"/transfers", true, kStandardList, kTransfersExtra},
    {"/bank-deposits", true, kStandardList, kBankDepositsExtra},
    {"/entries", true, kStandardList, kEntriesExtra},
    {"/settlements", true, kStandardList, kSettlementsExtra},
    {"/receipts", true, kReceipts},
    {"/v1/companies", false, kPaging},
    {"/v1/books", false, kPaging},
    {"/close-runs", true, kPaging},
    {"/policies:effective", true, kRequiredAsOf},
    {"/tax-summary", true, kRequiredAsOf},
    {"/workspaces/apply-ar", true, kApplyAr},
    {"/workspaces/apply-ap", true, kApplyAp},
    {"/audit-log", true, kAuditLog},
    {"/api/dashboard", false, kDashboard},
    {"/api/search", false, kSearch},
};

}  // namespace

ListQueryParams list_query_params(std::string_view path) {
    bool in_book = path.starts_with(kBookRoutePrefix);
    std::string_view suffix = in_book ? path.substr(kBookRoutePrefix.size()) : std::string_view();
    for (const auto& route : kQueryRoutes)
        if (route.book_scoped ? in_book && suffix == route.path : path == route.path)
            return {route.params, route.extra};
    return {};
}

}  // namespace corvane
