#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/financial_reports/account_balances.h"
#include "routes/native_v1/financial_reports/report_dimensions.h"
#include "routes/native_v1/financial_reports/report_envelope.h"
#include "routes/native_v1/financial_reports/report_query.h"
#include "routes/native_v1/request_frame/dates.h"
#include "state/cash_flow_totals.h"

// The statements of the report route. Each parses and checks its own dates, requires one
// policy in effect on them, and returns the finished envelope (the general ledger: a page).
// They only read, on the request's connection.

namespace corvane {

using ReportFilters = std::vector<ReportDimensionFilterSpec>;

nlohmann::json trial_balance_report(db::Connection& conn, std::string_view book_id, std::string_view as_of,
                                    const ReportFilters& filters);

// 400 "REPORT_NOT_RECONCILED" "trial balance is out of balance by {d} as of {as_of}" when
// the unrounded debit and credit sides differ by half a unit of the scale's last place or more.
void ensure_trial_balance_reconciled(const AccountBalanceMap& balances, std::string_view as_of, std::uint32_t scale);

nlohmann::json balance_sheet_report(db::Connection& conn, std::string_view book_id, std::string_view as_of,
                                    ReportBasis requested_basis, ReportBasis basis, const ReportFilters& filters);

nlohmann::json income_statement_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                       std::string_view date_to, ReportBasis requested_basis, ReportBasis basis,
                                       const ReportFilters& filters);

nlohmann::json cash_flow_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                std::string_view date_to, ReportBasis requested_basis, ReportBasis basis,
                                const ReportFilters& filters);

// The statements cash_flow_report gives for each of the filter sets (the groups of a grouped
// statement), in their order, from one read of the lines up to date_to.
std::vector<nlohmann::json> cash_flow_reports_of_sets(db::Connection& conn, std::string_view book_id,
                                                      std::string_view date_from, std::string_view date_to,
                                                      ReportBasis requested_basis, ReportBasis basis,
                                                      const std::vector<ReportFilters>& filter_sets);

// The groups of a grouped cash-flow statement with the request's filters, and each group's
// statement, in their order, from the kept link set day totals: the same as the groups
// found in the range's lines and cash_flow_reports_of_sets gives for them. None when the
// kept totals cannot tell them (see kept_link_set_figures). cash_flow_report takes its
// figures from the same totals whenever they can tell them.
struct GroupedCashFlow {
    std::vector<ReportDimensionGroupSet> sets;
    std::vector<nlohmann::json> statements;
};
std::optional<GroupedCashFlow> kept_grouped_cash_flow(db::Connection& conn, std::string_view book_id,
                                                      std::string_view date_from, std::string_view date_to,
                                                      ReportBasis requested_basis, ReportBasis basis,
                                                      const ReportFilters& filters,
                                                      const std::vector<ReportDimensionGroupSpec>& group_by);

// cash_flow_report's statement, and the grouped statement, from one read of the lines up to
// date_to summed by their dimension texts, for when the kept totals cannot tell them; none
// when a stored side is not a plain decimal (the lines are then read whole).
std::optional<nlohmann::json> cash_flow_report_from_lines(db::Connection& conn, std::string_view book_id,
                                                          std::string_view date_from, std::string_view date_to,
                                                          ReportBasis requested_basis, ReportBasis basis,
                                                          const ReportFilters& filters);
std::optional<GroupedCashFlow> grouped_cash_flow_from_lines(db::Connection& conn, std::string_view book_id,
                                                            std::string_view date_from, std::string_view date_to,
                                                            ReportBasis requested_basis, ReportBasis basis,
                                                            const ReportFilters& filters,
                                                            const std::vector<ReportDimensionGroupSpec>& group_by);

// A grouped cash-flow statement's own statement (as cash_flow_report gives it) and its
// groups, from the kept totals where they tell the statement, else from one read of the
// lines for both; no groups when neither tells them (the caller then reads the lines whole).
struct CashFlowWithGroups {
    nlohmann::json statement;
    std::optional<GroupedCashFlow> groups;
};
CashFlowWithGroups grouped_cash_flow_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                            std::string_view date_to, ReportBasis requested_basis, ReportBasis basis,
                                            const ReportFilters& filters,
                                            const std::vector<ReportDimensionGroupSpec>& group_by);

// The cash movements of the entries posted from date_from through date_to (ISO texts) summed
// per activity in units of `scale`, worked out entry by entry from the lines that pass the
// filters. The statement reads the kept day totals instead where they are at its scale.
CashFlowTotals cash_flow_totals_from_lines(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                           std::string_view date_to, const ReportFilters& filters,
                                           std::uint32_t scale);

nlohmann::json equity_rollforward_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                         std::string_view date_to, ReportBasis requested_basis, ReportBasis basis,
                                         const ReportFilters& filters);

// One cursor page of the ledger rows of the range, ordered by (posting_date, id) as text,
// every posting date of the range listed but the rows of entries created after the first
// page's snapshot, read by SQL keyset, with filters tested line by line until the page is
// full.
nlohmann::json general_ledger_page(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                   std::string_view date_to, const ReportFilters& filters, const ReportQuery& query);

// The ledger row of one line, its amounts at `scale`.
nlohmann::json general_ledger_row(const FinalizedLine& line, std::uint32_t scale);

// Receivables and payables still due on the date, by days past due (0-30, 31-60, 61+),
// from the amount_due stored on invoices and bills, with a total row. Takes no filters.
nlohmann::json ar_ap_aging_report(db::Connection& conn, std::string_view book_id, std::string_view as_of,
                                  ReportBasis requested_basis, ReportBasis basis);

// 0 when due on or after as_of or at most 30 days past due, 1 for 31 to 60 days, 2 beyond.
int aging_bucket(const CivilDate& due_date, const CivilDate& as_of);

}  // namespace corvane
