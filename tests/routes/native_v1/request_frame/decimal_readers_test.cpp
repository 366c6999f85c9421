/*
 * Pins how request and stored amounts become Decimal values and how they are written back as text.
 * Each test runs a table of cases: a row's text is parsed, handed to one reader or writer, and the
 * result is compared as decimal text, so the number of places counts as well as the value. Rows
 * with an error go through raises_validation, which also checks the field path. The readers differ
 * in what they do with blanks, wrong JSON kinds, rounding and sign, and the tables set these
 * differences side by side.
 */
#include "routes/native_v1/request_frame/decimal_readers.h"

#include <gtest/gtest.h>

#include "routes/native_v1/request_frame/expect_validation.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing_support::raises_validation;

// One read: the JSON text of the value (nullptr for an absent value), and either the
// expected result as decimal text (nullptr for none) or the expected message.
struct ReadCase {
    const char* value;
    const char* expected;
    // Left out in rows that expect a result. When set, the test takes the refusal branch and
    // `expected` is not looked at.
    const char* error = nullptr;
};

// Keeps an absent value apart from JSON null: nullptr gives an empty optional, while "null" gives
// an optional that holds a null json.
std::optional<json> value_of(const char* text) {
    if (text == nullptr) return std::nullopt;
    return json::parse(text);
}

// The result points into the optional, so the caller must keep that optional in a named variable
// while the pointer is in use.
const json* pointer(const std::optional<json>& value) { return value ? &*value : nullptr; }

// "none" cannot be mistaken for the text of a decimal, so a missing result and a number never
// compare equal.
std::string text_of(const std::optional<Decimal>& value) { return value ? value->to_string() : "none"; }

// Money read in a book kept in cents; the readers take any book's scale.
constexpr std::uint32_t kCents = 2;

TEST(DecimalReaders, OptionalDecimalRoundsToCents) {
    // Halves round away from zero: 12.345 gives 12.35 and -0.005 gives -0.01. Rounding does not
    // pad, so 10 stays "10". Blank text counts as no value, but a wrong JSON kind is an error. The
    // digits of the two largest rows are the same, 2^96 - 1: as a whole number there is no room
    // left for two places, while with the point already two places in it is accepted.
    const ReadCase cases[] = {
        {"12.345", "12.35"},
        {R"("  12.345  ")", "12.35"},
        {R"("-0.005")", "-0.01"},
        {R"("0.004")", "0.00"},
        {R"("1_000.5")", "1000.5"},
        {"10", "10"},
        {"1e15", "1000000000000000.0"},
        {R"("")", nullptr},
        {R"("   ")", nullptr},
        {"null", nullptr},
        {nullptr, nullptr},
        {R"("1,000.00")", nullptr, "invalid decimal"},
        {"true", nullptr, "invalid decimal"},
        {"[1]", nullptr, "invalid decimal"},
        {R"({"a":1})", nullptr, "invalid decimal"},
        {"1e-7", nullptr, "invalid decimal"},  // written 1e-7 by the JSON writer
        {"1e16", nullptr, "invalid decimal"},
        // Read, but too large to be written with two places.
        {R"("79228162514264337593543950335")", nullptr, "must be within range"},
        {R"("792281625142643375935439503.35")", "792281625142643375935439503.35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        const auto value = value_of(c.value);
        if (c.error) {
            EXPECT_TRUE(
                raises_validation([&] { optional_decimal(pointer(value), "amount", kCents); }, c.error, "amount"));
        } else {
            EXPECT_EQ(text_of(optional_decimal(pointer(value), "amount", kCents)), c.expected ? c.expected : "none");
        }
    }
}

TEST(DecimalReaders, DecimalFromValueNeitherRoundsNorTrimsAway) {
    struct Case {
        const char* value;
        bool zero_when_missing;
        const char* expected;
        const char* error = nullptr;
    };
    // The flag covers missing values, not wrong ones: true, [] and "abc" are refused even when it
    // is set. Blank text follows the flag in its own way: it reads as zero when the flag is set,
    // and otherwise is an invalid decimal rather than a missing rate. Outer spaces are trimmed and
    // all eight places of 1.23456789 survive.
    const Case cases[] = {
        {nullptr, true, "0"},
        {"null", true, "0"},
        {R"("   ")", true, "0"},
        {nullptr, false, nullptr, "rate is required"},
        {"null", false, nullptr, "rate is required"},
        {R"("   ")", false, nullptr, "invalid decimal"},
        {R"(" 1.23456789 ")", false, "1.23456789"},
        {"1.23456789", false, "1.23456789"},
        {"-0.0", false, "0.0"},
        {"true", true, nullptr, "invalid decimal"},
        {"[]", true, nullptr, "invalid decimal"},
        {R"("abc")", true, nullptr, "invalid decimal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "absent") + (c.zero_when_missing ? " zero" : " required"));
        const auto value = value_of(c.value);
        if (c.error) {
            EXPECT_TRUE(raises_validation([&] { decimal_from_value(pointer(value), "rate", c.zero_when_missing); },
                                          c.error, "rate"));
        } else {
            const Decimal read = decimal_from_value(pointer(value), "rate", c.zero_when_missing);
            EXPECT_EQ(read.to_string(), c.expected);
            // Looks at the sign itself and not its printed form, so that "-0.0" cannot leave a
            // negative zero behind for later comparisons or arithmetic.
            EXPECT_FALSE(read.is_negative() && read.is_zero());
        }
    }
}

// This reader accepts a bare leading or trailing point and a plus sign, but does not trim: the
// space in "1.5 " is enough for a refusal. Empty text is an invalid decimal here, not a missing
// field.
TEST(DecimalReaders, DecimalFromTextReadsTheTextAsGiven) {
    EXPECT_EQ(decimal_from_text(".5", "x").to_string(), "0.5");
    EXPECT_EQ(decimal_from_text("5.", "x").to_string(), "5");
    EXPECT_EQ(decimal_from_text("+5", "x").to_string(), "5");
    EXPECT_EQ(decimal_from_text("1.2345678", "x").to_string(), "1.2345678");
    EXPECT_TRUE(raises_validation([] { decimal_from_text("1.5 ", "lines[0].amount"); }, "invalid decimal",
                                  "lines[0].amount"));
    EXPECT_TRUE(raises_validation([] { decimal_from_text("", "amount"); }, "invalid decimal", "amount"));
}

// stored_decimal answers with an empty optional where the request readers raise an error. It is
// stricter on form: ".5", "5." and "+5", which decimal_from_text takes, are refused. Fewer places
// than the column has are fine and stay as written ("7" at six places), while more places are
// refused and not rounded. The last row has 23 digits; six more places would make
// 79228162514264337593544000000, just above 2^96 - 1.
TEST(DecimalReaders, StoredDecimalTakesOnlyPlainTextAtTheColumnsPlaces) {
    struct Case {
        const char* text;
        std::uint32_t places;
        bool may_be_negative;
        const char* expected;  // nullptr: refused
    } cases[] = {
        {"12.50", 2, false, "12.50"}, {"0", 2, false, "0"}, {"7", 6, false, "7"}, {"-50.00", 2, true, "-50.00"},
        {"-50.00", 2, false, nullptr}, {"12.345", 2, false, nullptr}, {"1e3", 2, false, nullptr},
        {"NaN", 2, false, nullptr}, {"+5", 2, false, nullptr}, {" 5", 2, false, nullptr}, {"5.", 2, false, nullptr},
        {".5", 2, false, nullptr}, {"1_000", 2, false, nullptr}, {"1,000.00", 2, false, nullptr}, {"", 2, false, nullptr},
        {"-", 2, true, nullptr}, {"123456789012345678901234567890", 2, false, nullptr},
        // Reads, but cannot be written with six places.
        {"79228162514264337593544", 6, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Decimal> value = stored_decimal(c.text, c.places, c.may_be_negative);
        EXPECT_EQ(value ? value->to_string() : "none", c.expected ? c.expected : "none");
    }
}

TEST(DecimalReaders, JsonValueToDecimalNeverFails) {
    // Whatever cannot be read gives no value instead of an error, including an object that has a
    // number inside it. The number 2.50 comes back as "2.5" because JSON parsing keeps its value
    // and not its trailing zero.
    const ReadCase cases[] = {
        {"3", "3"},  {R"("  3  ")", "3"}, {"2.50", "2.5"}, {"true", nullptr},
        {R"("abc")", nullptr}, {R"({"a":"1"})", nullptr}, {"null", nullptr}, {"1e-7", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(text_of(json_value_to_decimal(json::parse(c.value))), c.expected ? c.expected : "none");
    }
}

TEST(DecimalReaders, RequiredPositiveDecimalValueRefusesWhatRoundsToZero) {
    struct Case {
        const char* value;
        const char* expected;
        const char* error = nullptr;
        // Defaults to cents. A row that sets another scale must also fill in `error`, with nullptr
        // when it expects a result.
        std::uint32_t places = kCents;
    };
    // The sign is judged after rounding, so the scale decides: 0.5 becomes 1 in whole units and
    // passes, while 0.4 becomes 0 and is refused as not greater than zero. Null and blank text are
    // reported as invalid decimals, not as missing.
    const Case cases[] = {
        {R"(" 1.005 ")", "1.01"},
        {"2.5", "2.5"},
        {"7", "7"},
        {"0", nullptr, "must be greater than zero"},
        {R"("-3")", nullptr, "must be greater than zero"},
        {R"("0.001")", nullptr, "must be greater than zero"},
        {"0.004", nullptr, "must be greater than zero"},
        {"null", nullptr, "invalid decimal"},
        {"true", nullptr, "invalid decimal"},
        {R"("")", nullptr, "invalid decimal"},
        {R"("1e3")", nullptr, "invalid decimal"},
        // In a book of whole units and in one of thousandths.
        {"0.5", "1", nullptr, 0},
        {"0.4", nullptr, "must be greater than zero", 0},
        {R"("1.0005")", "1.001", nullptr, 3},
        {"0.0004", nullptr, "must be greater than zero", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " at " + std::to_string(c.places));
        const json value = json::parse(c.value);
        if (c.error) {
            EXPECT_TRUE(raises_validation(
                [&] { required_positive_decimal_value(value, "applications[1].amount", c.places); }, c.error,
                "applications[1].amount"));
        } else {
            EXPECT_EQ(required_positive_decimal_value(value, "applications[1].amount", c.places).to_string(),
                      c.expected);
        }
    }
}

TEST(DecimalReaders, RequiredDecimalFieldsCheckPresenceThenGrammarThenSign) {
    using Reader = Decimal (*)(const json&, std::string_view, std::uint32_t);
    // Amounts at zero or above are rates: four places, whatever the book's scale.
    const Reader required_decimal_zero_or_positive = [](const json& payload, std::string_view key, std::uint32_t) {
        // The qualified name is needed: without it the name would find the local Reader being
        // defined here, which takes three arguments. The lambda captures nothing, so it converts
        // to the plain function pointer type, and it drops the scale it is passed.
        return corvane::required_decimal_zero_or_positive(payload, key);
    };
    struct Case {
        Reader reader;
        const char* name;
        const char* payload;
        const char* expected;
        const char* error = nullptr;
        std::uint32_t places = kCents;
    };
    // Text is the one kind that counts as present, so the number 10, true, null and blanks all
    // give "amount is required". Grammar comes before sign: "-ten" is an invalid decimal, not a
    // negative one. The positive and non-zero readers judge the rounded value, so -0.004 counts as
    // zero and -0.005 is kept as -0.01. The zero-or-positive reader looks at the sign before
    // rounding: -0.00001 is refused although four places would turn it into zero.
    const Case cases[] = {
        {required_decimal_positive, "positive", R"({"amount":" 12.345 "})", "12.35"},
        {required_decimal_positive, "positive", R"({"amount":"0"})", nullptr, "must be greater than zero"},
        {required_decimal_positive, "positive", R"({"amount":"-5"})", nullptr, "must be greater than zero"},
        // Above zero as read but kept as 0.00 after rounding.
        {required_decimal_positive, "positive", R"({"amount":"0.001"})", nullptr, "must be greater than zero"},
        {required_decimal_positive, "positive", R"({"amount":"0.005"})", "0.01"},
        {required_decimal_positive, "positive", R"({"amount":10})", nullptr, "amount is required"},
        {required_decimal_positive, "positive", R"({"amount":"  "})", nullptr, "amount is required"},
        {required_decimal_positive, "positive", R"({})", nullptr, "amount is required"},
        {required_decimal_positive, "positive", R"({"amount":"-ten"})", nullptr, "invalid decimal"},
        {required_decimal_non_zero, "non zero", R"({"amount":"-12.5"})", "-12.5"},
        {required_decimal_non_zero, "non zero", R"({"amount":"0.00"})", nullptr, "must not be zero"},
        {required_decimal_non_zero, "non zero", R"({"amount":"-0"})", nullptr, "must not be zero"},
        {required_decimal_non_zero, "non zero", R"({"amount":"-0.004"})", nullptr, "must not be zero"},
        {required_decimal_non_zero, "non zero", R"({"amount":"-0.005"})", "-0.01"},
        {required_decimal_non_zero, "non zero", R"({"amount":null})", nullptr, "amount is required"},
        {required_decimal_non_zero, "non zero", R"({"amount":"1 000"})", nullptr, "invalid decimal"},
        {required_decimal_zero_or_positive, "zero or positive", R"({"amount":"7.12345"})", "7.1235"},
        {required_decimal_zero_or_positive, "zero or positive", R"({"amount":"0"})", "0"},
        {required_decimal_zero_or_positive, "zero or positive", R"({"amount":"-0.00001"})", nullptr,
         "must not be negative"},
        {required_decimal_zero_or_positive, "zero or positive", R"({"amount":true})", nullptr, "amount is required"},
        {required_decimal_zero_or_positive, "zero or positive", R"({"amount":"1e3"})", nullptr, "invalid decimal"},
        {required_decimal_positive, "positive", R"({"amount":"79228162514264337593543950335"})", nullptr,
         "must be within range"},
        {required_decimal_zero_or_positive, "zero or positive", R"({"amount":"99999999999999999999999999.99"})", nullptr,
         "must be within range"},
        // Rounded to the scale given, half away from zero.
        {required_decimal_positive, "positive", R"({"amount":"12.5"})", "13", nullptr, 0},
        {required_decimal_non_zero, "non zero", R"({"amount":"-0.4"})", nullptr, "must not be zero", 0},
        {required_decimal_non_zero, "non zero", R"({"amount":"-1.0005"})", "-1.001", nullptr, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.payload + " at " + std::to_string(c.places));
        const json payload = json::parse(c.payload);
        if (c.error) {
            // The function pointer lets one loop drive three readers with the same arguments and
            // the same expected path.
            EXPECT_TRUE(raises_validation([&] { c.reader(payload, "amount", c.places); }, c.error, "amount"));
        } else {
            EXPECT_EQ(c.reader(payload, "amount", c.places).to_string(), c.expected);
        }
    }
}

// Products and sums of request amounts refuse, at the field, a result the decimal cannot
// hold or cannot write with the places asked for.
TEST(DecimalReaders, ProductsAndSumsOutOfRangeAreRefusedAtTheField) {
    struct Case {
        // True multiplies a and b, false adds them.
        bool product;
        const char* a;
        const char* b;
        std::uint32_t places;
        const char* expected;  // nullptr: refused
    };
    // Results are rounded to the places given: 2.5 * 4.125 = 10.3125 gives 10.31, and 1.005 + 2 =
    // 3.005 gives 3.01. The limit moves with the places: adding 0.01 to
    // 792281625142643375935439503.35 passes the largest number that can be written with two.
    // Accepted results are not padded, so 1e22 at four places is written without a point.
    const Case cases[] = {
        {true, "2.5", "4.125", 2, "10.31"},
        {true, "9999999999999999.99", "9999999999999999.99", 2, nullptr},
        {true, "100000000000000000000000", "100", 4, nullptr},  // 1e25 fits, not with four places
        {true, "100000000000000000000", "100", 4, "10000000000000000000000"},
        {false, "79228162514264337593543950335", "1", 0, nullptr},
        {false, "792281625142643375935439503.35", "0.01", 2, nullptr},
        {false, "1.005", "2", 2, "3.01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + (c.product ? " * " : " + ") + c.b);
        // Both texts of a row must be valid decimals, because the parsed results are dereferenced
        // at once.
        const Decimal a = *Decimal::parse(c.a), b = *Decimal::parse(c.b);
        auto run = [&] { return c.product ? product_in_range(a, b, c.places, "lines[2].unit_price")
                                          : sum_in_range(a, b, c.places, "lines[2].unit_price"); };
        if (c.expected)
            EXPECT_EQ(run().to_string(), c.expected);
        else
            EXPECT_TRUE(raises_validation(run, "amount is out of range", "lines[2].unit_price"));
    }
}

TEST(DecimalWriters, ScaleTextRoundsAndPads) {
    struct Case {
        const char* value;
        std::uint32_t places;
        const char* expected;
    };
    // Unlike the readers, the writer pads: 2.5 at two places is "2.50", and at zero places it is
    // "3" with no point. A value that rounds to zero loses its sign, so -0.004 is "0.00". 1.005
    // gives 1.01 because the value is held in decimal; as a binary double it lies slightly below
    // 1.005 and would round down.
    const Case cases[] = {
        {"1.005", 2, "1.01"},     {"-1.005", 2, "-1.01"}, {"2.5", 2, "2.50"},   {"1234567.891", 2, "1234567.89"},
        {"-0.004", 2, "0.00"},    {"0", 2, "0.00"},       {"2.5", 0, "3"},      {"-2.5", 0, "-3"},
        {"0.00005", 4, "0.0001"}, {"-12.5", 2, "-12.50"}, {"7", 4, "7.0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " to " + std::to_string(c.places));
        // decimal_from_text does not round, so the rounding seen here is the writer's own.
        EXPECT_EQ(decimal_to_scale_text(decimal_from_text(c.value, "x"), c.places), c.expected);
    }
    // Zero from arithmetic on signed values is written without a sign too.
    EXPECT_EQ(decimal_to_scale_text(-decimal_from_text("0.00", "x"), 2), "0.00");
}

TEST(DecimalWriters, ShortestTextDropsTrailingZerosAndNeverUsesAnExponent) {
    struct Case {
        const char* value;
        const char* expected;
    };
    // Zeros are dropped after the point and not before it: 100.00 becomes "100", not "1". The
    // point goes with the last of them, and a negative zero is written as "0".
    const Case cases[] = {
        {"1.500", "1.5"},
        {"100.00", "100"},
        {"0.000", "0"},
        {"-0.250", "-0.25"},
        {"-0.000", "0"},
        {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
        {"79228162514264337593543950335", "79228162514264337593543950335"},
        {"1000000000000000000000.10", "1000000000000000000000.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(decimal_to_text(decimal_from_text(c.value, "x")), c.expected);
    }
}

}  // namespace
}  // namespace corvane
