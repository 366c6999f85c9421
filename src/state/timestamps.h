#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

// The one text form of every stored or sent instant: RFC 3339 in UTC with exactly three
// fractional digits and "Z", e.g. 2024-03-05T14:07:09.042Z. It is fixed-width for the
// years 0000 to 9999, so comparing two such texts as strings orders them in time.

namespace corvane {

// The clock cannot give a usable reading ("system clock is before the Unix epoch",
// "retention cutoff underflow").
class ClockError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The instant `seconds` (negative before 1970) plus `millis` (0-999) after the Unix epoch.
std::string unix_millis_to_rfc3339(int64_t seconds, uint32_t millis);

// The current wall-clock time, milliseconds truncated. Throws ClockError.
std::string now_rfc3339();

// The current wall-clock time less `days` times 86,400 seconds (a negative count counts as
// zero); keeps the time of day. Throws ClockError.
std::string rfc3339_days_ago(int64_t days);

// The same two operations on a given clock reading.
std::string rfc3339_from_clock(std::chrono::system_clock::time_point reading);
std::string rfc3339_days_before(std::chrono::system_clock::time_point reading, int64_t days);

}  // namespace corvane
