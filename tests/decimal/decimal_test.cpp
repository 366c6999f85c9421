/*
 * Checks Decimal, a sign, a mantissa of at most 96 bits and a scale of at most 28 places, through
 * tables of decimal texts. Inputs are parsed, put through one operation and mostly compared as
 * text, because equality ignores scale and would let 1.5 pass for 1.50. The parsing cases come
 * first, since the later tables build their operands through the parser. Three rules recur
 * throughout: halves round away from zero, a result is rounded once, and zero is never negative.
 */
#include "decimal/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace corvane {
namespace {

// Turns a table text into a value for the tests that are not about parsing. A text the parser
// refuses throws, so a mistyped row fails by name and an empty optional is never dereferenced.
Decimal dec(std::string_view text) {
    auto value = Decimal::parse(text);
    if (!value) throw std::invalid_argument("test fixture does not parse: " + std::string(text));
    return *value;
}

// 2^96 - 1, the largest mantissa. Written as an integer it has scale 0, so there is no decimal
// place left to give up when a result needs rounding.
constexpr const char* kMax = "79228162514264337593543950335";

TEST(DecimalParse, AcceptsTheGrammarAndKeepsTheScaleAsRead) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // The scale is the count of digits read after the point, so 1.50 stays 1.50 and "5." has scale
    // 0. Leading zeros go, and so does the sign of a zero. Underscores may follow a digit or the
    // point, even doubled or at the end: "1__0_" reads as 10.
    const Case cases[] = {
        {"0", "0"},
        {"-0", "0"},
        {"-0.00", "0.00"},
        {"+5", "5"},
        {".5", "0.5"},
        {"5.", "5"},
        {"-.25", "-0.25"},
        {"1.50", "1.50"},
        {"007.10", "7.10"},
        {"1_000", "1000"},
        {"1_000.5", "1000.5"},
        {"1._5", "1.5"},
        {"._5", "0.5"},
        {"1__0_", "10"},
        {"-12.345", "-12.345"},
        {kMax, kMax},
        {"-79228162514264337593543950335", "-79228162514264337593543950335"},
        {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
        // Digits beyond 28 places, or beyond 96 bits, are rounded away half away from zero.
        {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},
        {"0.00000000000000000000000000014999", "0.0000000000000000000000000001"},
        {"-0.00000000000000000000000000004", "0.0000000000000000000000000000"},
        {"1.00000000000000000000000000005", "1.0000000000000000000000000001"},
        {"12345678901234567890.1234567890999", "12345678901234567890.123456789"},
        {"12345678901234567890.1234567895", "12345678901234567890.123456790"},
        {"79228162514264337593543950335.4", kMax},
        // Rounding up the last kept digit would pass 96 bits: one place fewer is kept.
        {"7922816251426433759354395033.59", "7922816251426433759354395034"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = Decimal::parse(c.text);
        // Stops at the first refused text, because the next line dereferences the optional.
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->to_string(), c.expected);
    }
}

TEST(DecimalParse, RefusesEverythingElse) {
    // An underscore needs a digit or the point before it, so "_1" is refused although "._5"
    // parses. Spaces, exponents, thousands commas and digits outside ASCII are refused too, rather
    // than skipped or read up to that character.
    const char* cases[] = {
        "",    "-",     "+",     ".",      "_1",     "-_1",      "_",  "1e3",  "1E3", "1,000",
        "1.2.3", " 1",  "1 ",    "$1",     "++1",    "+-1",      "0x10", "NaN", "inf", "1-",
        "١",   "79228162514264337593543950336",   // one above 96 bits
        "79228162514264337593543950335.5",        // rounds past 96 bits with no place to give up
        "100000000000000000000000000000",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(Decimal::parse(text).has_value()) << "accepted \"" << text << "\"";
    }
}

TEST(DecimalRounding, RoundsHalfAwayFromZeroWithoutRaisingScale) {
    struct Case {
        const char* value;
        std::uint32_t places;
        const char* expected;
    };
    // A tie is decided on the decimal digits: 1.005 is exactly half way and gives 1.01, where a
    // binary double would sit just below and give 1.00. In 9.995 the carry runs through both nines
    // into a new integer digit, 10.00.
    const Case cases[] = {
        {"2.345", 2, "2.35"},
        {"-2.345", 2, "-2.35"},
        {"2.344", 2, "2.34"},
        {"-2.344", 2, "-2.34"},
        {"1.005", 2, "1.01"},
        {"-1.005", 2, "-1.01"},
        {"2.5", 0, "3"},
        {"-2.5", 0, "-3"},
        {"0.00005", 4, "0.0001"},
        {"9.995", 2, "10.00"},
        {"0.4449", 2, "0.44"},  // one rounding, not 0.445 then 0.45
        {"-0.004", 2, "0.00"},  // no negative zero
        {"1.5", 2, "1.5"},      // fewer places already: unchanged
        {"7.9228162514264337593543950335", 0, "8"},
        {"0.0000000000000000000000000005", 27, "0.000000000000000000000000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " to " + std::to_string(c.places));
        const Decimal rounded = dec(c.value).round_dp(c.places);
        EXPECT_EQ(rounded.to_string(), c.expected);
        // The text alone might hide a sign kept on zero, so the flag is checked as well; -0.004 to
        // 2 places is the row that reaches it.
        EXPECT_FALSE(rounded.is_zero() && rounded.is_negative());
    }
}

TEST(DecimalArithmetic, AddSubtractMultiplyKeepScaleAndRoundOnce) {
    enum class Op { Add, Sub, Mul };
    struct Case {
        const char* a;
        Op op;
        const char* b;
        const char* expected;
    };
    // A sum takes the larger scale (1.50 + 1 = 2.50) and a product the sum of both (1.5 * 2 =
    // 3.0), until 28 places or 96 bits are passed. 5e-14 * 1e-15 is 5e-29, a tie at the 28th
    // place, so it becomes 1e-28. In ...5033.5 + 0.05 one decimal would need the mantissa
    // ...50336, one above the limit, so the sum is rounded to the integer ...5034.
    const Case cases[] = {
        {"1.50", Op::Add, "1", "2.50"},
        {"0.1", Op::Add, "0.2", "0.3"},
        {"-1.25", Op::Add, "1.25", "0.00"},
        {"1", Op::Sub, "1.001", "-0.001"},
        {"-5", Op::Sub, "-5", "0"},
        {"-2.5", Op::Sub, "0.25", "-2.75"},
        {"1", Op::Add, "0.0000000000000000000000000001", "1.0000000000000000000000000001"},
        // Aligning scales would pass 96 bits: the fraction is rounded away.
        {kMax, Op::Add, "0.4", kMax},
        {"7922816251426433759354395033.5", Op::Add, "0.05", "7922816251426433759354395034"},
        {"-9223372036854775808", Op::Sub, "9223372036854775808", "-18446744073709551616"},
        {"1.5", Op::Mul, "2", "3.0"},
        {"-0.5", Op::Mul, "0.5", "-0.25"},
        {"0", Op::Mul, "-3.5", "0.0"},
        {"-4", Op::Mul, "-0.25", "1.00"},
        {"0.0000000000000001", Op::Mul, "0.0000000000000001", "0.0000000000000000000000000000"},
        {"0.00000000000005", Op::Mul, "0.000000000000001", "0.0000000000000000000000000001"},
        {"1234567890.123456789", Op::Mul, "9876543210.987654321", "12193263113702179522.374638011"},
        {"-7.9228162514264337593543950335", Op::Mul, "3.3", "-26.145293629707231405869503611"},
        // Exact product ...590|450: one rounding gives ...590, rounding twice would give ...591.
        {"7.9228162514264337593543950335", Op::Mul, "2.70", "21.391603878851371150256866590"},
        {"1000000000000", Op::Mul, "1000000000000", "1000000000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + (c.op == Op::Add ? " + " : c.op == Op::Sub ? " - " : " * ") + c.b);
        const Decimal a = dec(c.a), b = dec(c.b);
        const Decimal result = c.op == Op::Add ? a + b : c.op == Op::Sub ? a - b : a * b;
        EXPECT_EQ(result.to_string(), c.expected);
        EXPECT_FALSE(result.is_zero() && result.is_negative());
    }
}

// Rounding can only give up decimals, so an integer part that is too large has to throw. The limit
// is on the rounded result: max + 0.5 becomes ...336 and throws, while max + 0.4 in the table
// above gives max back.
TEST(DecimalArithmetic, ThrowsWhenTheIntegerPartPasses96Bits) {
    const Decimal max = dec(kMax);
    EXPECT_THROW(max + Decimal(1), DecimalOverflow);
    EXPECT_THROW(max + dec("0.5"), DecimalOverflow);  // rounds up past the limit
    EXPECT_THROW(-max - Decimal(1), DecimalOverflow);
    EXPECT_THROW(max * Decimal(2), DecimalOverflow);
    EXPECT_THROW(dec("100000000000000000000") * dec("1000000000"), DecimalOverflow);
    Decimal sum = max;
    EXPECT_THROW(sum += max, DecimalOverflow);
    EXPECT_EQ(sum, max);  // a failed compound assignment leaves the value alone
    EXPECT_EQ((max - max).to_string(), "0");
    // The same mantissa as max with scale 1, so a product right at the limit must still pass.
    EXPECT_EQ((max * dec("0.1")).to_string(), "7922816251426433759354395033.5");
}

TEST(DecimalCompare, OrdersByValueAcrossScales) {
    struct Case {
        const char* a;
        const char* b;
        int expected;  // sign of a <=> b
    };
    // The last kMax row has equal mantissas on both sides, 28 places apart, so comparing mantissas
    // alone would call them equal, and bringing both to one scale needs more than 96 bits.
    const Case cases[] = {
        {"1.0", "1.00", 0},
        {"1.5", "1.50000000000000000000000000", 0},
        {"-0", "0.000", 0},
        {"0.1", "0.1000000000000000000000000001", -1},
        {"-2", "-1.5", -1},
        {"-0.01", "0", -1},
        {"0.0000000000000000000000000001", "0", 1},
        {kMax, "7.9228162514264337593543950335", 1},
        {"-79228162514264337593543950335", "-7922816251426433759354395033.5", -1},
        {"100", "99.9999999999999999999999999", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const Decimal a = dec(c.a), b = dec(c.b);
        const auto order = a <=> b;
        const int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.expected);
        // Equality has to agree with the ordering, and the swapped comparison below has to give
        // the opposite sign.
        EXPECT_EQ(a == b, c.expected == 0);
        const auto reverse = b <=> a;
        EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.expected);
    }
}

TEST(DecimalFormat, WritesWithItsScaleFixedPlacesOrNormalised) {
    struct Case {
        const char* value;
        std::uint32_t places;
        const char* fixed;
        const char* normalised;
    };
    // Fixed output pads with zeros or rounds half away from zero, and drops the sign when nothing
    // else is left: -0.004 at 2 places is 0.00. Normalising only strips trailing zeros, so there
    // it stays -0.004. The 64-bit rows sit right at the edge: 18446744073709551.615 has the
    // mantissa 2^64 - 1, and the .616 row has 2^64.
    const Case cases[] = {
        {"1.5", 2, "1.50", "1.5"},
        {"2", 2, "2.00", "2"},
        {"1.500", 2, "1.50", "1.5"},
        {"100.00", 0, "100", "100"},
        {"-0.004", 2, "0.00", "-0.004"},
        {"-0.250", 4, "-0.2500", "-0.25"},
        {"0.000", 2, "0.00", "0"},
        {"2.5", 0, "3", "2.5"},
        {"1234567.891", 2, "1234567.89", "1234567.891"},
        {"0.0000000000000000000000000001", 28, "0.0000000000000000000000000001",
         "0.0000000000000000000000000001"},
        {kMax, 3, "79228162514264337593543950335.000", kMax},
        // Mantissas on either side of 64 bits, whose digits are worked out differently.
        {"18446744073709551.615", 2, "18446744073709551.62", "18446744073709551.615"},
        {"-18446744073709551.616", 4, "-18446744073709551.6160", "-18446744073709551.616"},
        {"1844674407370955161.60", 0, "1844674407370955162", "1844674407370955161.6"},
        {"0.0000000018446744073709551616", 30, "0.000000001844674407370955161600", "0.0000000018446744073709551616"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Decimal value = dec(c.value);
        // Holds only for texts already in the form the class writes, so a new row cannot use
        // spellings such as ".5" or "-0".
        EXPECT_EQ(value.to_string(), c.value);
        EXPECT_EQ(value.to_fixed(c.places), c.fixed);
        EXPECT_EQ(value.normalized().to_string(), c.normalised);
    }
    // Fixed output is text and may go past the 28 places a value can hold: one digit of its own
    // and 69 zeros make 70.
    EXPECT_EQ(dec("-1.5").to_fixed(70), "-1.5" + std::string(69, '0'));
}

TEST(DecimalConstruct, IntegersPartsAndSignOfZero) {
    // The magnitude of this minimum, 2^63, does not fit in int64, so negating it as a signed value
    // would overflow.
    EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
    EXPECT_EQ(Decimal(std::numeric_limits<std::uint64_t>::max()).to_string(), "18446744073709551615");
    EXPECT_EQ(Decimal(-42).to_string(), "-42");
    static_assert(!std::is_constructible_v<Decimal, double>, "amounts never come from binary floating point");
    EXPECT_EQ(Decimal::from_parts(true, 12345, 3).to_string(), "-12.345");
    EXPECT_THROW(Decimal::from_parts(false, Decimal::kMaxMantissa + 1, 0), DecimalOverflow);
    // Parts are refused where a text would be rounded: a 29th place throws here, while the parser
    // rounds it away.
    EXPECT_THROW(Decimal::from_parts(false, 1, 29), DecimalOverflow);

    // Zero loses its sign however it is made, from parts or by negation, but keeps its scale, as
    // 0.00 shows.
    EXPECT_FALSE(Decimal::from_parts(true, 0, 2).is_negative());
    EXPECT_FALSE((-Decimal()).is_negative());
    EXPECT_EQ((-dec("0.00")).to_string(), "0.00");
    EXPECT_EQ(dec("-3.5").abs().to_string(), "3.5");
    EXPECT_EQ(dec("-3.5").signum(), -1);
    EXPECT_EQ(Decimal().signum(), 0);
    // The mantissa takes 12 of these bytes, which leaves 4 for the sign and the scale; a larger
    // layout fails here.
    EXPECT_EQ(sizeof(Decimal), 16u);
}

}  // namespace
}  // namespace corvane
