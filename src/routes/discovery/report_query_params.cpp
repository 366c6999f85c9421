/*
 * Maps a report route template to the query parameters it takes and adds them to the operation's
 * contract. The parameters are constants, grouped into one array per report shape, and kReports
 * ties report names to those arrays. A lookup checks the path with is_report_contract_path, cuts
 * off the prefix and searches kReports; add_report_query_params then sends the result through
 * query_param_json and add_query_param. The spans handed out point into constants that last as
 * long as the program, so callers may keep them.
 */
#include "routes/discovery/report_query_params.h"

#include "routes/discovery/protected_routes.h"

namespace corvane {

namespace {

// A named array because QueryParamDef keeps only a span: the values must outlive the definitions
// that point at them.
constexpr std::string_view kBasisValues[] = {"accrual", "cash", "tax"};

// The type stays the default "string"; the format alone marks the text as a date.
constexpr QueryParamDef date(std::string_view name, bool required, std::string_view description) {
    return {.name = name, .required = required, .description = description, .format = "date"};
}

// Dates of point-in-time, range and payroll reports, and the optional dates of the generic
// route, whose texts say which reports need them.
constexpr QueryParamDef kAsOf = date("as_of", true, "Required as-of date for this point-in-time report.");
constexpr QueryParamDef kAgingAsOf = date("as_of", true, "Required as-of date for AR/AP aging.");
constexpr QueryParamDef kFrom = date("date_from", true, "Required start date for the report range.");
constexpr QueryParamDef kTo = date("date_to", true, "Required end date for the report range.");
constexpr QueryParamDef kPayrollFrom = date("date_from", true, "Required start date for the payroll report range.");
constexpr QueryParamDef kPayrollTo = date("date_to", true, "Required end date for the payroll report range.");
// Optional on the generic route because it serves both kinds of report: requiring as_of would rule
// out general-ledger, and requiring the range would rule out trial-balance.
constexpr QueryParamDef kAnyAsOf =
    date("as_of", false, "Required for as-of reports such as trial-balance, balance-sheet, and ar-ap-aging.");
constexpr std::string_view kAnyRangeText =
    "Required for date-range reports such as general-ledger, income-statement, cash-flow, and equity-rollforward.";
constexpr QueryParamDef kAnyFrom = date("date_from", false, kAnyRangeText);
constexpr QueryParamDef kAnyTo = date("date_to", false, kAnyRangeText);

constexpr QueryParamDef kBasis = {
    .name = "basis",
    .description =
        "Optional report basis. Tax basis currently resolves through the cash-basis view plus tax adjustments.",
    .enum_values = kBasisValues};
// Same name and values as kBasis; the text differs because the generic route also reaches reports
// that refuse a basis.
constexpr QueryParamDef kAnyBasis = {.name = "basis",
                                     .description =
                                         "Only applies to income-statement and balance-sheet requests. "
                                         "Other report routes reject this query parameter.",
                                     .enum_values = kBasisValues};

constexpr QueryParamDef kDimensionId =
    filled_query_param("dimension_id",
                       "Optional dimension filter for reports that support management-dimension slicing.");
constexpr QueryParamDef kDimensionValueId = filled_query_param(
    "dimension_value_id",
    "Optional dimension value filter. When both filters are present, the value must belong to the selected dimension.");
// query_param_json does not write `repeatable`, so in the catalog the description is what tells
// clients they may send dimension_filter=a&dimension_filter=b:c.
constexpr QueryParamDef kDimensionFilter = {
    .name = "dimension_filter",
    .description = "Repeatable dimension filter in the form dimension_id or dimension_id:dimension_value_id. Use "
                   "repeated query parameters to intersect multiple dimension filters.",
    .min_length = 1,
    .repeatable = true};
constexpr QueryParamDef kGroupBy = {
    .name = "group_by_dimension_id",
    .description = "Repeatable grouping dimension id. Only supported on trial-balance, income-statement, "
                   "balance-sheet, cash-flow, equity-rollforward, and the generic report route when those report "
                   "names are selected.",
    .min_length = 1,
    .repeatable = true};
// The payroll filters state no shortest length, unlike the dimension filters, which have to be
// non-empty.
constexpr QueryParamDef kEmployeeId = text_query_param("employee_id", "Optional employee filter for payroll reports.");
constexpr QueryParamDef kAccountId =
    text_query_param("account_id", "Optional account filter for payroll component and liability views.");
constexpr QueryParamDef kComponentKind =
    text_query_param("component_kind",
         "Optional payroll component kind filter such as earning, employee_deduction, or employer_contribution.");
constexpr QueryParamDef kComponentCode = text_query_param("component_code", "Optional payroll component code filter.");
// The bounds are those of the accepted number, not of the page: limit=0 is valid and reads as 1,
// limit=10000 is valid and reads as 500.
constexpr QueryParamDef kLedgerLimit = {.name = "limit",
                                        .type = "integer",
                                        .description = "Cursor page size for general-ledger rows; below 1 "
                                                       "reads as 1, above 500 as 500.",
                                        .minimum = 0,
                                        .maximum = kLargestQueryInteger};
// The pattern alone would match empty text, since both of its groups are optional; min_length is
// what rules that out.
constexpr QueryParamDef kLedgerCursor =
    {.name = "cursor",
     .description = "Cursor token from the previous general-ledger page.",
     .min_length = 1,
     .pattern = CORVANE_CURSOR_PATTERN};

// Groups in order: dimension filters, grouping, payroll filters, ledger paging.
constexpr QueryParamDef kTrialBalance[] = {kAsOf, kDimensionId, kDimensionValueId, kDimensionFilter, kGroupBy};
// The only named report with paging. It has no kGroupBy, in line with the reports that parameter's
// text lists.
constexpr QueryParamDef kGeneralLedger[] = {
    kFrom, kTo, kDimensionId, kDimensionValueId, kDimensionFilter, kLedgerLimit, kLedgerCursor};
constexpr QueryParamDef kIncomeStatement[] = {kFrom,   kTo, kBasis, kDimensionId, kDimensionValueId, kDimensionFilter,
                                              kGroupBy};
constexpr QueryParamDef kBalanceSheet[] = {kAsOf, kBasis, kDimensionId, kDimensionValueId, kDimensionFilter, kGroupBy};
// Shared by cash-flow and equity-rollforward, so an edit here changes both contracts.
constexpr QueryParamDef kRangeStatement[] = {kFrom, kTo, kDimensionId, kDimensionValueId, kDimensionFilter, kGroupBy};
constexpr QueryParamDef kAging[] = {kAgingAsOf};
constexpr QueryParamDef kPayroll[] = {kPayrollFrom, kPayrollTo, kDimensionId,   kDimensionValueId, kDimensionFilter,
                                      kEmployeeId,  kAccountId, kComponentKind, kComponentCode};
// The union of the named reports' parameters, in the same group order. A parameter new to a named
// report belongs here too, once: add_query_param drops a second one of the same name.
constexpr QueryParamDef kGeneric[] = {kAnyAsOf,          kAnyFrom,         kAnyTo,       kAnyBasis,    kDimensionId,
                                      kDimensionValueId, kDimensionFilter, kGroupBy,     kEmployeeId,  kAccountId,
                                      kComponentKind,    kComponentCode,   kLedgerLimit, kLedgerCursor};

struct ReportParams {
    std::string_view report;
    std::span<const QueryParamDef> params;
};

// The names have to match kReportNames in protected_routes.cpp, because a lookup must pass both
// lists. A name found only here gets no parameters.
constexpr ReportParams kReports[] = {
    {"trial-balance", kTrialBalance},
    {"general-ledger", kGeneralLedger},
    {"income-statement", kIncomeStatement},
    {"balance-sheet", kBalanceSheet},
    {"cash-flow", kRangeStatement},
    {"equity-rollforward", kRangeStatement},
    {"ar-ap-aging", kAging},
    {"payroll-detail", kPayroll},
    {"employee-payroll-ledger", kPayroll},
    {"payroll-liability-summary", kPayroll},
    {"employer-burden-summary", kPayroll},
    {"{report_name}", kGeneric},
};


}  // namespace

std::span<const QueryParamDef> report_query_params(std::string_view path) {
    if (!is_report_contract_path(path)) return {};
    // The check above has proved the prefix, so substr cannot run past the end.
    // "/v1/books/{book_id}/reports/cash-flow" leaves "cash-flow", which selects kRangeStatement.
    auto report = path.substr(kReportPrefix.size());
    for (const auto& entry : kReports)
        if (entry.report == report) return entry.params;
    // Reached when a name passes the path check but has no row in kReports; the report then shows
    // no parameters.
    return {};
}

// Skips the placeholder row by its opening brace, which leaves the eleven real names in table
// order.
std::vector<std::string_view> named_report_names() {
    std::vector<std::string_view> names;
    for (const auto& entry : kReports)
        if (!entry.report.starts_with('{')) names.push_back(entry.report);
    return names;
}

// For a path that is no report the loop has nothing to add, and the operation gains no empty list.
// A parameter the operation already lists by name keeps its earlier definition.
void add_report_query_params(nlohmann::json& operation, std::string_view path) {
    for (const auto& param : report_query_params(path)) add_query_param(operation, query_param_json(param));
}

}  // namespace corvane
