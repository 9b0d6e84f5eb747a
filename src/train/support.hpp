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

#include <optional>

#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "base/panic.hpp"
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

// ---------------------------------------------------------------- tensors

// The D dimensions of a tensor of rank D (a different rank panics).
template <std::size_t D>
std::array<std::size_t, D> dims(const ad::Tensor& t) {
  velk::invariant(t.rank() == D, "tensor has the expected rank");
  std::array<std::size_t, D> out{};
  for (std::size_t k = 0; k < D; ++k) out[k] = t.shape()[k];
  return out;
}

// A constant tensor of the given shape (D = 1 or 2) filled by seeded_uniform_values in
// row-major order.
template <std::size_t D>
ad::Tensor seeded_uniform(const std::array<std::size_t, D>& shape, double lo, double hi, Seed& seed) {
  static_assert(D == 1 || D == 2);
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return ad::Tensor::from_vec(ad::Shape(shape.begin(), shape.end()), seeded_uniform_values(n, lo, hi, seed));
}

// A linear layer with weight [n_in, n_out] then (if `bias`) bias [n_out], both drawn from
// [-b, b) with b = sqrt(6 / (n_in + n_out)); trainable parameters with fresh identities.
ad::Linear seeded_linear(std::size_t n_in, std::size_t n_out, bool bias, Seed& seed);

// A GRU whose six linear layers (all with bias) are drawn in the order update input, update
// hidden, reset input, reset hidden, candidate input, candidate hidden.
ad::Gru seeded_gru(std::size_t n_in, std::size_t n_hidden, Seed& seed);

// The values of a rank-1 tensor, in order (any other rank panics).
std::vector<double> to_f64_vec(const ad::Tensor& t);
std::vector<std::int64_t> to_i64_vec(const ad::IntTensor& t);

// greedy_match over a rank-2 similarity tensor [N, M] (tracking or plain).
std::vector<std::int64_t> greedy_match_by_similarity(const ad::Tensor& similarity, double threshold);

// [N, M]: sum over k of cos(a[n, k] - b[m, k]), divided by (sqrt(K) + 1e-6)^2 with K as passed;
// differentiable in both phase sets a [N, K] and b [M, K].
ad::Tensor phase_coherence_similarity(const ad::Tensor& a, const ad::Tensor& b, std::size_t k);

// One SGD step: g = grad (+ weight_decay * param); with momentum, the velocity becomes g on the
// first step and momentum * v + (1 - dampening) * g afterwards, and g = velocity; returns
// param - lr * g. The velocity slot is left alone when momentum is 0.
ad::Tensor sgd_update(const ad::Tensor& param, const ad::Tensor& grad, std::optional<ad::Tensor>& velocity,
                      double weight_decay, double momentum, double dampening, double lr);

// ---------------------------------------------------------------- records of the library's modules

// Parameters and composite modules as record items (identity, shape, float64 values).
ad::record::ParamRecord param_record(const ad::Param& p);
ad::record::LinearRecord linear_record(const ad::Linear& l);
ad::record::LayerNormRecord layer_norm_record(const ad::LayerNorm& l);
ad::record::GruRecord gru_record(const ad::Gru& g);

// Record loading: each parameter takes the record's values and identity and keeps its own
// trainable setting; constants (epsilon, hidden width) keep the module's values. No shape
// check beyond bias presence: a linear layer whose bias presence differs from the record's
// is refused with ShapeMismatch named `name` (the bias shape against [] on the missing side)
// instead of silently dropping or keeping a bias. Callers check shapes afterwards.
ad::Param load_param_record(const ad::Param& p, const ad::record::ParamRecord& r);
std::expected<ad::Linear, TrainError> load_linear_record(const ad::Linear& l, const ad::record::LinearRecord& r,
                                                  std::string_view name = "bias");
ad::LayerNorm load_layer_norm_record(const ad::LayerNorm& l, const ad::record::LayerNormRecord& r);
std::expected<ad::Gru, TrainError> load_gru_record(const ad::Gru& g, const ad::record::GruRecord& r,
                                               std::string_view name = "bias");

}  // namespace velk::train
