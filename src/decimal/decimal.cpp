/*
 * Does exact decimal arithmetic on values held as a sign, a 96-bit integer mantissa and a count of
 * decimal places, so that 12.34 is mantissa 1234 with scale 2. Addition, subtraction and
 * multiplication first try plain 128-bit arithmetic and otherwise compute the exact result in
 * three 64-bit limbs, which one routine then rounds back into range. Ties round away from zero
 * throughout. Parsing reports bad input through an empty optional, while arithmetic that cannot
 * fit throws DecimalOverflow. Division stands apart: it stays within checked 128-bit integers and
 * returns exactly the number of places asked for.
 */
#include "decimal/decimal.h"

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>

namespace corvane {

namespace {

using u128 = unsigned __int128;

// Entry i is 10^i, up to 10^28. The last pass still multiplies once more, to 10^29, which 128 bits
// hold, so the constant evaluation never wraps.
constexpr std::array<u128, 29> make_powers_of_ten() {
    std::array<u128, 29> powers{};
    u128 value = 1;
    for (auto& p : powers) {
        p = value;
        value *= 10;
    }
    return powers;
}
constexpr auto kPow10 = make_powers_of_ten();

// Intermediate magnitudes of add, subtract, multiply and compare: a 96-bit mantissa
// scaled by up to 10^28, or the product of two 96-bit mantissas, both below 2^192.
struct U192 {
    std::uint64_t w[3] = {0, 0, 0};  // least significant limb first
};

U192 widen(u128 v) {
    return U192{{static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64), 0}};
}

// A 96-bit value occupies the lowest limb and the lower half of the middle one, so everything
// above that must be zero.
bool fits_96(const U192& v) { return v.w[2] == 0 && (v.w[1] >> 32) == 0; }

// Ignores the top limb, so the result is the whole value only once fits_96 has accepted it.
u128 low_128(const U192& v) { return (static_cast<u128>(v.w[1]) << 64) | v.w[0]; }

// Schoolbook addition: each limb sum is formed in 128 bits and its upper half carries into the
// next limb. A carry out of the top limb is discarded, so callers must keep the sum below 2^192.
U192 add(const U192& a, const U192& b) {
    U192 r;
    u128 carry = 0;
    for (int i = 0; i < 3; ++i) {
        u128 s = static_cast<u128>(a.w[i]) + b.w[i] + carry;
        r.w[i] = static_cast<std::uint64_t>(s);
        carry = s >> 64;
    }
    return r;
}

// a - b for a >= b.
U192 subtract(const U192& a, const U192& b) {
    U192 r;
    std::uint64_t borrow = 0;
    for (int i = 0; i < 3; ++i) {
        // Held in 128 bits because a limb of all ones plus a borrow is 2^64, which would wrap to
        // zero in 64 bits and lose the borrow.
        u128 sub = static_cast<u128>(b.w[i]) + borrow;
        r.w[i] = static_cast<std::uint64_t>(static_cast<u128>(a.w[i]) - sub);
        borrow = static_cast<u128>(a.w[i]) < sub ? 1 : 0;
    }
    return r;
}

std::weak_ordering compare(const U192& a, const U192& b) {
    // The most significant limb that differs decides, so the walk goes from the top down.
    for (int i = 2; i >= 0; --i) {
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    return std::weak_ordering::equivalent;
}

U192 multiply_small(const U192& v, std::uint64_t m) {
    U192 r;
    u128 carry = 0;
    for (int i = 0; i < 3; ++i) {
        // Cannot overflow: (2^64 - 1)^2 plus a carry below 2^64 is still under 2^128.
        u128 p = static_cast<u128>(v.w[i]) * m + carry;
        r.w[i] = static_cast<std::uint64_t>(p);
        carry = p >> 64;
    }
    return r;
}

// Full product of two values below 2^96.
U192 multiply_wide(u128 a, u128 b) {
    const std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
    const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
    const u128 p00 = static_cast<u128>(a0) * b0;
    const u128 p01 = static_cast<u128>(a0) * b1;
    const u128 p10 = static_cast<u128>(a1) * b0;
    const u128 p11 = static_cast<u128>(a1) * b1;
    U192 r;
    r.w[0] = static_cast<std::uint64_t>(p00);
    // Sums three values below 2^64 each, so the carries into the top limb survive in the upper
    // half of mid.
    const u128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    r.w[1] = static_cast<std::uint64_t>(mid);
    // With both inputs below 2^96 the high halves are below 2^32 and the full product is below
    // 2^192, so this narrowing loses nothing.
    r.w[2] = static_cast<std::uint64_t>((mid >> 64) + (p01 >> 64) + (p10 >> 64) + p11);
    return r;
}

// Divides in place, returns the remainder.
std::uint64_t divide_small(U192& v, std::uint64_t d) {
    u128 rem = 0;
    for (int i = 2; i >= 0; --i) {
        // The remainder is always less than d, so this quotient fits in one limb.
        const u128 cur = (rem << 64) | v.w[i];
        v.w[i] = static_cast<std::uint64_t>(cur / d);
        rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
}

// Stops at 10^19, the largest power of ten that 64 bits hold; larger powers are applied in steps
// of at most 19 digits.
constexpr std::uint64_t kPow10Small[20] = {1ULL,
                                           10ULL,
                                           100ULL,
                                           1000ULL,
                                           10000ULL,
                                           100000ULL,
                                           1000000ULL,
                                           10000000ULL,
                                           100000000ULL,
                                           1000000000ULL,
                                           10000000000ULL,
                                           100000000000ULL,
                                           1000000000000ULL,
                                           10000000000000ULL,
                                           100000000000000ULL,
                                           1000000000000000ULL,
                                           10000000000000000ULL,
                                           100000000000000000ULL,
                                           1000000000000000000ULL,
                                           10000000000000000000ULL};

// Scaling by 10^28 takes two steps, 10^19 and then 10^9. The product must stay below 2^192, since
// multiply_small drops any carry beyond that.
U192 multiply_pow10(U192 v, std::uint32_t n) {
    while (n > 0) {
        const std::uint32_t step = std::min<std::uint32_t>(n, 19);
        v = multiply_small(v, kPow10Small[step]);
        n -= step;
    }
    return v;
}

// Drops `count` (at least 1) low decimal digits and returns the first digit dropped,
// the only one that half-away-from-zero rounding needs.
unsigned drop_digits(U192& v, std::uint32_t count) {
    // All but the last of the dropped digits go first, their remainders ignored. For 12345 and a
    // count of 3, dividing by 100 leaves 123, then dividing by 10 leaves 12 and returns 3.
    std::uint32_t rest = count - 1;
    while (rest > 0) {
        const std::uint32_t step = std::min<std::uint32_t>(rest, 19);
        divide_small(v, kPow10Small[step]);
        rest -= step;
    }
    return static_cast<unsigned>(divide_small(v, 10));
}

struct Fitted {
    bool negative;
    u128 mantissa;
    std::uint32_t scale;
};

// Rounds an exact result down to at most 28 places and 96 bits. Every step reads the
// first dropped digit of the exact value, so rounding happens once, never twice.
Fitted fit(bool negative, U192 magnitude, std::uint32_t scale) {
    std::uint32_t dropped = 0;
    unsigned first_dropped = 0;
    if (scale > Decimal::kMaxScale) {
        dropped = scale - Decimal::kMaxScale;
        first_dropped = drop_digits(magnitude, dropped);
    }
    for (;;) {
        // Rounding is tried on a copy while magnitude stays truncated. Rounding up may itself
        // carry past 96 bits, and the next pass must then start from the unrounded digits.
        U192 rounded = first_dropped >= 5 ? add(magnitude, widen(1)) : magnitude;
        if (fits_96(rounded)) return Fitted{negative, low_128(rounded), scale - dropped};
        // No fractional digit is left to give up, and dropping an integer digit would change the
        // value's size, so the result is out of range.
        if (dropped == scale) throw DecimalOverflow("decimal overflow");
        first_dropped = static_cast<unsigned>(divide_small(magnitude, 10));
        ++dropped;
    }
}

// Equal scales compare mantissas directly. Otherwise both are brought to the larger scale, which
// is exact: 1.5 against 1.50 becomes 150 against 150, hence equivalent.
std::weak_ordering compare_magnitude(u128 am, std::uint32_t as, u128 bm, std::uint32_t bs) {
    if (as == bs) return am <=> bm;
    const std::uint32_t scale = std::max(as, bs);
    return compare(multiply_pow10(widen(am), scale - as), multiply_pow10(widen(bm), scale - bs));
}

// The last digit of `value`, taken off it. A division of 128 bits is a library call costing
// many times one of 64, and a mantissa nearly always fits in 64 bits.
char pop_digit(u128& value) {
    if (value <= std::numeric_limits<std::uint64_t>::max()) {
        const auto small = static_cast<std::uint64_t>(value);
        value = small / 10;
        return static_cast<char>('0' + small % 10);
    }
    const auto digit = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
    return digit;
}

// "-12.3400": the sign, the integer digits (at least one), and when `places` is not zero a
// point and `places` digits, the mantissa's last `scale` of them followed by zeros.
// Written from the end of a buffer; `places` is at least `scale`.
std::string fixed_text(bool negative, u128 mantissa, std::uint32_t scale, std::uint32_t places) {
    constexpr std::size_t kSignDigitsPoint = 1 + 29 + 1;  // 96 bits have at most 29 digits
    char stack[kSignDigitsPoint + 64];
    std::string heap;
    char* end = stack + sizeof stack;
    // The stack buffer covers up to 64 places; beyond that the text is built in a heap string
    // sized for the request.
    if (places > 64) {
        heap.assign(kSignDigitsPoint + places, '0');
        end = heap.data() + heap.size();
    }
    char* p = end - (places - scale);
    std::fill(p, end, '0');
    if (places > 0) {
        // An exhausted mantissa keeps yielding '0', which supplies the zeros after the point:
        // mantissa 5 with scale 3 gives "005" here, and the integer loop below still writes one
        // digit, making "0.005".
        for (std::uint32_t i = 0; i < scale; ++i) *--p = pop_digit(mantissa);
        *--p = '.';
    }
    do {
        *--p = pop_digit(mantissa);
    } while (mantissa != 0);
    if (negative) *--p = '-';
    return std::string(p, end);
}

}  // namespace

Decimal Decimal::from_parts(bool negative, unsigned __int128 mantissa, std::uint32_t scale) {
    if (mantissa > kMaxMantissa || scale > kMaxScale) throw DecimalOverflow("decimal out of range");
    return Decimal(negative, mantissa, scale);
}

// Accepts an optional sign, digits and at most one point, with digits on either side of it
// optional but at least one required: "5." and ".5" parse, "." and "" do not. Exponents and spaces
// are refused. Surplus fractional digits are rounded off, whereas an integer part too large for
// the mantissa fails.
std::optional<Decimal> Decimal::parse(std::string_view text) noexcept {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    u128 mantissa = 0;
    std::uint32_t scale = 0;
    bool seen_point = false;
    bool seen_digit = false;
    bool cut = false;
    unsigned first_cut_digit = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            // An underscore may not come first, even after a sign; once a digit or the point has
            // been seen, underscores are skipped wherever they stand.
            if (!seen_digit && !seen_point) return std::nullopt;
            continue;
        }
        if (c == '.') {
            if (seen_point) return std::nullopt;
            seen_point = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        seen_digit = true;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (!seen_point) {
            mantissa = mantissa * 10 + digit;
            if (mantissa > kMaxMantissa) return std::nullopt;
            continue;
        }
        // Later digits no longer affect the value, but they still pass the checks above, so a
        // stray character after the cut is refused.
        if (cut) continue;
        // The product cannot wrap, as a 96-bit mantissa times ten needs at most 100 bits.
        if (scale < kMaxScale && mantissa * 10 + digit <= kMaxMantissa) {
            mantissa = mantissa * 10 + digit;
            ++scale;
        } else {
            cut = true;
            first_cut_digit = digit;
        }
    }
    if (!seen_digit) return std::nullopt;
    if (first_cut_digit >= 5) {
        if (mantissa == kMaxMantissa) {
            // Rounding up would pass 96 bits: keep one fractional digit fewer instead.
            if (scale == 0) return std::nullopt;
            // The digit now being removed decides the rounding by itself; the earlier cut digit
            // lies below it and no longer counts.
            const unsigned last = static_cast<unsigned>(mantissa % 10);
            mantissa = mantissa / 10 + (last >= 5 ? 1 : 0);
            --scale;
        } else {
            ++mantissa;
        }
    }
    return Decimal(negative, mantissa, scale);
}

Decimal Decimal::abs() const noexcept { return Decimal(false, mantissa(), scale_); }

Decimal Decimal::operator-() const noexcept { return Decimal(!negative_, mantissa(), scale_); }

// Strips trailing zeros from the fraction only: 1.500 becomes 1.5, while 100 with scale 0 stays as
// it is. Zero ends at scale 0.
Decimal Decimal::normalized() const noexcept {
    u128 m = mantissa();
    std::uint32_t s = scale_;
    while (s > 0 && m % 10 == 0) {
        m /= 10;
        --s;
    }
    return Decimal(negative_, m, s);
}

Decimal Decimal::round_dp(std::uint32_t places) const noexcept {
    // Never pads: a value with fewer places than asked keeps its own scale.
    if (scale_ <= places) return *this;
    const std::uint32_t drop = scale_ - places;
    // Leaves the first dropped digit in the lowest position. Rounding 1.2345 to 2 places drops 2
    // digits: 12345 / 10 is 1234, whose last digit 4 rounds down to 123, giving 1.23.
    u128 q = mantissa() / kPow10[drop - 1];
    const unsigned first_dropped = static_cast<unsigned>(q % 10);
    q = q / 10 + (first_dropped >= 5 ? 1 : 0);
    return Decimal(negative_, q, places);
}

// Serves both + and -, with negate_b flipping the sign of b. The result takes the larger of the
// two scales unless fit has to give up places. For 1.5 - 2.25 the mantissas align to 150 and 225;
// the signs differ, so the smaller is taken from the larger and the result is -0.75.
Decimal Decimal::add_signed(const Decimal& a, const Decimal& b, bool negate_b) {
    const bool an = a.negative_;
    const bool bn = b.negative_ != negate_b;
    const u128 am = a.mantissa();
    const u128 bm = b.mantissa();
    const std::uint32_t scale = std::max(a.scale_, b.scale_);
    if (a.scale_ == b.scale_) {
        if (an != bn) return am >= bm ? Decimal(an, am - bm, scale) : Decimal(bn, bm - am, scale);
        // A sum past 96 bits falls through to the wide path, which can still succeed by rounding
        // away fractional digits.
        if (am + bm <= kMaxMantissa) return Decimal(an, am + bm, scale);
    }
    const U192 aw = multiply_pow10(widen(am), scale - a.scale_);
    const U192 bw = multiply_pow10(widen(bm), scale - b.scale_);
    Fitted f{};
    if (an == bn) {
        f = fit(an, add(aw, bw), scale);
    } else if (compare(aw, bw) >= 0) {
        f = fit(an, subtract(aw, bw), scale);
    } else {
        f = fit(bn, subtract(bw, aw), scale);
    }
    return Decimal(f.negative, f.mantissa, f.scale);
}

Decimal operator+(const Decimal& a, const Decimal& b) { return Decimal::add_signed(a, b, false); }

Decimal operator-(const Decimal& a, const Decimal& b) { return Decimal::add_signed(a, b, true); }

Decimal operator*(const Decimal& a, const Decimal& b) {
    const bool negative = a.negative_ != b.negative_;
    // Scales add up, to as much as 56, as in 1.5 * 2.25: 15 * 225 is 3375 with scale 3, or 3.375.
    const std::uint32_t scale = static_cast<std::uint32_t>(a.scale_) + b.scale_;
    const u128 am = a.mantissa();
    const u128 bm = b.mantissa();
    // Both factors must fit in 64 bits before multiplying, otherwise the 128-bit product could
    // wrap and pass the range check below.
    if ((am >> 64) == 0 && (bm >> 64) == 0) {
        const u128 product = am * bm;
        if (product <= Decimal::kMaxMantissa && scale <= Decimal::kMaxScale) {
            return Decimal(negative, product, scale);
        }
    }
    const Fitted f = fit(negative, multiply_wide(am, bm), scale);
    return Decimal(f.negative, f.mantissa, f.scale);
}

std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
    const int sa = a.signum();
    const int sb = b.signum();
    if (sa != sb) return sa <=> sb;
    if (sa == 0) return std::weak_ordering::equivalent;
    const auto magnitude = compare_magnitude(a.mantissa(), a.scale_, b.mantissa(), b.scale_);
    // Among negatives the larger magnitude is the lesser value, so the ordering is reversed: -2
    // against -1 yields less.
    return sa > 0 ? magnitude : 0 <=> magnitude;
}

// Equality is by value, not representation: 1.0 and 1.00 are equal although their mantissas and
// scales differ.
bool operator==(const Decimal& a, const Decimal& b) noexcept { return (a <=> b) == 0; }

std::string Decimal::to_string() const { return fixed_text(negative_, mantissa(), scale_, scale_); }

std::string Decimal::to_fixed(std::uint32_t places) const {
    // Rounding first brings the scale to at most places, as fixed_text requires, and that function
    // pads the rest: 2.5 with 3 places prints "2.500".
    const Decimal rounded = round_dp(places);
    return fixed_text(rounded.negative_, rounded.mantissa(), rounded.scale_, places);
}

std::ostream& operator<<(std::ostream& out, const Decimal& value) { return out << value.to_string(); }

namespace {

unsigned __int128 checked_quotient_factor(unsigned __int128 value, unsigned __int128 factor) {
    // Tests by division before multiplying, since an unsigned product would wrap silently. The
    // zero test keeps that division valid.
    if (factor != 0 && value > static_cast<unsigned __int128>(-1) / factor)
        throw DecimalOverflow("decimal division overflow");
    return value * factor;
}

// 10^38 is the largest power that 128 bits hold, so an exponent of 39 or more throws.
unsigned __int128 quotient_power_of_ten(std::uint32_t exponent) {
    unsigned __int128 result = 1;
    for (std::uint32_t i = 0; i < exponent; ++i) result = checked_quotient_factor(result, 10);
    return result;
}

}  // namespace

// Both scales are cleared by cross-multiplying, leaving one integer division. For 2.00 / 3 to 2
// places, the dividend is 200 * 10^2 = 20000 and the divisor 3 * 10^2 = 300; the quotient 66
// leaves 200, which rounds up to 0.67. An intermediate beyond 128 bits throws even where the
// quotient itself would have fitted.
Decimal divide_rounded(const Decimal& numerator, const Decimal& denominator, std::uint32_t places) {
    using u128 = unsigned __int128;
    const u128 dividend =
        checked_quotient_factor(numerator.mantissa(), quotient_power_of_ten(denominator.scale() + places));
    const u128 divisor = checked_quotient_factor(denominator.mantissa(), quotient_power_of_ten(numerator.scale()));
    u128 quotient = dividend / divisor;
    const u128 remainder = dividend % divisor;
    // Tests whether twice the remainder reaches the divisor, written as a subtraction because
    // doubling could overflow.
    if (remainder >= divisor - remainder) ++quotient;
    // from_parts throws if the quotient exceeds the mantissa range or places exceeds the largest
    // scale; no places are given up to make it fit.
    return Decimal::from_parts(numerator.is_negative() != denominator.is_negative(), quotient, places);
}

}  // namespace corvane
