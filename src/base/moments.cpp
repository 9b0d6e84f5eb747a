#include "base/moments.hpp"

#include <cmath>
#include <initializer_list>

namespace velk::moments {

namespace {

// Samples per piece of a pass between two asks of the interrupt probe.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Runs body(lo, hi) over [0, n) in pieces, ticking `stop` (when given) after each; false when it
// said stop. (It and the passes below are inlined into their callers: the samples of most calls
// are a handful, and a call per pass would cost them more than the pass.)
template <class Body>
[[gnu::always_inline]] inline bool pieces(InterruptCounter* stop, std::size_t n, Body&& body) {
  if (n <= kPiece) {
    body(std::size_t{0}, n);
    return !(stop && stop->tick(n));
  }
  for (std::size_t p = 0; p < n; p += kPiece) {
    const std::size_t end = p + kPiece < n ? p + kPiece : n;
    body(p, end);
    if (stop && stop->tick(end - p)) return false;
  }
  return true;
}

[[gnu::always_inline]] inline std::optional<double> mean(std::span<const double> xs, double scale, InterruptCounter* stop) {
  double s = 0.0;
  if (!pieces(stop, xs.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) s += xs[i] * scale;
      }))
    return std::nullopt;
  return s / static_cast<double>(xs.size());
}

[[gnu::always_inline]] inline std::optional<double> sum_sq_dev(std::span<const double> xs, double m, double scale,
                                                                InterruptCounter* stop) {
  double s = 0.0;
  if (!pieces(stop, xs.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          const double d = xs[i] * scale - m;
          s += d * d;
        }
      }))
    return std::nullopt;
  return s;
}

double pooled_sd(const TwoSample& m, std::size_t na, std::size_t nb) {
  const double da = static_cast<double>(na - 1), db = static_cast<double>(nb - 1);
  return std::sqrt(((m.ss_a / da) * da + (m.ss_b / db) * db) / static_cast<double>(na + nb - 2));
}

// The four passes of two_sample, asking `stop` (when given) between their pieces.
[[gnu::always_inline]] inline std::optional<TwoSample> two_sample_passes(std::span<const double> a,
                                                                         std::span<const double> b, double scale,
                                                                         InterruptCounter* stop) {
  TwoSample m;
  const auto ma = mean(a, scale, stop);
  if (!ma) return std::nullopt;
  const auto mb = mean(b, scale, stop);
  if (!mb) return std::nullopt;
  m.mean_a = *ma;
  m.mean_b = *mb;
  const auto sa = sum_sq_dev(a, m.mean_a, scale, stop);
  if (!sa) return std::nullopt;
  const auto sb = sum_sq_dev(b, m.mean_b, scale, stop);
  if (!sb) return std::nullopt;
  m.ss_a = *sa;
  m.ss_b = *sb;
  return m;
}

// The passes below are inlined into each public form, so that the plain ones (no `stop`) run as
// plain loops with nothing to test.
[[gnu::always_inline]] inline std::optional<TwoSample> two_sample_with(std::span<const double> a,
                                                                       std::span<const double> b, double scale,
                                                                       InterruptCounter* stop) {
  // Samples of a piece each (most calls): the four passes are counted at once, before they run,
  // and run as plain loops.
  if (!stop || (a.size() <= kPiece && b.size() <= kPiece)) {
    if (stop && stop->tick(2 * (a.size() + b.size()))) return std::nullopt;
    return two_sample_passes(a, b, scale, nullptr);
  }
  return two_sample_passes(a, b, scale, stop);
}

[[gnu::always_inline]] inline std::optional<int> overflow_shift_with(std::span<const double> a,
                                                                     std::span<const double> b,
                                                                     InterruptCounter* stop) {
  double largest = 0.0;
  for (const std::span<const double> xs : {a, b})
    if (!pieces(stop, xs.size(), [&](std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i)
            if (std::isfinite(xs[i])) largest = std::fmax(largest, std::fabs(xs[i]));
        }))
      return std::nullopt;
  constexpr int kTopExponent = 240;
  return largest < 0x1p240 ? 0 : std::ilogb(largest) - (kTopExponent - 1);
}

[[gnu::always_inline]] inline std::optional<double> cohens_d_with(std::span<const double> a,
                                                                  std::span<const double> b,
                                                                  InterruptCounter* stop) {
  const std::size_t na = a.size(), nb = b.size();
  if (na < 2 || nb < 2) return 0.0;
  auto m = two_sample_with(a, b, 1.0, stop);
  if (!m) return std::nullopt;
  double pooled = pooled_sd(*m, na, nb);
  int shift = 0;
  if (!std::isfinite(pooled)) {
    const auto s = overflow_shift_with(a, b, stop);
    if (!s) return std::nullopt;
    if ((shift = *s) > 0) {
      // The squared deviations overflowed: the same on the samples scaled down by 2^shift.
      m = two_sample_with(a, b, std::ldexp(1.0, -shift), stop);
      if (!m) return std::nullopt;
      pooled = pooled_sd(*m, na, nb);
    }
  }
  if (std::ldexp(pooled, shift) < 1e-12) return 0.0;
  return (m->mean_a - m->mean_b) / pooled;
}

}  // namespace

TwoSample two_sample(std::span<const double> a, std::span<const double> b, double scale) {
  return *two_sample_with(a, b, scale, nullptr);
}

int overflow_shift(std::span<const double> a, std::span<const double> b) { return *overflow_shift_with(a, b, nullptr); }

double cohens_d(std::span<const double> a, std::span<const double> b) { return *cohens_d_with(a, b, nullptr); }

std::optional<TwoSample> two_sample(std::span<const double> a, std::span<const double> b, double scale,
                                    InterruptCounter& stop) {
  return two_sample_with(a, b, scale, &stop);
}

std::optional<int> overflow_shift(std::span<const double> a, std::span<const double> b, InterruptCounter& stop) {
  return overflow_shift_with(a, b, &stop);
}

std::optional<double> cohens_d(std::span<const double> a, std::span<const double> b, InterruptCounter& stop) {
  return cohens_d_with(a, b, &stop);
}

}  // namespace velk::moments
