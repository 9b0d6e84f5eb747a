#include "train/support.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "autodiff/graph.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"

namespace velk::train {

namespace {

// IEEE-754 total order as an unsigned key.
std::uint64_t total_order_key(double x) {
  const auto u = std::bit_cast<std::uint64_t>(x);
  return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

}  // namespace

std::vector<double> seeded_uniform_values(std::size_t n, double lo, double hi, Seed& seed) {
  std::vector<double> out(n);
  seeded_uniform_fill(out, lo, hi, seed);
  return out;
}

// `out` set to v, in pieces that count on the active StoppableForward scope (a unit a byte), as
// the draws do; once the scope is stopped the rest is left unset.
void constant_fill(std::span<double> out, double v) {
  ad::StoppableForward* const scope = ad::StoppableForward::current();
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t i = 0; i < out.size(); i += kPiece) {
    const std::size_t end = std::min(out.size(), i + kPiece);
    if (scope && (scope->stopped() || scope->counter().tick(8 * (end - i)))) {
      scope->stop();
      return;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(end), v);
  }
}

void seeded_uniform_fill(std::span<double> out, double lo, double hi, Seed& seed) {
  const std::size_t n = out.size();
  if (n == 0) return;
  if (std::fabs(hi - lo) < 0x1p-52) return constant_fill(out, lo);
  const double span = hi - lo;
  if (!std::isfinite(span) || !std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) return constant_fill(out, lo);
  // The largest scale with lo + scale * (1 - 2^-53) < hi. Lowering hi - lo one unit in the last
  // place at a time reaches the same value, but can take up to 2^51 steps for narrow ranges
  // (such as [1, 1 + 2^-51]); the condition is monotone in the scale, so a bisection over the
  // bit patterns finds it directly.
  const double scale = Seed::range_scale(lo, hi);
  // Inside a StoppableForward scope the draws count on its counter, in pieces (a unit a byte
  // drawn); once it is stopped the rest is left unset (the caller drops the values and its seed).
  ad::StoppableForward* const scope = ad::StoppableForward::current();
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  for (std::size_t i = 0; i < n; i += kPiece) {
    const std::size_t end = std::min(n, i + kPiece);
    if (scope && (scope->stopped() || scope->counter().tick(8 * (end - i)))) {
      scope->stop();
      return;
    }
    for (std::size_t k = i; k < end; ++k) {
      const double u = static_cast<double>(seed.next_u64() >> 11) * 0x1p-53;
      const double p = u * scale;
      out[k] = lo + p;
    }
  }
}

double linear_bound(std::size_t fan_in, std::size_t fan_out) {
  const double sum = static_cast<double>(fan_in + fan_out);
  return std::sqrt(6.0 / sum);
}

std::vector<std::int64_t> greedy_match(std::span<const double> sim, std::size_t rows, std::size_t cols,
                                       double threshold) {
  if (rows == 0) return {};
  std::vector<std::int64_t> out(rows, -1);
  if (cols == 0) return out;
  std::vector<std::size_t> best_col(rows, 0);
  std::vector<double> best(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = sim.data() + i * cols;
    double b = row[0];
    std::size_t c = 0;
    for (std::size_t j = 1; j < cols; ++j)
      if (row[j] > b) {
        b = row[j];
        c = j;
      }
    best[i] = b;
    best_col[i] = c;
  }
  std::vector<std::size_t> order(rows);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return total_order_key(best[x]) > total_order_key(best[y]); });
  std::vector<bool> taken(cols, false);
  for (std::size_t i : order) {
    const std::size_t c = best_col[i];
    if (!taken[c] && best[i] > threshold) {
      taken[c] = true;
      out[i] = static_cast<std::int64_t>(c);
    }
  }
  return out;
}

DrawnParameters& DrawnParameters::tensor(std::size_t values) {
  values_ = size_sum({values_, values});
  return *this;
}

DrawnParameters& DrawnParameters::linear(std::size_t n_in, std::size_t n_out, bool bias) {
  tensor(size_product({n_in, n_out}));
  return bias ? tensor(n_out) : *this;
}

DrawnParameters& DrawnParameters::gru(std::size_t n_in, std::size_t n_hidden) {
  for (int k = 0; k < 3; ++k) linear(n_in, n_hidden, true).linear(n_hidden, n_hidden, true);
  return *this;
}

DrawnParameters& DrawnParameters::layer_norm(std::size_t d) { return tensor(d).tensor(d); }

std::size_t DrawnParameters::peak_values() const { return values_; }

void DrawnParameters::require() const { require_memory(peak_values(), sizeof(double)); }

ad::Linear seeded_linear(std::size_t n_in, std::size_t n_out, bool bias, Seed& seed) {
  const double b = linear_bound(n_in, n_out);
  ad::Param weight(seeded_uniform<2>({n_in, n_out}, -b, b, seed));
  std::optional<ad::Param> bias_param;
  if (bias) bias_param = ad::Param(seeded_uniform<1>({n_out}, -b, b, seed));
  return ad::Linear(std::move(weight), std::move(bias_param));
}

ad::Gru seeded_gru(std::size_t n_in, std::size_t n_hidden, Seed& seed) {
  ad::Linear update_input = seeded_linear(n_in, n_hidden, true, seed);
  ad::Linear update_hidden = seeded_linear(n_hidden, n_hidden, true, seed);
  ad::Linear reset_input = seeded_linear(n_in, n_hidden, true, seed);
  ad::Linear reset_hidden = seeded_linear(n_hidden, n_hidden, true, seed);
  ad::Linear new_input = seeded_linear(n_in, n_hidden, true, seed);
  ad::Linear new_hidden = seeded_linear(n_hidden, n_hidden, true, seed);
  return ad::Gru(std::move(update_input), std::move(update_hidden), std::move(reset_input), std::move(reset_hidden),
                 std::move(new_input), std::move(new_hidden), n_hidden);
}

std::vector<double> to_f64_vec(const ad::Tensor& t) {
  velk::invariant(t.rank() == 1, "to_f64_vec takes a rank-1 tensor");
  return t.to_vec();
}

std::vector<std::int64_t> to_i64_vec(const ad::IntTensor& t) {
  velk::invariant(t.rank() == 1, "to_i64_vec takes a rank-1 tensor");
  return t.to_vec();
}

std::vector<std::int64_t> greedy_match_by_similarity(const ad::Tensor& similarity, double threshold) {
  const auto [rows, cols] = dims<2>(similarity);
  return greedy_match(similarity.values(), rows, cols, threshold);
}

ad::Tensor phase_coherence_similarity(const ad::Tensor& a, const ad::Tensor& b, std::size_t k) {
  velk::invariant(a.rank() == 2 && b.rank() == 2 && a.shape()[1] == b.shape()[1],
                  "phase sets have equal widths");
  const ad::Tensor diff = ad::unsqueeze(a, 1) - ad::unsqueeze(b, 0);  // [N, M, K]
  const ad::Tensor coherence = ad::sum_dim(ad::cos(diff), 2, false);
  return coherence / phase_coherence_divisor(k);
}

ad::Tensor sgd_update(const ad::Tensor& param, const ad::Tensor& grad, std::optional<ad::Tensor>& velocity,
                      double weight_decay, double momentum, double dampening, double lr) {
  velk::invariant(param.shape() == grad.shape(), "parameter and gradient have equal shapes");
  ad::Tensor g = grad;
  if (weight_decay != 0.0) g = g + param * weight_decay;
  if (momentum != 0.0) {
    ad::Tensor v = velocity ? (*velocity * momentum) + (g * (1.0 - dampening)) : g;
    velocity = v;
    g = v;
  }
  // param − g·lr in one pass: the product rounded, then the difference, as the two operations.
  return ad::binary(
      param, g, "sub", [lr](double p, double x) { return sgd_value(p, x, lr); }, [](double, double, double go) { return go; },
      [lr](double, double, double go) { return -go * lr; });
}

double phase_coherence_divisor(std::size_t k) {
  const double r = std::sqrt(static_cast<double>(k)) + 1e-6;
  return r * r;
}

}  // namespace velk::train
