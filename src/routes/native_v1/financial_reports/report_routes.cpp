/*
 * Answers the GET route for one report of a book: the request is checked, a builder is chosen by
 * the report's name and the result goes out as JSON. The checks come first and in a fixed order,
 * ending with the dates the chosen kind needs, because later code dereferences those dates without
 * testing them. Payroll reports then leave on a path of their own. The others run inside a
 * callback that can be run again, so its working state is built afresh in it. For a grouped report
 * the ungrouped statement is made first and its dimension groups are added to it.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/financial_reports/report_builders.h"
#include "routes/native_v1/financial_reports/report_dimensions.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/payroll/payroll_reports.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/trust_arrival.h"

namespace corvane {

namespace report_routes {

// Four report names share payroll, which has its own path in get_report; each other kind has one
// name.
enum class ReportKind {
    trial_balance,
    balance_sheet,
    general_ledger,
    income_statement,
    cash_flow,
    equity_rollforward,
    ar_ap_aging,
    payroll,
};

struct ReportName {
    std::string_view name;
    ReportKind kind;
};

// Matched exactly, case included. The array size has to follow the rows: a larger size would leave
// entries with an empty name and the kind trial_balance, the enum's first value.
constexpr std::array<ReportName, 11> kReports = {{
    {"trial-balance", ReportKind::trial_balance},
    {"balance-sheet", ReportKind::balance_sheet},
    {"general-ledger", ReportKind::general_ledger},
    {"income-statement", ReportKind::income_statement},
    {"cash-flow", ReportKind::cash_flow},
    {"equity-rollforward", ReportKind::equity_rollforward},
    {"ar-ap-aging", ReportKind::ar_ap_aging},
    {"payroll-detail", ReportKind::payroll},
    {"employee-payroll-ledger", ReportKind::payroll},
    {"payroll-liability-summary", ReportKind::payroll},
    {"employer-burden-summary", ReportKind::payroll},
}};

// Goes by name and not by kind, so get_report can ask before the name has been looked up; an
// unknown name gives false.
bool takes_basis(std::string_view name) { return name == "income-statement" || name == "balance-sheet"; }

// The error text in get_report spells out the same five names, so the two have to change together.
bool takes_grouping(std::string_view name) {
    return name == "trial-balance" || name == "balance-sheet" || name == "income-statement" ||
           name == "equity-rollforward" || name == "cash-flow";
}

// These kinds need as_of, and every other kind needs date_from and date_to. Both the date check in
// get_report and group_scope follow this split, so a new kind counts as a range report until it is
// added here.
bool dated_as_of(ReportKind kind) {
    return kind == ReportKind::trial_balance || kind == ReportKind::balance_sheet || kind == ReportKind::ar_ap_aging;
}

// A component filter of the payroll reports: trimmed, blank as absent.
std::optional<std::string> trimmed_filter(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    // The view points into the query's text, so the filter takes its own copy.
    return std::string(trimmed);
}

// Chooses by name because the four reports share one kind. Both dates must be present, as they are
// dereferenced unchecked; get_report has required them by then.
std::string payroll_report(db::Connection& conn, db::Pool& pool, std::string_view report_name,
                           std::string_view book_id, const ReportQuery& query,
                           const ReportDimensionContext& dimensions) {
    const PayrollReportFilters filters{trimmed_filter(query.employee_id), trimmed_filter(query.account_id),
                                       trimmed_filter(query.component_kind), trimmed_filter(query.component_code),
                                       dimensions.filters};
    const std::string& from = *query.date_from;
    const std::string& to = *query.date_to;
    if (report_name == "payroll-detail")
        return payroll_detail_report(conn, book_id, from, to, filters, PayrollComponentRead::chosen, &pool);
    if (report_name == "employee-payroll-ledger")
        return employee_payroll_ledger_report(conn, book_id, from, to, filters);
    if (report_name == "payroll-liability-summary")
        return payroll_liability_summary_report(conn, book_id, from, to, filters, PayrollComponentRead::chosen, &pool);
    // Meant for employer-burden-summary, but reached by any name not matched above: a fifth
    // payroll name in kReports needs its own branch, or it gets this report.
    return employer_burden_summary_report(conn, book_id, from, to, filters, PayrollComponentRead::chosen, &pool);
}

// Refuses only an absent value; a key sent with empty text passes. The reference points into the
// caller's optional and must not outlive it.
const std::string& required(const std::optional<std::string>& value, const char* field) {
    if (!value) throw validation_failed(std::string(field) + " is required", field);
    return *value;
}

// The lines in which a grouped report finds its groups.
LedgerBounds group_scope(ReportKind kind, ReportBasis basis, const ReportQuery& query) {
    if (dated_as_of(kind)) return LedgerBounds::up_to(*query.as_of);
    // A cash income statement looks for its groups in every line up to date_to, not just from
    // date_from. With 2024-04-01 to 2024-06-30, a line of March can still contribute a group.
    if (kind == ReportKind::income_statement && basis == ReportBasis::cash)
        return LedgerBounds::up_to(*query.date_to);
    return LedgerBounds::range(*query.date_from, *query.date_to);
}

}  // namespace report_routes

// GET /v1/books/{book_id}/reports/{report_name}
HttpResponse get_report(Request& req) {
    using report_routes::ReportKind;
    const std::string& book_id = req.param("book_id");
    const std::string& report_name = req.param("report_name");
    // Read before a connection is taken, so a query refused here does not occupy one from the
    // pool.
    const ReportQuery query = read_report_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // Scope comes before the book lookup, so a caller refused here is not told whether the book
    // exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    const ReportDimensionContext dimensions = parse_report_dimension_context(*conn, book_id, query);
    reject_unsupported_page_mode(query.page_mode);
    // The name has not been looked up yet: an unknown report sent with a cursor gets this error
    // and not the 404 below. The basis and grouping checks precede the 404 in the same way.
    if (query.cursor && report_name != "general-ledger")
        throw validation_failed("cursor pagination is only supported for general-ledger report", "cursor");
    const ReportBasis requested = requested_basis_from_query(query.basis);
    // Two values travel on: requested is what the caller asked for, basis is what the builders are
    // told to use. For the two reports with a choice, anything other than accrual becomes cash.
    ReportBasis basis = ReportBasis::accrual;
    if (report_routes::takes_basis(report_name)) {
        if (requested != ReportBasis::accrual) basis = ReportBasis::cash;
    } else if (requested != ReportBasis::accrual) {
        throw validation_failed("basis is only supported for income-statement and balance-sheet", "basis");
    }
    // Because grouping is refused here for the remaining names, the general-ledger and aging
    // branches below can return without looking at group_by.
    if (!report_routes::takes_grouping(report_name) && !dimensions.group_by.empty())
        throw validation_failed(
            "group_by_dimension_id is only supported for trial-balance, income-statement, balance-sheet, cash-flow, "
            "and equity-rollforward",
            "group_by_dimension_id");
    const auto* report = std::find_if(report_routes::kReports.begin(), report_routes::kReports.end(),
                                      [&](const auto& entry) { return entry.name == report_name; });
    if (report == report_routes::kReports.end()) throw ApiError::not_found("REPORT_NOT_FOUND", "report not found");
    if (report_routes::dated_as_of(report->kind)) {
        report_routes::required(query.as_of, "as_of");
    } else {
        report_routes::required(query.date_from, "date_from");
        report_routes::required(query.date_to, "date_to");
    }

    // Payroll reads no kept table, and shares its own snapshot among threads.
    if (report->kind == ReportKind::payroll)
        return json_text_response(
            200, report_routes::payroll_report(*conn, *req.app().pool, report_name, book_id, query, dimensions));

    // Right after a start the kept tables may not be trusted yet: the report then reads the
    // lines, and gives way to the kept tables as soon as the check trusts them. Each run
    // reads one snapshot with the trust pinned as it began.
    return read_giving_way_to_trust(*conn, [&]() -> HttpResponse {
        // The callback may run more than once, so it must leave the captured query and dimensions
        // as they are; whatever is moved from below is local to one run.
        db::Connection& c = *conn;
        // A date the kind does not need may be absent and becomes empty text here; the branch for
        // that kind does not read it.
        const std::string as_of = query.as_of.value_or("");
        const std::string from = query.date_from.value_or("");
        const std::string to = query.date_to.value_or("");
        // The builders leave only the filters open, so one builder can serve the ungrouped report
        // and its groups. They hold references to the locals above and must not outlive this run.
        ReportBuilder builder;
        switch (report->kind) {
            case ReportKind::trial_balance:
                builder = [&](const ReportFilters& filters) { return trial_balance_report(c, book_id, as_of, filters); };
                break;
            case ReportKind::balance_sheet:
                builder = [&](const ReportFilters& filters) {
                    return balance_sheet_report(c, book_id, as_of, requested, basis, filters);
                };
                break;
            case ReportKind::income_statement:
                builder = [&](const ReportFilters& filters) {
                    return income_statement_report(c, book_id, from, to, requested, basis, filters);
                };
                break;
            case ReportKind::cash_flow:
                builder = [&](const ReportFilters& filters) {
                    return cash_flow_report(c, book_id, from, to, requested, basis, filters);
                };
                break;
            case ReportKind::equity_rollforward:
                builder = [&](const ReportFilters& filters) {
                    return equity_rollforward_report(c, book_id, from, to, requested, basis, filters);
                };
                break;
            case ReportKind::general_ledger:
                return json_body_response(200, general_ledger_page(c, book_id, from, to, dimensions.filters, query));
            case ReportKind::ar_ap_aging:
                return json_body_response(200, ar_ap_aging_report(c, book_id, as_of, requested, basis));
            case ReportKind::payroll:
                break;  // answered above
        }
        const bool grouped_cash_flow = report->kind == ReportKind::cash_flow && !dimensions.group_by.empty();
        // Grouped cash flow asks for the ungrouped statement and its groups in one call. If the
        // groups come back unset, the code below collects them from the lines like any other
        // report.
        std::optional<CashFlowWithGroups> cash_flow_groups;
        if (grouped_cash_flow)
            cash_flow_groups = grouped_cash_flow_report(c, book_id, from, to, requested, basis, dimensions.filters,
                                                        dimensions.group_by);
        // Only the statement member is moved out here; the groups member stays intact until it is
        // taken below.
        nlohmann::json envelope = cash_flow_groups ? std::move(cash_flow_groups->statement) : builder(dimensions.filters);
        if (!dimensions.group_by.empty()) {
            std::optional<GroupedCashFlow> kept;
            if (cash_flow_groups) kept = std::move(cash_flow_groups->groups);
            std::vector<ReportDimensionGroupSet> sets;
            if (kept) {
                sets = std::move(kept->sets);
            } else {
                // The lines are read under the report's own filters, so groups come only from
                // lines those filters let through.
                ReportDimensionGroupCollector groups(dimensions.group_by);
                for_each_ledger_dimension_text(c, book_id, report_routes::group_scope(report->kind, basis, query),
                                               dimensions.filters,
                                               [&](const std::optional<std::string>& text) { groups.add(text); });
                sets = groups.take();
            }
            ReportBuilder group_builder = builder;
            std::vector<nlohmann::json> statements;
            if (kept) {
                statements = std::move(kept->statements);
            } else if (report->kind == ReportKind::cash_flow) {
                // One read of the lines serves every group; the groups ask for their statements in order.
                std::vector<ReportFilters> filter_sets;
                // Kept in the order of sets, because the statements are later matched to their
                // groups by position alone.
                for (const auto& set : sets) filter_sets.push_back(merge_report_dimension_filters(dimensions.filters, set));
                statements = cash_flow_reports_of_sets(c, book_id, from, to, requested, basis, filter_sets);
            }
            // This builder ignores its filters and hands out the finished statements by position,
            // index 0 on the first call and 1 on the second. It relies on one call per set in the
            // order of sets; a call too many makes at() throw std::out_of_range.
            if (report->kind == ReportKind::cash_flow)
                group_builder = [&statements, next = std::size_t{0}](const ReportFilters&) mutable {
                    return std::move(statements.at(next++));
                };
            envelope = add_report_dimension_groups(std::move(envelope), dimensions.group_by, sets, dimensions.filters,
                                                   group_builder);
        }
        return json_body_response(200, envelope);
    });
}

}  // namespace corvane
