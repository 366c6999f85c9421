/*
 * Describes the query parameters of the routes in its table and finds them by route path.
 * Compile-time arrays hold the sort names and allowed values; standard_list and receipt_list wrap
 * the sort names in six common parameters, and the extra arrays add what a single route takes
 * besides. kQueryRoutes ties these to paths, and list_query_params hands back views of the
 * matching row. The views point into arrays with static storage, so nothing is built per call and
 * the result stays valid for the life of the program.
 */
#include "routes/discovery/list_query_params.h"

#include <array>

#include "routes/discovery/schema_members.h"
#include "routes/native_v1/lists/list_filter_fields.h"

namespace corvane {

namespace {

// Shared by the common sort_dir and by the audit log's own sort_dir, so a change here reaches
// both.
constexpr std::string_view kSortDirections[] = {"asc", "desc"};

// The bounds are those of the query integer, from 0 up to the largest one accepted, and not a page
// size; what a list makes of the number is left to the description text. Designated initializers
// must keep the order in which QueryParamDef declares its members.
constexpr QueryParamDef kLimit = {
    .name = "limit", .type = "integer", .description = kListLimitText, .minimum = 0, .maximum = kLargestQueryInteger};
// Only the name is given; the remaining members keep QueryParamDef's defaults, so the parameter
// has no text of its own here.
constexpr QueryParamDef kCursor = {.name = "cursor"};
// Used by both list builders. The audit log and the global search state their own search texts,
// because they look at other fields.
constexpr std::string_view kSearchText =
    "Case-insensitive keyword search over the resource list fields returned by this endpoint.";
constexpr std::string_view kSortByText = "Server-side sort field.";
constexpr QueryParamDef kSortDir = {
    .name = "sort_dir", .description = "Server-side sort direction.", .enum_values = kSortDirections};

// The list routes' shared parameters, with the fields the route's own list sorts by and,
// for a list that refuses a filter on any other, the fields it filters by.
constexpr std::array<QueryParamDef, 6> standard_list(std::span<const std::string_view> sort_fields,
                                                     ListFilterFields (*filter_fields)() = nullptr) {
    // The array is returned by value, but sort_by keeps a view of the caller's names, so these
    // must have static storage; with a local array the constexpr lists below would not compile.
    // For example, standard_list(kTaxPostingsSorts) gives six parameters whose sort_by allows
    // posting_date, as_of, status and created_at.
    return {kLimit,
            kCursor,
            text_query_param("search", kSearchText),
            {.name = "filters",
             .description = "JSON-encoded array of backend list filter objects with field, operator, value, and "
                            "optional value_to. Supported operators are contains, is, is_not, on, before, after, "
                            "between, eq, gt, gte, lt, and lte.",
             .filter_fields = filter_fields},
            {.name = "sort_by", .description = kSortByText, .enum_values = sort_fields},
            kSortDir};
}

// Each list's sort fields, as its field table names them.
constexpr std::string_view kAccountsSorts[] = {
    "code", "name", "type", "report_category", "status", "created_at", "updated_at"};
// With no second argument filter_fields stays null: the filters parameter is still described, but
// no set of filterable fields is attached to it.
constexpr auto kAccountsList = standard_list(kAccountsSorts);
constexpr std::string_view kDimensionsSorts[] = {
    "code", "name", "kind", "assignment_scope", "status", "active_value_count", "total_value_count", "created_at",
    "updated_at"};
constexpr auto kDimensionsList = standard_list(kDimensionsSorts);
// Serves the route under one dimension, /dimensions/{dimension_id}/values, so it has no dimension
// fields to sort by. The similarly named kDimensionValuesSorts belongs to the list at
// /dimension-values.
constexpr std::string_view kDimensionsValuesSorts[] = {"code", "name", "status", "created_at", "updated_at"};
constexpr auto kDimensionsValuesList = standard_list(kDimensionsValuesSorts);
// Unlike the list under a single dimension, this one can also sort by dimension_code and
// dimension_name; code and name remain separate sort names beside them.
constexpr std::string_view kDimensionValuesSorts[] = {
    "dimension_code", "dimension_name", "code", "name", "status", "created_at", "updated_at"};
constexpr auto kDimensionValuesList = standard_list(kDimensionValuesSorts);
constexpr std::string_view kRecognitionSchedulesSorts[] = {
    "code", "name", "schedule_kind", "status", "start_date", "created_at", "updated_at"};
constexpr auto kRecognitionSchedulesList = standard_list(kRecognitionSchedulesSorts);
constexpr std::string_view kCustomersSorts[] = {"name", "code", "status", "email", "created_at", "updated_at"};
// The address of the function is stored, not its result, so the list remains a compile-time
// constant while the filter fields are obtained by whoever calls the pointer.
constexpr auto kCustomersList = standard_list(kCustomersSorts, &customer_list_filter_fields);
constexpr std::string_view kVendorsSorts[] = {"name", "code", "status", "email", "created_at", "updated_at"};
// Customers and vendors allow the same sort names but point to different filter functions, so one
// list cannot stand in for the other.
constexpr auto kVendorsList = standard_list(kVendorsSorts, &vendor_list_filter_fields);
constexpr std::string_view kItemsSorts[] = {
    "code", "sku", "name", "item_type", "unit_of_measure", "status", "sales_unit_price", "purchase_unit_cost",
    "quantity_on_hand", "unit_cost", "on_hand_value", "created_at", "updated_at"};
constexpr auto kItemsList = standard_list(kItemsSorts);
// Sort names differ from list to list: this one has neither status nor updated_at, and it calls
// the item's fields inventory_sku and inventory_name where the items list says sku and name. Names
// copied from a neighbouring list would advertise sorts that do not belong here.
constexpr std::string_view kInventoryAdjustmentsSorts[] = {
    "adjustment_date", "posting_date", "inventory_sku", "inventory_name", "quantity_delta", "amount_total",
    "created_at"};
constexpr auto kInventoryAdjustmentsList = standard_list(kInventoryAdjustmentsSorts, &inventory_adjustment_list_filter_fields);
constexpr std::string_view kEmployeesSorts[] = {
    "code", "display_name", "status", "default_liability_account_id", "created_at", "updated_at"};
constexpr auto kEmployeesList = standard_list(kEmployeesSorts);
constexpr std::string_view kPayrollRunsSorts[] = {
    "pay_date", "employee_name", "gross_pay", "net_pay", "withholding_tax", "employer_tax", "status", "created_at"};
constexpr auto kPayrollRunsList = standard_list(kPayrollRunsSorts);
constexpr std::string_view kFixedAssetsSorts[] = {
    "in_service_date", "acquisition_date", "code", "name", "cost", "accumulated_depreciation", "status", "created_at",
    "updated_at"};
constexpr auto kFixedAssetsList = standard_list(kFixedAssetsSorts);
// Runs use asset_code and asset_name where the fixed asset list uses code and name, and they offer
// no updated_at, so the two sets are not interchangeable.
constexpr std::string_view kFixedAssetRunsSorts[] = {
    "posting_date", "as_of", "asset_code", "asset_name", "months", "depreciation_amount", "status", "created_at"};
constexpr auto kFixedAssetRunsList = standard_list(kFixedAssetRunsSorts, &fixed_asset_run_list_filter_fields);
constexpr std::string_view kRecurringTemplatesSorts[] = {
    "created_at", "updated_at", "name", "template_kind", "cadence", "status", "start_date", "next_run_date",
    "last_run_date", "run_count"};
constexpr auto kRecurringTemplatesList = standard_list(kRecurringTemplatesSorts);
constexpr std::string_view kInvoicesSorts[] = {
    "created_at", "updated_at", "issue_date", "due_date", "invoice_number", "customer_name", "status", "amount_total",
    "amount_due"};
constexpr auto kInvoicesList = standard_list(kInvoicesSorts);
// Mirrors the invoice sorts with bill_number and vendor_name in place of invoice_number and
// customer_name; the other seven names are the same.
constexpr std::string_view kBillsSorts[] = {
    "created_at", "updated_at", "issue_date", "due_date", "bill_number", "vendor_name", "status", "amount_total",
    "amount_due"};
constexpr auto kBillsList = standard_list(kBillsSorts);
constexpr std::string_view kPurchaseReceiptsSorts[] = {
    "created_at", "updated_at", "receipt_date", "purchase_receipt_number", "vendor_name", "status", "amount_total"};
constexpr auto kPurchaseReceiptsList = standard_list(kPurchaseReceiptsSorts);
constexpr std::string_view kSalesReceiptsSorts[] = {
    "sale_date", "sales_receipt_number", "customer_name", "status", "amount_total", "created_at", "updated_at"};
constexpr auto kSalesReceiptsList = standard_list(kSalesReceiptsSorts);
constexpr std::string_view kCustomerRefundsSorts[] = {
    "refund_date", "customer_refund_number", "customer_name", "refund_mode", "status", "amount_total", "created_at",
    "updated_at"};
constexpr auto kCustomerRefundsList = standard_list(kCustomerRefundsSorts);
constexpr std::string_view kExpensesSorts[] = {
    "expense_date", "expense_number", "vendor_name", "status", "amount_total", "created_at", "updated_at"};
constexpr auto kExpensesList = standard_list(kExpensesSorts);
constexpr std::string_view kVendorRefundsSorts[] = {
    "refund_date", "vendor_refund_number", "vendor_name", "refund_mode", "status", "amount_total", "created_at",
    "updated_at"};
constexpr auto kVendorRefundsList = standard_list(kVendorRefundsSorts);
// Besides the total, a payment list can sort by unapplied_amount and funding_account; the receipts
// list further down pairs unapplied_amount with deposit_account.
constexpr std::string_view kPaymentsSorts[] = {
    "created_at", "updated_at", "payment_date", "payment_number", "vendor_name", "status", "amount_total",
    "unapplied_amount", "funding_account"};
constexpr auto kPaymentsList = standard_list(kPaymentsSorts);
constexpr std::string_view kTaxCodesSorts[] = {
    "code", "name", "rate", "direction", "status", "created_at", "updated_at"};
constexpr auto kTaxCodesList = standard_list(kTaxCodesSorts);
constexpr std::string_view kTaxPostingsSorts[] = {"posting_date", "as_of", "status", "created_at"};
constexpr auto kTaxPostingsList = standard_list(kTaxPostingsSorts);
constexpr std::string_view kTaxReturnsSorts[] = {"period_end", "status", "filing_date", "created_at"};
constexpr auto kTaxReturnsList = standard_list(kTaxReturnsSorts);
// The amount column is called movement here, while the statement lines below sort by amount.
constexpr std::string_view kBankAccountActivitySorts[] = {
    "posting_date", "document_label", "account_label", "source_type", "movement", "source_ref", "created_at"};
constexpr auto kBankAccountActivityList = standard_list(kBankAccountActivitySorts, &bank_account_activity_list_filter_fields);
// The account can be sorted by label, code or name, each a sort name of its own; the activity list
// above offers the label alone.
constexpr std::string_view kBankLinesSorts[] = {
    "created_at", "updated_at", "statement_date", "account_label", "account_code", "account_name", "description",
    "source", "reference", "status", "amount"};
constexpr auto kBankLinesList = standard_list(kBankLinesSorts, &bank_line_list_filter_fields);
constexpr std::string_view kReconciliationsSorts[] = {
    "statement_date", "account_label", "status", "ledger_balance", "difference", "unmatched_count", "created_at"};
constexpr auto kReconciliationsList = standard_list(kReconciliationsSorts, &reconciliation_list_filter_fields);
constexpr std::string_view kPeriodsSorts[] = {
    "start_date", "end_date", "period_no", "status", "closed_at", "created_at"};
constexpr auto kPeriodsList = standard_list(kPeriodsSorts);
// Approvals are dated by requested_at and offer no created_at, so a caller cannot carry over a
// created_at sort from another list.
constexpr std::string_view kApprovalsSorts[] = {
    "requested_at", "action", "status", "requested_by_principal_id", "target_id"};
constexpr auto kApprovalsList = standard_list(kApprovalsSorts);
constexpr std::string_view kEntriesSorts[] = {
    "created_at", "posting_date", "document_number", "entry_no", "status", "source_type", "source_ref"};
constexpr auto kEntriesList = standard_list(kEntriesSorts);
// Both ends of a transfer can be sorted by label and by code, which is why the from and to names
// appear twice each.
constexpr std::string_view kTransfersSorts[] = {
    "transfer_date", "posting_date", "display_number", "from_account_label", "to_account_label", "amount", "status",
    "source_ref", "from_account_code", "to_account_code", "document_number", "entry_no", "created_at"};
constexpr auto kTransfersList = standard_list(kTransfersSorts);
// Settlements sort by gross_amount and net_amount separately; there is no plain amount as in
// transfers and bank deposits.
constexpr std::string_view kSettlementsSorts[] = {
    "transaction_date", "posting_date", "display_number", "status", "party_kind", "party_name", "settlement_kind",
    "bank_account_label", "gross_amount", "net_amount", "source_ref", "document_number", "entry_no", "created_at"};
constexpr auto kSettlementsList = standard_list(kSettlementsSorts);
constexpr std::string_view kBankDepositsSorts[] = {
    "deposit_date", "posting_date", "display_number", "bank_account_label", "source_summary", "amount", "status",
    "source_ref", "document_number", "entry_no", "created_at"};
constexpr auto kBankDepositsList = standard_list(kBankDepositsSorts);
constexpr std::string_view kOpeningBalancesSorts[] = {
    "posting_date", "document_number", "entry_no", "status", "source_ref", "created_at"};
constexpr auto kOpeningBalancesList = standard_list(kOpeningBalancesSorts);
constexpr std::string_view kAttachmentsSorts[] = {
    "created_at", "name", "mime", "size", "retention_status", "linked_document_count"};
constexpr auto kAttachmentsList = standard_list(kAttachmentsSorts, &attachment_list_filter_fields);

// For routes that only page: companies, books and close runs take no search, filters or sort
// parameters.
constexpr QueryParamDef kPaging[] = {kLimit, kCursor};

constexpr std::string_view kAccountViews[] = {"all", "banking"};
// The extra arrays are kept apart from the six common parameters and joined to them only in the
// route's row, so the accounts route has seven in all: six from kAccountsList and view.
constexpr QueryParamDef kAccountsExtra[] = {
    {.name = "view",
     .description = "Filter account rows for list views. Use banking for active bank/debit and credit-card statement "
                    "accounts only.",
     .enum_values = kAccountViews},
};
// The account_id and item_id style parameters below are repeated per route and not shared, because
// each description names what that route narrows.
constexpr QueryParamDef kInventoryAdjustmentsExtra[] = {
    text_query_param("item_id", "Optional item scope for inventory adjustment history.")};
constexpr QueryParamDef kFixedAssetRunsExtra[] = {
    text_query_param("asset_id", "Optional fixed asset scope for depreciation runs.")};
// Both dates are inclusive, so giving the same day as date_from and date_to selects that one day.
// The date format is stated on each of them; account_id is plain text.
constexpr QueryParamDef kBankAccountActivityExtra[] = {
    text_query_param("account_id", "Optional statement-account scope for register activity."),
    {.name = "date_from",
     .description = "Optional inclusive posting-date start for register activity.",
     .format = "date"},
    {.name = "date_to", .description = "Optional inclusive posting-date end for register activity.", .format = "date"},
};
// These are the values allowed for the separate status parameter. The status entry among the bank
// line sorts is only a field name and is not tied to this array.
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
// Only the name and the allowed values are given, with no description, unlike the status
// parameters of bank lines and settlements.
constexpr QueryParamDef kEntriesExtra[] = {{.name = "status", .enum_values = kEntryStatuses}};
// Settlements have their own status set: replaced appears here and draft does not, so the entry
// statuses above cannot be reused.
constexpr std::string_view kSettlementStatuses[] = {"posted", "reversed", "replaced"};
constexpr QueryParamDef kSettlementsExtra[] = {
    text_query_param("account_id", "Optional bank statement-account scope for settlement history."),
    {.name = "status",
     .description = "Optional settlement workflow status filter.",
     .enum_values = kSettlementStatuses},
    text_query_param("party_kind", "Optional external-counterparty classification filter."),
};
// Receipts describe their own filter objects, listed after the sort parameters.
constexpr std::array<QueryParamDef, 6> receipt_list(std::span<const std::string_view> sort_fields) {
    // Holds the same six names as standard_list, but filters comes last, has its own text and is
    // fixed to the receipt filter function. Keep the size at six when adding a parameter only if
    // another leaves; otherwise the array type in the signature must grow too.
    return {kLimit,
            kCursor,
            text_query_param("search", kSearchText),
            {.name = "sort_by", .description = kSortByText, .enum_values = sort_fields},
            kSortDir,
            {.name = "filters",
             .description =
                 "JSON-encoded array of receipt filter objects with field, operator, value, and optional value_to.",
             .filter_fields = &receipt_list_filter_fields}};
}
constexpr std::string_view kReceiptsSorts[] = {
    "created_at", "updated_at", "receipt_date", "receipt_number", "customer_name", "status", "amount_total",
    "unapplied_amount", "deposit_account"};
constexpr auto kReceiptsList = receipt_list(kReceiptsSorts);
// The only parameter in these definitions marked required. Both the effective policies and the tax
// summary use it, so loosening it would change the two routes together.
constexpr QueryParamDef kRequiredAsOf[] = {{.name = "as_of", .required = true, .format = "date"}};
// All three are optional. An explicit receipt_id takes precedence, and customer_id chooses the
// initial receipt only when none is given; the payables array below follows the same rule with
// payment_id and vendor_id.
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
// A single allowed value, so sort_by can be sent but not varied; what a caller can change is the
// direction.
constexpr std::string_view kAuditSortFields[] = {"performed_at"};
// Takes limit and cursor from the shared definitions but spells out the rest, since the audit log
// filters through separate exact-match parameters and has no filters array.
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
// The accepted words for window and compare stand only in their descriptions, with no enum_values
// attached, so a change to the supported values has to be made in that text.
constexpr QueryParamDef kDashboard[] = {
    {.name = "book_id"},
    text_query_param("window", "Overview window. Supported values: month, quarter, year."),
    text_query_param("compare", "Overview compare mode. Supported values: none, previous_period, same_period_last_year."),
};
// These names match the three that api_search reads: q, book_id and limit. The minimum of 0 agrees
// with the text, since a limit of 0 is accepted and read as 1, just as 50 is accepted and read as
// 20.
constexpr QueryParamDef kSearch[] = {
    {.name = "q",
     .description = "Search text to match against the local full-text index. Blank, or holding a letter or a digit "
                    "(any script); punctuation alone is refused."},
    text_query_param("book_id", "Optional current book scope. When omitted, only workspace-level resources are returned."),
    {.name = "limit",
     .type = "integer",
     .description = "Maximum number of search results to return; below 1 reads as 1, above 20 as 20.",
     .minimum = 0,
     .maximum = kLargestQueryInteger},
};

// The backup inventory lists another folder than the saved one; the path layer refuses control
// characters in it.
constexpr QueryParamDef kBackupInventory[] = {
    {.name = "backup_directory",
     .description = "The folder to list instead of the saved manual folder. At most 4095 bytes, each name between "
                    "slashes at most 255 bytes (UTF-8).",
     .min_length = 1,
     .pattern = CORVANE_PATH_TEXT_PATTERN},
};

// One row of the lookup table. The spans own nothing, so a row may only refer to arrays with
// static storage, as the constants above have.
struct QueryRoute {
    std::string_view path;  // book-scoped routes without "/v1/books/{book_id}"
    // Chooses the comparison: true matches path against what follows the book prefix, false
    // matches it against the full path.
    bool book_scoped;
    // The route's main parameters, either a whole list from a builder or an array made for that
    // route.
    std::span<const QueryParamDef> params;
    // Empty by default, so a row that needs nothing beyond params leaves it out.
    std::span<const QueryParamDef> extra = {};
};

// Paths are route templates and are compared whole, so {dimension_id} stands literally in the row
// and /customers does not catch /customer-refunds. The order of rows has no effect while paths are
// distinct; of two equal ones the first would win. Routes outside a book must carry their full
// path, such as /v1/books or /api/search.
constexpr QueryRoute kQueryRoutes[] = {
    {"/dimensions", true, kDimensionsList},
    {"/dimensions/{dimension_id}/values", true, kDimensionsValuesList},
    {"/dimension-values", true, kDimensionValuesList},
    {"/recognition-schedules", true, kRecognitionSchedulesList},
    {"/customers", true, kCustomersList},
    {"/vendors", true, kVendorsList},
    {"/items", true, kItemsList},
    {"/employees", true, kEmployeesList},
    {"/payroll-runs", true, kPayrollRunsList},
    {"/fixed-assets", true, kFixedAssetsList},
    {"/recurring-templates", true, kRecurringTemplatesList},
    {"/invoices", true, kInvoicesList},
    {"/bills", true, kBillsList},
    {"/purchase-receipts", true, kPurchaseReceiptsList},
    {"/sales-receipts", true, kSalesReceiptsList},
    {"/customer-refunds", true, kCustomerRefundsList},
    {"/expenses", true, kExpensesList},
    {"/vendor-refunds", true, kVendorRefundsList},
    {"/payments", true, kPaymentsList},
    {"/tax-codes", true, kTaxCodesList},
    {"/tax-postings", true, kTaxPostingsList},
    {"/tax-returns", true, kTaxReturnsList},
    {"/periods", true, kPeriodsList},
    {"/approvals", true, kApprovalsList},
    {"/opening-balances", true, kOpeningBalancesList},
    {"/attachments", true, kAttachmentsList},
    {"/accounts", true, kAccountsList, kAccountsExtra},
    {"/inventory-adjustments", true, kInventoryAdjustmentsList, kInventoryAdjustmentsExtra},
    {"/fixed-asset-runs", true, kFixedAssetRunsList, kFixedAssetRunsExtra},
    {"/bank-account-activity", true, kBankAccountActivityList, kBankAccountActivityExtra},
    {"/bank-lines", true, kBankLinesList, kBankLinesExtra},
    {"/reconciliations", true, kReconciliationsList, kReconciliationsExtra},
    {"/transfers", true, kTransfersList, kTransfersExtra},
    {"/bank-deposits", true, kBankDepositsList, kBankDepositsExtra},
    {"/entries", true, kEntriesList, kEntriesExtra},
    {"/settlements", true, kSettlementsList, kSettlementsExtra},
    {"/receipts", true, kReceiptsList},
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
    {"/api/admin/backups", false, kBackupInventory},
};

}  // namespace

// Expects the template of a route, not a requested address with real ids in it. For
// /v1/books/{book_id}/bank-lines the prefix is cut off, the suffix /bank-lines meets its row, and
// the result is the six common parameters plus account_id and status.
ListQueryParams list_query_params(std::string_view path) {
    bool in_book = path.starts_with(kBookRoutePrefix);
    // Outside a book the suffix is left empty and is never compared, because in_book is tested
    // first. This also avoids calling substr with a position past the end of a short path, which
    // would throw.
    std::string_view suffix = in_book ? path.substr(kBookRoutePrefix.size()) : std::string_view();
    // A linear scan that returns at the first match. A path within a book is never tried against
    // the full-path rows in a way that drops its prefix, so the same ending outside a book does
    // not match a book row.
    for (const auto& route : kQueryRoutes)
        if (route.book_scoped ? in_book && suffix == route.path : path == route.path)
            return {route.params, route.extra};
    // A path with no row is not an error: the caller gets two empty views, meaning that no query
    // parameters are described for it.
    return {};
}

}  // namespace corvane
