#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "routes/native_v1/request_frame/dates.h"

// Calendar steps of the range reports.

namespace corvane {

// The calendar day before.
CivilDate previous_day(const CivilDate& date);

// The comparison period of a range: as many days, ending the day before it begins.
std::pair<CivilDate, CivilDate> previous_range(const CivilDate& date_from, const CivilDate& date_to);

// A report's date range parsed ("invalid date" at "date", date_from first), checked in
// order (400 "date_to must be on or after date_from" at "date_to") and written back in
// canonical form.
struct ReportRange {
    CivilDate from;
    CivilDate to;
    std::string from_text;
    std::string to_text;
};
ReportRange parse_report_range(std::string_view date_from, std::string_view date_to);
// The range of two dates already in order, written as texts; a year before 0 is written
// with its sign and sorts before every stored date.
ReportRange report_range(const CivilDate& from, const CivilDate& to);

}  // namespace corvane
