#include "decimal/money.h"

#include <algorithm>
#include <array>

namespace corvane {

namespace {

struct MinorUnits {
    std::string_view code;
    std::uint32_t places;
};

// The codes of ISO 4217 whose minor units are not two, sorted by code. Every other code of
// the standard has two; funds and metals without minor units (XAU, XDR, ...) count as two.
constexpr std::array<MinorUnits, 26> kMinorUnits{{
    {"BHD", 3}, {"BIF", 0}, {"CLF", 4}, {"CLP", 0}, {"DJF", 0}, {"GNF", 0}, {"IQD", 3},
    {"ISK", 0}, {"JOD", 3}, {"JPY", 0}, {"KMF", 0}, {"KRW", 0}, {"KWD", 3}, {"LYD", 3},
    {"OMR", 3}, {"PYG", 0}, {"RWF", 0}, {"TND", 3}, {"UGX", 0}, {"UYI", 0}, {"UYW", 4},
    {"VND", 0}, {"VUV", 0}, {"XAF", 0}, {"XOF", 0}, {"XPF", 0},
}};

static_assert(std::is_sorted(kMinorUnits.begin(), kMinorUnits.end(),
                             [](const MinorUnits& a, const MinorUnits& b) { return a.code < b.code; }));

constexpr std::uint32_t kUsualMinorUnits = 2;

}  // namespace

std::uint32_t currency_minor_units(std::string_view code) {
    const auto found = std::lower_bound(kMinorUnits.begin(), kMinorUnits.end(), code,
                                        [](const MinorUnits& entry, std::string_view key) { return entry.code < key; });
    return found != kMinorUnits.end() && found->code == code ? found->places : kUsualMinorUnits;
}

}  // namespace corvane
