#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"

// The one JSON object every report is delivered in, the bases a report is asked for and
// computed on, and the restated flag.

namespace corvane {

enum class ReportBasis { accrual, cash, tax };

std::string_view report_basis_text(ReportBasis basis);

// Absent or blank: accrual; else the trimmed text must be "accrual", "cash" or "tax"
// exactly; anything else 400 "basis must be accrual, cash, or tax" at "basis".
ReportBasis requested_basis_from_query(const std::optional<std::string>& basis);

// {basis, generated_at, report_name, requested_basis, restated, rows}; internal
// "system clock is before the Unix epoch" when the clock cannot be read.
nlohmann::json report_envelope(std::string_view report_name, std::vector<nlohmann::json> rows, bool restated,
                               ReportBasis requested_basis, ReportBasis basis);

// True when, among the book's policy versions effective on or before report_date and
// ordered by (effective_from, created date), a version after the first was created after
// report_date. 500 "database error: ...".
bool report_restatement_flag(db::Connection& conn, std::string_view book_id, std::string_view report_date);

// A report amount: rounded half away from zero to two places, zero without a sign.
std::string money_text(const Decimal& amount);

}  // namespace corvane
