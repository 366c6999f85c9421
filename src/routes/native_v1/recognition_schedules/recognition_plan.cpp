/*
 * Turns a total into dated lines by counting it in whole units of the scale, dividing that count
 * by the number of periods and stepping the date from the start. Working in integers keeps
 * rounding out of the split. The checks on count and amount come before the first line is built;
 * after that only a date that runs out can stop the loop, and the caller then gets an error and no
 * partial plan.
 */
#include "routes/native_v1/recognition_schedules/recognition_plan.h"

#include <charconv>

#include "decimal/money.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

namespace {

// The amount in whole units of the scale; none when it does not fit a signed 64-bit integer.
std::optional<std::int64_t> whole_units(const Decimal& amount, std::uint32_t scale) {
    // Rendering at a fixed scale and dropping the point gives the unit count: 12.50 at scale 2
    // becomes "1250". At scale 0 there is no point to drop.
    std::string digits = money_text(round_money(amount, scale), scale);
    if (const std::size_t point = digits.find('.'); point != std::string::npos) digits.erase(point, 1);
    std::int64_t cents = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), cents);
    // Overflow sets the error code, and a stray character leaves end short of the last digit; both
    // give none.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return cents;
}

}  // namespace

std::vector<RecognitionPlanLine> generate_recognition_schedule_plan(RecurringCadence cadence,
                                                                    std::uint32_t interval_count,
                                                                    std::string_view start_date,
                                                                    std::uint32_t period_count,
                                                                    const Decimal& amount_total,
                                                                    std::uint32_t scale) {
    // This also keeps the division by period_count below from dividing by zero.
    if (period_count == 0) throw validation_failed("period_count must be greater than 0", "period_count");
    if (period_count > kMaxRecognitionPeriods)
        throw validation_failed("period_count must be at most " + std::to_string(kMaxRecognitionPeriods),
                                "period_count");
    const RecurringSchedule schedule = recurring_schedule_from_start(cadence, interval_count, parse_date(start_date));
    const std::optional<std::int64_t> cents = whole_units(amount_total, scale);
    if (!cents) throw validation_failed("amount_total is out of range", "amount_total");
    // Every line posts an entry: the whole amount must be one the ledger can sum, and no
    // line may come to zero, which no entry can carry.
    if (amount_total > ledger_total_limit())
        throw validation_failed("amount exceeds the range of the ledger", "amount_total");
    // Past this check base is at least 1. Zero and negative totals are refused here too, since
    // period_count is at least 1.
    if (*cents < static_cast<std::int64_t>(period_count))
        throw validation_failed("period_count must not exceed the amount_total in cents", "period_count");
    // For 100.00 over 3 periods, 10000 units give base 3333 and remainder 1, so the lines are
    // 33.34, 33.33 and 33.33.
    const std::int64_t base = *cents / period_count;
    const std::int64_t remainder = *cents - base * period_count;

    std::vector<RecognitionPlanLine> lines;
    lines.reserve(period_count);
    std::optional<CivilDate> date = schedule.start_date;
    for (std::uint32_t line_no = 1; line_no <= period_count; ++line_no) {
        if (!date)
            throw validation_failed("recognition dates must not pass 9999-12-31",
                                    line_no == 2 ? "interval_count" : "period_count");
        const std::int64_t line_cents = base + (line_no <= remainder ? 1 : 0);
        lines.push_back({line_no, format_date(*date),
                         Decimal::from_parts(false, static_cast<unsigned __int128>(line_cents), scale)});
        // No step is taken after the last line, so a plan is not refused for a date it would never
        // use.
        if (line_no < period_count) date = advance_recurring_occurrence(*date, schedule);
    }
    return lines;
}

}  // namespace corvane
