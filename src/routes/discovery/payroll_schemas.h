#pragma once

// The shapes of the employee directory and payroll: employees, payroll runs with their
// components, the requests that create, change, reverse and replace them, and the rows of
// the four payroll reports.
#include <string>
#include <vector>

#include "routes/discovery/schema_members.h"

namespace corvane::payroll_shapes {

std::string employee_create_request();
std::string employee_patch_request();
std::string employee();
std::string payroll_run_create_request();
std::string payroll_run_reverse_request();
std::string payroll_run_replace_request();
std::string payroll_run();
std::string payroll_run_component();
std::string payroll_liability_allocation();
// The data and total rows of the payroll reports, as alternatives of the report row.
std::vector<std::string> payroll_report_rows();

}  // namespace corvane::payroll_shapes
