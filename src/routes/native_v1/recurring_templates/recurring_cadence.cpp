/*
 * Turns a cadence, an interval and a start date into a series of calendar dates. The start date is
 * reduced once to an anchor (day, month, month-end flag), and each monthly or yearly step places
 * its result by that anchor, so a short month does not shift the later dates. Finding the next run
 * repeats the single step from the start date until it passes the last run. The walk relies on an
 * interval of at least 1.
 */
#include "routes/native_v1/recurring_templates/recurring_cadence.h"

#include <algorithm>

#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

RecurringCadence RecurringCadence::parse(std::string_view text, std::string_view field_path) {
    const std::string folded = ascii_lower(trim_white_space(text));
    if (folded == "daily") return {Unit::daily};
    if (folded == "weekly") return {Unit::weekly};
    if (folded == "monthly") return {Unit::monthly};
    if (folded == "yearly" || folded == "annual" || folded == "annually") return {Unit::yearly};
    throw validation_failed("must be daily, weekly, monthly, or yearly", std::string(field_path));
}

// Gives one spelling per unit, so a cadence parsed from "annual" is written back as "yearly".
std::string_view RecurringCadence::text() const {
    switch (unit) {
        case Unit::daily: return "daily";
        case Unit::weekly: return "weekly";
        case Unit::monthly: return "monthly";
        case Unit::yearly: break;
    }
    return "yearly";
}

std::uint32_t required_recurring_interval(const nlohmann::json& payload) {
    const std::optional<std::uint32_t> interval =
        optional_u32_field(payload_field(payload, "interval_count"), "interval_count");
    if (!interval) return 1;
    // An interval of 0 would make a daily step return the same day, and the walk in
    // next_recurring_occurrence_after_last_run would never end.
    if (*interval == 0) throw validation_failed("interval_count must be greater than 0", "interval_count");
    return *interval;
}

// A start on 2024-01-30 anchors day 30 without the month-end flag; 2024-02-29 anchors day 29 with
// it. A start on 30 April is a month end too, so its next monthly occurrence is 31 May.
RecurringSchedule recurring_schedule_from_start(RecurringCadence cadence, std::uint32_t interval_count,
                                                CivilDate start, std::optional<CivilDate> end_date) {
    return RecurringSchedule{cadence,   interval_count, start, end_date, start.day, start.month,
                             start.day == days_in_month(start.year, start.month)};
}

RecurringSchedule recurring_schedule_from_fields(RecurringCadence cadence, std::uint32_t interval_count,
                                                 std::string_view start_date,
                                                 const std::optional<std::string>& end_date) {
    const CivilDate start = parse_date(start_date);
    std::optional<CivilDate> end;
    if (end_date) end = parse_date(*end_date);
    return recurring_schedule_from_start(cadence, interval_count, start, end);
}

namespace {

// The anchored day in (year, month): the month's last day for a month-end anchor, else
// the anchor day clamped to the month.
CivilDate anchored_day(std::int64_t year, std::uint32_t month, const RecurringSchedule& schedule) {
    // The callers have already bounded the year by 9999, so the narrowing loses nothing. An anchor
    // day of 30 gives 28 February 2023 and then 30 March again.
    const auto y = static_cast<std::int32_t>(year);
    const std::uint32_t length = days_in_month(y, month);
    return CivilDate{y, month, schedule.anchor_is_month_end ? length : std::min(schedule.anchor_day, length)};
}

}  // namespace

std::optional<CivilDate> advance_recurring_occurrence(const CivilDate& current, const RecurringSchedule& schedule) {
    // 64-bit sums: a year of at most 9999 plus 2^32 - 1 months, weeks or days cannot overflow.
    const auto n = static_cast<std::int64_t>(schedule.interval_count);
    std::optional<CivilDate> next;
    switch (schedule.cadence.unit) {
        case RecurringCadence::Unit::daily:
        case RecurringCadence::Unit::weekly: {
            const std::int64_t days = schedule.cadence.unit == RecurringCadence::Unit::daily ? n : 7 * n;
            const std::int64_t target = days_from_civil(current) + days;
            // Checked on the day number, before it is turned back into a date.
            if (target > days_from_civil(kLastCalendarDate)) return std::nullopt;
            next = civil_from_days(target);
            break;
        }
        case RecurringCadence::Unit::monthly: {
            // Months are counted from zero so that division splits them cleanly: November 2024
            // plus 3 is 2024 * 12 + 10 + 3 = 24301, which gives year 2025 and remainder 1, that is
            // February.
            const std::int64_t months = static_cast<std::int64_t>(current.year) * 12 + (current.month - 1) + n;
            const std::int64_t year = months / 12;
            if (year > kLastCalendarDate.year) return std::nullopt;
            next = anchored_day(year, static_cast<std::uint32_t>(months % 12) + 1, schedule);
            break;
        }
        case RecurringCadence::Unit::yearly: {
            const std::int64_t year = static_cast<std::int64_t>(current.year) + n;
            if (year > kLastCalendarDate.year) return std::nullopt;
            // Takes the month from the anchor, not from `current`. A start on 2024-02-29 gives
            // 2025-02-28 and is back on the 29th in 2028.
            next = anchored_day(year, schedule.anchor_month, schedule);
            break;
        }
    }
    return next;
}

// With a monthly start on 2024-01-31 and a last run on 2024-02-29, the threshold is 2024-03-01;
// the walk visits 31 January and 29 February and returns "2024-03-31".
std::optional<std::string> next_recurring_occurrence_after_last_run(const RecurringSchedule& schedule,
                                                                    const std::optional<std::string>& last_run) {
    CivilDate threshold = schedule.start_date;
    if (last_run) {
        const std::int64_t day_after = days_from_civil(parse_date(*last_run)) + 1;
        if (day_after > days_from_civil(kLastCalendarDate)) return std::nullopt;
        threshold = civil_from_days(day_after);
    }
    // Walking from the start keeps the result on the series even when the last run was not one of
    // its dates. The price is one step per occurrence already passed.
    std::optional<CivilDate> candidate = schedule.start_date;
    while (candidate && *candidate < threshold) candidate = advance_recurring_occurrence(*candidate, schedule);
    // The end date is inclusive: an occurrence that falls on it is still returned.
    if (!candidate || (schedule.end_date && *candidate > *schedule.end_date)) return std::nullopt;
    return format_date(*candidate);
}

}  // namespace corvane
