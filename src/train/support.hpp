// Support functions of the training library: shape checks, seeded initialisers, read-back of
// rank-1 tensors, greedy identity matching, phase-coherence similarity and the SGD update.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "dynamics/seed.hpp"
#include "train/error.hpp"

namespace velk::train {

// ---------------------------------------------------------------- shape checks

// Success when `actual` equals `expected`, else ShapeMismatch{name, expected, actual}.
template <std::size_t D>
std::expected<void, TrainError> check_dims(std::string_view name, const std::array<std::size_t, D>& actual,
                                           const std::array<std::size_t, D>& expected) {
  if (actual == expected) return {};
  return std::unexpected(TrainError::shape_mismatch(name, Shape(expected.begin(), expected.end()),
                                                    Shape(actual.begin(), actual.end())));
}

// ---------------------------------------------------------------- seeded draws

// n values drawn uniformly from [lo, hi) in order, one 64-bit draw each:
// lo + ((d >> 11) * 2^-53) * scale, where scale is hi - lo lowered one unit in the last place
// at a time while lo + scale * (1 - 2^-53) >= hi. When |hi - lo| < 2^-52, or lo, hi or
// hi - lo is not finite, or hi <= lo, every value is lo and the seed is not advanced.
std::vector<double> seeded_uniform_values(std::size_t n, double lo, double hi, Seed& seed);

// The bound sqrt(6 / (fan_in + fan_out)) of a seeded linear layer (sum formed in integers).
double linear_bound(std::size_t fan_in, std::size_t fan_out);

// ---------------------------------------------------------------- matching

// Greedy identity assignment over a row-major rows x cols similarity matrix: each row proposes
// its arg-max column (first of equal values; a NaN never replaces the best), rows are served
// by their maxima in descending IEEE-754 total order (ties by increasing row index), and a
// row takes its column when it is free and the maximum is strictly above `threshold`; every
// other row gets -1.
std::vector<std::int64_t> greedy_match(std::span<const double> similarity, std::size_t rows, std::size_t cols,
                                       double threshold);

// The divisor of the phase-coherence similarity for K oscillators: (sqrt(K) + 1e-6)^2.
double phase_coherence_divisor(std::size_t k);

}  // namespace velk::train
