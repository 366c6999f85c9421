#pragma once

// The automatic backup schedule in the device's local time: the latest slot at or before a
// moment and the next one after it, and the normalisers of the schedule settings.
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

std::string normalize_automatic_backups_mode(const std::string& text);
std::string normalize_automatic_backup_run_at(const std::string& text);
std::string normalize_automatic_backup_weekday(const std::string& text);
int weekday_index(const std::string& text);

// Days since 1970-01-01 of a proleptic Gregorian date; none for a month outside 1-12 or a
// day outside 1-31 (the day is not checked against the month).
std::optional<int64_t> days_from_civil(int32_t year, uint32_t month, uint32_t day);

struct LocalDateParts {
    int32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t weekday;  // 0 = Sunday
};
LocalDateParts local_time_parts(int64_t instant);
int64_t local_epoch_seconds_for_parts(int32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute);

struct ScheduleBounds {
    int64_t latest;
    int64_t next;
};
// None when the mode is "off". Throws ApiError.
std::optional<ScheduleBounds> automatic_backup_schedule_bounds(const std::string& automatic_backups,
                                                               const std::string& run_at,
                                                               const std::string& run_weekday, int64_t now);

}  // namespace corvane
