#pragma once

#include <cstdint>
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

// The places a report prints money at: the scale of the policy in effect on its date, or
// the larger of those on its first and last dates. Each date needs its policy (404/409 of
// effective_policy_info), so this is also the reports' policy check.
std::uint32_t report_money_scale(db::Connection& conn, std::string_view book_id, std::string_view as_of);
std::uint32_t report_money_scale(db::Connection& conn, std::string_view book_id, std::string_view from,
                                 std::string_view to);

// The finest scale of the book's policy versions, for figures summed over every date the
// book has (kDefaultPolicyScale without versions). Needs no version on any date.
std::uint32_t finest_book_scale(db::Connection& conn, std::string_view book_id);

}  // namespace corvane
