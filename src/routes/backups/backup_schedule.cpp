/*
 * Turns the backup mode, run time and weekday into two instants: the slot already reached and the
 * one to come. The normalizers accept loosely typed settings and throw a validation error for the
 * rest; the schedule code runs stored values through them again before using them. Slots are
 * worked out in the server's local time zone, whereas days_from_civil is pure calendar arithmetic
 * with no zone.
 */
#include "routes/backups/backup_schedule.h"

#include <array>
#include <ctime>
#include <string_view>

#include "error/api_error.h"
#include "text/unicode.h"

namespace corvane {

namespace {

constexpr std::array<std::string_view, 3> kModes = {"off", "daily", "weekly"};
// The order matters: positions match tm_wday, where Sunday is 0, and the first word is what an
// empty setting becomes. The same default makes "off" the first mode.
constexpr std::array<std::string_view, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

template <size_t N>
std::string joined(const std::array<std::string_view, N>& words) {
    std::string text;
    for (std::string_view word : words) {
        if (!text.empty()) text += ", ";
        text += word;
    }
    return text;
}

std::string trimmed_lower(const std::string& text) {
    std::string word = trim_unicode(text);
    // Lowers ASCII letters only, so the bytes of other UTF-8 characters pass through unchanged.
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word;
}

template <size_t N>
std::string one_of_words(const std::string& text, const std::array<std::string_view, N>& words, const char* field) {
    const std::string word = trimmed_lower(text);
    if (word.empty()) return std::string(words[0]);
    for (std::string_view accepted : words)
        if (word == accepted) return word;
    throw ApiError::validation(field, "VALIDATION_FAILED", std::string(field) + " must be one of " + joined(words));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string normalize_automatic_backups_mode(const std::string& text) {
    return one_of_words(text, kModes, "automatic_backups");
}

std::string normalize_automatic_backup_weekday(const std::string& text) {
    return one_of_words(text, kWeekdays, "run_weekday");
}

std::string normalize_automatic_backup_run_at(const std::string& text) {
    const std::string t = trim_unicode(text);
    // The length is tested first, which keeps the indexing in range. "7:30" fails here for want of
    // a digit and "24:00" fails on the hour below; empty text has no default and is refused too.
    const bool shaped = t.size() == 5 && is_digit(t[0]) && is_digit(t[1]) && t[2] == ':' && is_digit(t[3]) &&
                        is_digit(t[4]);
    if (!shaped || (t[0] - '0') * 10 + (t[1] - '0') > 23 || (t[3] - '0') * 10 + (t[4] - '0') > 59)
        throw ApiError::validation("run_at", "VALIDATION_FAILED", "run_at must use HH:MM 24-hour format");
    return t;
}

int weekday_index(const std::string& text) {
    const std::string day = normalize_automatic_backup_weekday(text);
    for (size_t i = 0; i < kWeekdays.size(); ++i)
        if (kWeekdays[i] == day) return static_cast<int>(i);
    return 0;
}

// Days since 1970-01-01, negative before it. Years are counted from March, so a leap day falls at
// the end of a year. For 2024-03-01, era is 5, yoe 24 and doy 0; doe is 8760 + 6 = 8766, and
// 730485 + 8766 - 719468 = 19783.
std::optional<int64_t> days_from_civil(int32_t year, uint32_t month, uint32_t day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const int32_t y = year - (month <= 2 ? 1 : 0);
    const int32_t era = (y >= 0 ? y : y - 399) / 400;
    const int32_t yoe = y - era * 400;
    const int32_t mp = month > 2 ? static_cast<int32_t>(month) - 3 : static_cast<int32_t>(month) + 9;
    const int32_t doy = (153 * mp + 2) / 5 + static_cast<int32_t>(day) - 1;
    const int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<int64_t>(era) * 146097 + doe - 719468;
}

LocalDateParts local_time_parts(int64_t instant) {
    const std::time_t t = static_cast<std::time_t>(instant);
    std::tm parts{};
    if (localtime_r(&t, &parts) == nullptr) throw ApiError::internal("failed to resolve local time for backup policy");
    return {parts.tm_year + 1900, static_cast<uint32_t>(parts.tm_mon + 1), static_cast<uint32_t>(parts.tm_mday),
            static_cast<uint32_t>(parts.tm_wday)};
}

int64_t local_epoch_seconds_for_parts(int32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute) {
    std::tm parts{};
    parts.tm_sec = 0;
    parts.tm_min = static_cast<int>(minute);
    parts.tm_hour = static_cast<int>(hour);
    parts.tm_mday = static_cast<int>(day);
    parts.tm_mon = month == 0 ? 0 : static_cast<int>(month) - 1;
    parts.tm_year = year - 1900;
    // Lets mktime work out whether daylight saving applies on that date; a fixed 0 or 1 could
    // shift the slot by an hour.
    parts.tm_isdst = -1;
    const std::time_t instant = mktime(&parts);
    // mktime reports failure as -1, so instants before 1970 are refused along with it.
    if (instant < 0) throw ApiError::internal("failed to resolve local schedule boundary for backup policy");
    return static_cast<int64_t>(instant);
}

std::optional<ScheduleBounds> automatic_backup_schedule_bounds(const std::string& automatic_backups,
                                                               const std::string& run_at,
                                                               const std::string& run_weekday, int64_t now) {
    const std::string mode = normalize_automatic_backups_mode(automatic_backups);
    if (mode == "off") return std::nullopt;
    const std::string time = normalize_automatic_backup_run_at(run_at);
    const uint32_t hour = static_cast<uint32_t>((time[0] - '0') * 10 + (time[1] - '0'));
    const uint32_t minute = static_cast<uint32_t>((time[3] - '0') * 10 + (time[4] - '0'));
    // Days are stepped on the instant and the slot is built afresh from the local date, so a
    // slot shows the run time on the wall clock across daylight-saving changes.
    auto slot_of = [&](const LocalDateParts& date) {
        return local_epoch_seconds_for_parts(date.year, date.month, date.day, hour, minute);
    };
    constexpr int64_t kDay = 86400;
    const LocalDateParts today_date = local_time_parts(now);

    if (mode == "daily") {
        const int64_t today = slot_of(today_date);
        const LocalDateParts previous = local_time_parts(now - kDay);
        const LocalDateParts following = local_time_parts(now + kDay);
        const int64_t earlier = slot_of(previous);
        const int64_t later = slot_of(following);
        if (now >= today) return ScheduleBounds{today, later};
        return ScheduleBounds{earlier, today};
    }

    const int target = weekday_index(run_weekday);
    // Days since the target weekday last came round, 0 to 6. On a Monday (1) with a Friday target
    // (5), 1 - 5 = -4, and adding 7 gives 3. The second % 7 turns a 7 back into 0.
    const int64_t back = ((static_cast<int>(today_date.weekday) - target) % 7 + 7) % 7;
    const int64_t candidate = slot_of(local_time_parts(now - back * kDay));
    if (now >= candidate) return ScheduleBounds{candidate, slot_of(local_time_parts(candidate + 7 * kDay))};
    // Reached when today is the target day but the run time is still ahead: at 01:00 with a 02:00
    // slot, the latest slot is last week's and today's is the next.
    return ScheduleBounds{slot_of(local_time_parts(candidate - 7 * kDay)), candidate};
}

}  // namespace corvane
