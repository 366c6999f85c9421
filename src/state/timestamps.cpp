#include "state/timestamps.h"

#include <fmt/format.h>

#include <limits>

namespace corvane {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct SplitReading {
    int64_t seconds;
    uint32_t nanos;
};

// Whole seconds and nanoseconds since the epoch; nanoseconds always 0..999,999,999.
SplitReading split(std::chrono::system_clock::time_point reading) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(reading.time_since_epoch()).count();
    int64_t seconds = floor_div(since_epoch, 1'000'000'000);
    return {seconds, static_cast<uint32_t>(since_epoch - seconds * 1'000'000'000)};
}

std::string format_reading(SplitReading reading) {
    if (reading.seconds < 0) throw ClockError("system clock is before the Unix epoch");
    // Truncated, never rounded: 999,999 ns is still millisecond 0.
    return unix_millis_to_rfc3339(reading.seconds, reading.nanos / 1'000'000);
}

}  // namespace

std::string unix_millis_to_rfc3339(int64_t seconds, uint32_t millis) {
    int64_t days = floor_div(seconds, kSecondsPerDay);
    int64_t second_of_day = seconds - days * kSecondsPerDay;

    // Days to the proleptic Gregorian calendar, with years starting on 1 March.
    int64_t z = days + 719'468;
    int64_t era = floor_div(z, 146'097);
    int64_t day_of_era = z - era * 146'097;
    int64_t year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t mp = (5 * day_of_year + 2) / 153;
    int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    int64_t hour = second_of_day / 3'600;
    int64_t minute = (second_of_day % 3'600) / 60;
    int64_t second = second_of_day % 60;
    // The year is a signed 32-bit value; the minus sign counts towards its four places.
    auto year32 = static_cast<int32_t>(year);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year32, month, day, hour, minute, second, millis);
}

std::string rfc3339_from_clock(std::chrono::system_clock::time_point reading) { return format_reading(split(reading)); }

std::string rfc3339_days_before(std::chrono::system_clock::time_point reading, int64_t days) {
    int64_t n = days > 0 ? days : 0;
    SplitReading now = split(reading);
    // Done on whole seconds so the range is that of a 64-bit second count, not of the
    // clock's nanosecond ticks.
    if (n > std::numeric_limits<int64_t>::max() / kSecondsPerDay) throw ClockError("retention cutoff underflow");
    int64_t offset = n * kSecondsPerDay;
    if (now.seconds < std::numeric_limits<int64_t>::min() + offset) throw ClockError("retention cutoff underflow");
    return format_reading({now.seconds - offset, now.nanos});
}

std::string now_rfc3339() { return rfc3339_from_clock(std::chrono::system_clock::now()); }

std::string rfc3339_days_ago(int64_t days) { return rfc3339_days_before(std::chrono::system_clock::now(), days); }

}  // namespace corvane
