#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decimal/decimal.h"
#include "routes/native_v1/recurring_templates/recurring_cadence.h"

// The straight-line plan of a recognition schedule: one dated line per period, the amount
// split in the smallest unit of the book's scale (cents at 2, yen at 0) with the odd units
// on the first lines, so the lines add up to exactly the total. Pure: reads and writes nothing.

namespace corvane {

// The most lines one schedule holds; creation stores them all in one transaction.
inline constexpr std::uint32_t kMaxRecognitionPeriods = 1200;

struct RecognitionPlanLine {
    std::uint32_t line_no = 0;
    std::string recognition_date;
    Decimal amount;  // at the scale the plan was made at
};

// 400 "VALIDATION_FAILED": "period_count must be greater than 0" / "period_count must be at
// most 1200" at "period_count"; "invalid date" at "date"; "amount_total is out of range" when
// the amount in units of the scale does not fit 64 bits; "amount exceeds the range of the ledger" at "amount_total"
// above what the ledger sums; "period_count must not exceed the amount_total in cents" when a
// line would come to zero; "recognition dates must not pass 9999-12-31" at "interval_count"
// when the first step already passes it, else at "period_count".
std::vector<RecognitionPlanLine> generate_recognition_schedule_plan(RecurringCadence cadence,
                                                                    std::uint32_t interval_count,
                                                                    std::string_view start_date,
                                                                    std::uint32_t period_count,
                                                                    const Decimal& amount_total,
                                                                    std::uint32_t scale);

}  // namespace corvane
