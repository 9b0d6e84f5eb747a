#include "base/moments.hpp"

#include <cmath>
#include <initializer_list>

namespace velk::moments {

namespace {

double mean(std::span<const double> xs, double scale) {
  double s = 0.0;
  for (double x : xs) s += x * scale;
  return s / static_cast<double>(xs.size());
}

double sum_sq_dev(std::span<const double> xs, double m, double scale) {
  double s = 0.0;
  for (double x : xs) {
    const double d = x * scale - m;
    s += d * d;
  }
  return s;
}

double pooled_sd(const TwoSample& m, std::size_t na, std::size_t nb) {
  const double da = static_cast<double>(na - 1), db = static_cast<double>(nb - 1);
  return std::sqrt(((m.ss_a / da) * da + (m.ss_b / db) * db) / static_cast<double>(na + nb - 2));
}

}  // namespace

TwoSample two_sample(std::span<const double> a, std::span<const double> b, double scale) {
  TwoSample m;
  m.mean_a = mean(a, scale);
  m.mean_b = mean(b, scale);
  m.ss_a = sum_sq_dev(a, m.mean_a, scale);
  m.ss_b = sum_sq_dev(b, m.mean_b, scale);
  return m;
}

int overflow_shift(std::span<const double> a, std::span<const double> b) {
  double largest = 0.0;
  for (const std::span<const double> xs : {a, b})
    for (const double x : xs)
      if (std::isfinite(x)) largest = std::fmax(largest, std::fabs(x));
  constexpr int kTopExponent = 240;
  return largest < 0x1p240 ? 0 : std::ilogb(largest) - (kTopExponent - 1);
}

double cohens_d(std::span<const double> a, std::span<const double> b) {
  const std::size_t na = a.size(), nb = b.size();
  if (na < 2 || nb < 2) return 0.0;
  TwoSample m = two_sample(a, b);
  double pooled = pooled_sd(m, na, nb);
  int shift = 0;
  if (!std::isfinite(pooled) && (shift = overflow_shift(a, b)) > 0) {
    // The squared deviations overflowed: the same on the samples scaled down by 2^shift.
    m = two_sample(a, b, std::ldexp(1.0, -shift));
    pooled = pooled_sd(m, na, nb);
  }
  if (std::ldexp(pooled, shift) < 1e-12) return 0.0;
  return (m.mean_a - m.mean_b) / pooled;
}

}  // namespace velk::moments
