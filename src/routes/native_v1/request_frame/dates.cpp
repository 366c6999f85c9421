/*
 * Checks dates and timestamps that arrive as text and does calendar arithmetic on them. Text
 * passes a shape test, then has its digits read, then is tested against the length of the month;
 * the checked_ functions hand the accepted text back unchanged, while parse_date hands back the
 * numbers. Adding days goes from text to a day count, through the addition, and back to text.
 * Refusals are thrown as validation errors that carry the caller's field path, and a clock failure
 * becomes an internal error.
 */
#include "routes/native_v1/request_frame/dates.h"

#include <limits>

#include "error/api_error.h"
#include "state/timestamps.h"

namespace corvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tests nothing itself: the caller must already know that these positions exist and hold digits.
// The callers read at most four digits, so the value cannot overflow.
std::uint32_t read_digits(std::string_view text, std::size_t from, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    return value;
}

bool has_date_shape(std::string_view text) {
    // The length is tested first, because the fixed positions read after it exist only in a text
    // of ten characters.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!is_digit(text[i])) return false;
    }
    return true;
}

ApiError invalid_date(std::string_view field_path) {
    return ApiError::validation(std::string(field_path), "VALIDATION_FAILED", "invalid date");
}

// Shape and calendar, or nothing.
bool read_date(std::string_view text, CivilDate& date) {
    if (!has_date_shape(text)) return false;
    date.year = static_cast<std::int32_t>(read_digits(text, 0, 4));
    date.month = read_digits(text, 5, 2);
    date.day = read_digits(text, 8, 2);
    // A month such as 13 needs no test of its own: days_in_month gives 0 for it, and no day is
    // both at least 1 and at most 0. 2023-02-29 fails because that month has 28 days.
    return date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

}  // namespace

bool is_leap_year(std::int32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::uint32_t days_in_month(std::int32_t year, std::uint32_t month) {
    switch (month) {
        case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
        case 4: case 6: case 9: case 11: return 30;
        case 2: return is_leap_year(year) ? 29 : 28;
        default: return 0;
    }
}

// The civil-from-days pair counts years from 1 March so that the leap day ends a year.
std::int64_t days_from_civil(const CivilDate& date) {
    // January and February belong to the year before, so 1970-01-01 counts in year 1969.
    const std::int64_t y = static_cast<std::int64_t>(date.year) - (date.month <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted first to round down. January
    // of year 0000 has y = -1, which gives era -1 and year_of_era 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t m = date.month;
    // The 153 and 5 formula gives the days before a month counted from March: 0 for March, 31 for
    // April, 61 for May. For 1970-01-01 it gives 306.
    const std::int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    // Takes out the leap days already passed so that dividing by 365 gives the right year. Day
    // 1460 is the leap day closing the fourth year: 1459 / 365 gives 3, where 1460 / 365 would
    // give 4.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(month),
                     static_cast<std::uint32_t>(day)};
}

std::string format_date(const CivilDate& date) {
    std::string year = std::to_string(date.year);
    const bool negative = date.year < 0;
    // The sign comes off before padding so that the zeros land between it and the digits.
    if (negative) year.erase(0, 1);
    const std::size_t width = negative ? 3 : 4;
    if (year.size() < width) year.insert(0, width - year.size(), '0');
    if (negative) year.insert(0, 1, '-');
    std::string text = year + '-';
    if (date.month < 10) text.push_back('0');
    text += std::to_string(date.month) + '-';
    if (date.day < 10) text.push_back('0');
    text += std::to_string(date.day);
    return text;
}

std::string checked_date(std::string_view text, std::string_view field_path) {
    CivilDate date;
    if (!read_date(text, date)) throw invalid_date(field_path);
    return std::string(text);
}

std::string checked_common_era_date(std::string_view text, std::string_view field_path) {
    CivilDate date;
    if (!read_date(text, date) || date.year < 1) throw invalid_date(field_path);
    return std::string(text);
}

std::string checked_timestamp(std::string_view text, std::string_view field_path) {
    auto refused = [&] { return ApiError::validation(std::string(field_path), "VALIDATION_FAILED", "invalid timestamp"); };
    CivilDate date;
    // The shortest accepted form, such as 2024-05-06T07:08:09Z, has 20 characters. Testing that
    // first makes all the fixed positions below readable, position 19 included.
    if (text.size() < 20 || !read_date(text.substr(0, 10), date) || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        throw refused();
    for (std::size_t i : {11, 12, 14, 15, 17, 18})
        if (!is_digit(text[i])) throw refused();
    if (read_digits(text, 11, 2) > 23 || read_digits(text, 14, 2) > 59 || read_digits(text, 17, 2) > 59) throw refused();
    std::size_t at = 19;
    if (text[at] == '.') {
        const std::size_t digits = ++at;
        while (at < text.size() && is_digit(text[at])) ++at;
        // A point must be followed by at least one digit.
        if (at == digits) throw refused();
    }
    const std::string_view zone = text.substr(at);
    if (zone == "Z") return std::string(text);
    // The length test comes first here too, and also refuses a text that ends without a zone.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !is_digit(zone[1]) ||
        !is_digit(zone[2]) || !is_digit(zone[4]) || !is_digit(zone[5]) || read_digits(zone, 1, 2) > 23 ||
        read_digits(zone, 4, 2) > 59)
        throw refused();
    return std::string(text);
}

CivilDate parse_date(std::string_view text) {
    CivilDate date;
    if (!read_date(text, date)) throw invalid_date("date");
    return date;
}

std::string add_days_iso(std::string_view text, std::uint64_t days) {
    const std::int64_t start = days_from_civil(parse_date(text));
    static const std::int64_t last_day =
        days_from_civil(CivilDate{std::numeric_limits<std::int32_t>::max(), 12, 31});
    // Compared as unsigned before the cast, so a huge count cannot turn negative. The difference
    // is positive because a parsed start lies no later than year 9999.
    if (days > static_cast<std::uint64_t>(last_day - start)) throw invalid_date("date");
    return format_date(civil_from_days(start + static_cast<std::int64_t>(days)));
}

std::string today_iso() {
    try {
        return now_rfc3339().substr(0, 10);
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
}

}  // namespace corvane
