/*
 * Does the calendar arithmetic of report ranges on day numbers, so month ends, year ends and leap
 * days need no case of their own, and pairs parsed dates with their canonical texts.
 */
#include "routes/native_v1/financial_reports/report_dates.h"

#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

CivilDate previous_day(const CivilDate& date) { return civil_from_days(days_from_civil(date) - 1); }

// span is one less than the number of days, as both ends count: March 10 to 12 has span 2 and
// gives March 7 to 9.
std::pair<CivilDate, CivilDate> previous_range(const CivilDate& date_from, const CivilDate& date_to) {
    const std::int64_t span = days_from_civil(date_to) - days_from_civil(date_from);
    const std::int64_t end = days_from_civil(date_from) - 1;
    return {civil_from_days(end - span), civil_from_days(end)};
}

ReportRange parse_report_range(std::string_view date_from, std::string_view date_to) {
    ReportRange range;
    range.from = parse_date(date_from);
    range.to = parse_date(date_to);
    if (range.to < range.from) throw validation_failed("date_to must be on or after date_from", "date_to");
    range.from_text = format_date(range.from);
    range.to_text = format_date(range.to);
    return range;
}

ReportRange report_range(const CivilDate& from, const CivilDate& to) {
    return {from, to, format_date(from), format_date(to)};
}

}  // namespace corvane
