#pragma once

// Random choices for the generated books and queries of differential tests.

#include <cstddef>
#include <optional>
#include <random>
#include <string>

namespace corvane::testing {

template <typename T, std::size_t N>
const T& pick(std::mt19937& rng, const T (&pool)[N]) {
    return pool[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

inline bool chance(std::mt19937& rng, int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }

inline std::optional<std::string> maybe(std::mt19937& rng, int percent, const std::string& value) {
    return chance(rng, percent) ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace corvane::testing
