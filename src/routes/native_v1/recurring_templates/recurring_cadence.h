#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "routes/native_v1/request_frame/dates.h"

// The one cadence calculator: the calendar steps of recurring templates and of the dated
// lines of recognition schedules. Pure arithmetic, no state, no tables.

namespace corvane {

// The step unit of a schedule; text() is what the database and the JSON carry.
struct RecurringCadence {
    enum class Unit { daily, weekly, monthly, yearly };
    Unit unit = Unit::monthly;

    // Trimmed and ASCII-lower-cased: "daily", "weekly", "monthly", "yearly" (also "annual",
    // "annually"); anything else is "must be daily, weekly, monthly, or yearly" at field_path.
    static RecurringCadence parse(std::string_view text, std::string_view field_path);
    std::string_view text() const;
    bool operator==(const RecurringCadence&) const = default;
};

// The latest day an occurrence may fall on: every date the API reads has a four-digit year.
inline constexpr CivilDate kLastCalendarDate{9999, 12, 31};

// The payload's "interval_count": absent or null give 1; 0 is "interval_count must be
// greater than 0"; otherwise the errors of optional_u32_field.
std::uint32_t required_recurring_interval(const nlohmann::json& payload);

struct RecurringSchedule {
    RecurringCadence cadence;
    std::uint32_t interval_count = 1;  // at least 1; callers validate it
    CivilDate start_date;
    std::optional<CivilDate> end_date;
    std::uint32_t anchor_day = 1;
    std::uint32_t anchor_month = 1;
    bool anchor_is_month_end = false;
};

// The schedule anchored on `start`: its day and month, and whether it is a month's last day.
RecurringSchedule recurring_schedule_from_start(RecurringCadence cadence, std::uint32_t interval_count,
                                                CivilDate start, std::optional<CivilDate> end_date = std::nullopt);

// The same from date texts; a text that is no calendar date is "invalid date" at "date".
RecurringSchedule recurring_schedule_from_fields(RecurringCadence cadence, std::uint32_t interval_count,
                                                 std::string_view start_date,
                                                 const std::optional<std::string>& end_date);

// The occurrence after `current`. Monthly and yearly steps count from the anchor, never
// from the current day, so a day clamped to a short month returns in the next long one.
// None when it would fall after 9999-12-31: the arithmetic never wraps.
std::optional<CivilDate> advance_recurring_occurrence(const CivilDate& current, const RecurringSchedule& schedule);

// The first occurrence on or after the day after `last_run` (the start without one),
// walking from the start; none past the end date or past 9999-12-31. A last run that is no
// calendar date is "invalid date" at "date".
std::optional<std::string> next_recurring_occurrence_after_last_run(const RecurringSchedule& schedule,
                                                                    const std::optional<std::string>& last_run);

}  // namespace corvane
