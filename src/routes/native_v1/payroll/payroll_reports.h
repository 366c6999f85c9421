#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "routes/native_v1/financial_reports/account_balances.h"

// The four payroll reports over the posted runs of a pay-date range, answered in the
// financial reports' envelope, each returned as its JSON text. They only read, on the
// request's connection (the detail of a large book on a few more).

namespace corvane {

// The component filters of the report query, each trimmed (blank: absent).
struct PayrollReportFilters {
    std::optional<std::string> employee_id;
    std::optional<std::string> account_id;
    std::optional<std::string> component_kind;
    std::optional<std::string> component_code;
    std::vector<ReportDimensionFilterSpec> dimensions;
};

// How the component reports find the components of the range: each run's through the
// component index, or the whole index read once and matched to the runs; `chosen` reads
// the whole index when the range holds a large share of the table's runs. The answers are
// the same.
enum class PayrollComponentRead { chosen, by_run, whole_table };

// The component reports read a large book's runs and components on a few connections of
// `pool` at once, as many as it has idle, all in one snapshot.
std::string payroll_detail_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                  std::string_view date_to, const PayrollReportFilters& filters,
                                  PayrollComponentRead read = PayrollComponentRead::chosen,
                                  db::Pool* pool = nullptr);
std::string employee_payroll_ledger_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                           std::string_view date_to, const PayrollReportFilters& filters);
std::string payroll_liability_summary_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                             std::string_view date_to, const PayrollReportFilters& filters,
                                             PayrollComponentRead read = PayrollComponentRead::chosen,
                                             db::Pool* pool = nullptr);
std::string employer_burden_summary_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                           std::string_view date_to, const PayrollReportFilters& filters,
                                           PayrollComponentRead read = PayrollComponentRead::chosen,
                                           db::Pool* pool = nullptr);

// The labels the reports show.
std::string payroll_report_account_label(const std::optional<std::string>& code, const std::optional<std::string>& name,
                                         std::string_view fallback);
std::string payroll_report_employee_label(const std::optional<std::string>& employee_code,
                                          const std::string& employee_name);
std::string payroll_report_dimension_summary(const std::optional<std::string>& dimension_links_json);

}  // namespace corvane
