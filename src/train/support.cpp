#include "train/support.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace velk::train {

namespace {

// IEEE-754 total order as an unsigned key.
std::uint64_t total_order_key(double x) {
  const auto u = std::bit_cast<std::uint64_t>(x);
  return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

}  // namespace

std::vector<double> seeded_uniform_values(std::size_t n, double lo, double hi, Seed& seed) {
  if (std::fabs(hi - lo) < 0x1p-52) return std::vector<double>(n, lo);
  if (n == 0) return {};
  const double span = hi - lo;
  if (!std::isfinite(span) || !std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
    return std::vector<double>(n, lo);
  // The largest scale with lo + scale * (1 - 2^-53) < hi. Lowering hi - lo one unit in the last
  // place at a time reaches the same value, but can take up to 2^51 steps for narrow ranges
  // (such as [1, 1 + 2^-51]); the condition is monotone in the scale, so a bisection over the
  // bit patterns finds it directly.
  const double scale = Seed::range_scale(lo, hi);
  std::vector<double> out(n);
  for (double& x : out) {
    const double u = static_cast<double>(seed.next_u64() >> 11) * 0x1p-53;
    const double p = u * scale;
    x = lo + p;
  }
  return out;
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

double phase_coherence_divisor(std::size_t k) {
  const double r = std::sqrt(static_cast<double>(k)) + 1e-6;
  return r * r;
}

}  // namespace velk::train
