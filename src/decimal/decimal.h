#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvane {

// Raised when an arithmetic result needs more than 96 bits of integer mantissa even
// after its fraction has been rounded away.
class DecimalOverflow : public std::overflow_error {
public:
    using std::overflow_error::overflow_error;
};

// Fixed-point decimal: sign, 96-bit unsigned mantissa, scale 0..28; the value is
// mantissa / 10^scale. The scale is kept as read (1.50 stays two places) but equality
// and ordering are by value. Zero never carries a sign. Rounding is half away from zero.
class Decimal {
public:
    static constexpr std::uint32_t kMaxScale = 28;
    static constexpr unsigned __int128 kMaxMantissa = (static_cast<unsigned __int128>(1) << 96) - 1;

    constexpr Decimal() noexcept = default;
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    explicit Decimal(Integer value) noexcept
        : Decimal(is_below_zero(value), magnitude_of(value), 0) {}
    // Money never goes through binary floating point.
    template <std::floating_point Float>
    Decimal(Float) = delete;

    // Throws DecimalOverflow when the mantissa exceeds 96 bits or the scale exceeds 28.
    static Decimal from_parts(bool negative, unsigned __int128 mantissa, std::uint32_t scale);

    // Decimal text: optional leading sign, digits with at most one point (".5" and "5."
    // allowed), at least one digit, underscores ignored after the first digit or point,
    // nothing else. Surplus fractional digits are rounded away; an integer part that
    // does not fit 96 bits is refused.
    static std::optional<Decimal> parse(std::string_view text) noexcept;

    bool is_zero() const noexcept { return lo_ == 0 && hi_ == 0; }
    bool is_negative() const noexcept { return negative_; }
    bool is_positive() const noexcept { return !negative_ && !is_zero(); }
    int signum() const noexcept { return negative_ ? -1 : (is_zero() ? 0 : 1); }
    std::uint32_t scale() const noexcept { return scale_; }
    unsigned __int128 mantissa() const noexcept {
        return (static_cast<unsigned __int128>(hi_) << 64) | lo_;
    }

    Decimal abs() const noexcept;
    Decimal operator-() const noexcept;
    // Trailing fractional zeros removed: 1.500 becomes 1.5, 100.00 becomes 100.
    Decimal normalized() const noexcept;
    // At most `places` fractional digits; a value that already has no more is returned
    // unchanged (its scale is not raised).
    Decimal round_dp(std::uint32_t places) const noexcept;

    // Results keep the larger scale (add, subtract) or the sum of the scales (multiply),
    // rounded down to 28 places or to fewer when the mantissa would pass 96 bits.
    // Throw DecimalOverflow when the integer part alone does not fit.
    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend Decimal operator*(const Decimal& a, const Decimal& b);
    Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
    Decimal& operator-=(const Decimal& other) { return *this = *this - other; }
    Decimal& operator*=(const Decimal& other) { return *this = *this * other; }

    friend bool operator==(const Decimal& a, const Decimal& b) noexcept;
    friend std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept;

    // Every digit of the scale: 1.50 gives "1.50", -0.005 gives "-0.005".
    std::string to_string() const;
    // Rounded to `places` and padded with zeros to exactly that many fractional digits;
    // no point when places is 0.
    std::string to_fixed(std::uint32_t places) const;

private:
    Decimal(bool negative, unsigned __int128 mantissa, std::uint32_t scale) noexcept
        : lo_(static_cast<std::uint64_t>(mantissa)),
          hi_(static_cast<std::uint32_t>(mantissa >> 64)),
          scale_(static_cast<std::uint8_t>(scale)),
          negative_(negative && mantissa != 0) {}

    template <typename Integer>
    static constexpr bool is_below_zero(Integer value) noexcept {
        if constexpr (std::is_signed_v<Integer>) return value < 0;
        return false;
    }
    template <typename Integer>
    static constexpr unsigned __int128 magnitude_of(Integer value) noexcept {
        using Unsigned = std::make_unsigned_t<Integer>;
        const auto bits = static_cast<Unsigned>(value);
        return is_below_zero(value) ? static_cast<Unsigned>(Unsigned{0} - bits) : bits;
    }

    static Decimal add_signed(const Decimal& a, const Decimal& b, bool negate_b);

    std::uint64_t lo_ = 0;
    std::uint32_t hi_ = 0;
    std::uint8_t scale_ = 0;
    bool negative_ = false;
};

std::ostream& operator<<(std::ostream& out, const Decimal& value);

// numerator / denominator rounded half away from zero to `places`. The denominator must
// not be zero. Throws DecimalOverflow when the scaled quotient leaves 128 bits.
Decimal divide_rounded(const Decimal& numerator, const Decimal& denominator, std::uint32_t places);

}  // namespace corvane
