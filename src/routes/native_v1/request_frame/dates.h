#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// A date of the proleptic Gregorian calendar.
struct CivilDate {
    std::int32_t year = 0;
    std::uint32_t month = 1;
    std::uint32_t day = 1;
    auto operator<=>(const CivilDate&) const = default;
};

bool is_leap_year(std::int32_t year);
// 0 for a month outside 1..12.
std::uint32_t days_in_month(std::int32_t year, std::uint32_t month);

// Days since 1970-01-01 and back.
std::int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(std::int64_t days);

// Year zero-padded to at least four digits, month and day to two.
std::string format_date(const CivilDate& date);

// The text when it is a real calendar date written YYYY-MM-DD (years 0000..9999, no
// sign, no time, no white space); otherwise ApiError "invalid date" at field_path.
std::string checked_date(std::string_view text, std::string_view field_path);

// As checked_date, and year 0000 is refused too: a date that starts a period, a statement
// or a run, where that year can only be a slip of the keyboard.
std::string checked_common_era_date(std::string_view text, std::string_view field_path);

// The text when it is a timestamp as the service writes them: a date as checked_date, "T",
// hours, minutes and seconds of a real time of day, an optional fraction, and "Z" or an
// offset "+HH:MM" / "-HH:MM"; otherwise ApiError "invalid timestamp" at field_path.
std::string checked_timestamp(std::string_view text, std::string_view field_path);

// The calendar date of the text; "invalid date" at the field path "date" whatever field
// the text came from.
CivilDate parse_date(std::string_view text);

// The date `days` later. Errors of parse_date pass through; a result whose year would
// not fit 32 bits is refused like an invalid date.
std::string add_days_iso(std::string_view text, std::uint64_t days);

// Today's date in UTC; ApiError::internal "system clock is before the Unix epoch" when
// the wall clock reads before 1970.
std::string today_iso();

}  // namespace corvane
