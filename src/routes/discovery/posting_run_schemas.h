#pragma once

// The shapes of the tax summary, tax posting runs, tax returns and FX remeasurement runs.
#include <string>

namespace corvane::run_shapes {

std::string tax_summary_report();
std::string tax_summary_item();
std::string tax_posting_request();
std::string tax_posting_row();
std::string tax_posting_run();
std::string tax_return_create_request();
std::string tax_return_file_request();
std::string tax_return();

std::string fx_remeasurement_request();
std::string fx_remeasurement_run();

}  // namespace corvane::run_shapes
