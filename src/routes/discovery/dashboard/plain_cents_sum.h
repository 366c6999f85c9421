#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sql_text.h"
#include "db/sqlite.h"
#include "decimal/decimal.h"

// Counts and totals of stored amounts added up inside SQL as whole cents, so that a request
// over many open documents reads no amount into a decimal; only when every amount is
// written plainly with two decimals, else the caller reads them one by one.

namespace corvane {

struct PlainCentsSum {
    std::int64_t count = 0;
    Decimal total;
};

// `count` over the `key` column (e.g. "COUNT(*)" or "COUNT(DISTINCT k)") and the total of
// `amount` (of its absolute values with `absolute`) over the rows `source` ("FROM ... WHERE
// ...", parameters ?1.. taken from `params`) selects. Nothing when an amount is not plain or
// the cents leave 64 bits. Every SQL text is a fixed text of the caller, never input.
template <typename... Params>
std::optional<PlainCentsSum> sum_plain_cents(db::Connection& conn, std::string_view count, std::string_view key,
                                             std::string_view amount, bool absolute, const std::string& source,
                                             const Params&... params) {
    auto& totals = conn.cached("SELECT " + std::string(count) + ", COUNT(*) - COUNT(c), SUM(" +
                               (absolute ? "abs(c)" : "c") + ") FROM (SELECT " + std::string(key) + " AS k, " +
                               sql_plain_cents(amount) + " AS c " + source + ")");
    totals.bind_all(params...);
    std::int64_t rows = 0, unplain = 0, cents = 0;
    try {
        totals.step();
        rows = totals.column_int64(0);
        unplain = totals.column_int64(1);
        cents = totals.column_int64(2);
    } catch (const db::DbError&) {
        unplain = 1;  // an integer overflow of the sum: the decimals add it up
    }
    totals.reset();
    if (unplain != 0) return std::nullopt;
    static const Decimal kCent = *Decimal::parse("0.01");
    return PlainCentsSum{rows, Decimal(cents) * kCent};
}

}  // namespace corvane
