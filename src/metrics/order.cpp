#include "metrics/order.hpp"

#include <math.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace velk::metrics {

namespace {

// From this many phases the sines and cosines are evaluated on the worker pool.
constexpr std::size_t kParallelPhasors = 4096;

constexpr std::string_view kComplex = "kuramoto_order_parameter_complex";
constexpr std::string_view kInterFrame = "inter_frame_phase_correlation";
constexpr std::string_view kSeries = "order_parameter_series";

// Sums of cos and sin of x[0..m) in index order, from 0. The caller has checked finiteness.
inline std::pair<double, double> phasor_sums_seq(const double* x, std::size_t m) {
  double c = 0.0, s = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    double si, ci;
    ::sincos(x[i], &si, &ci);
    c += ci;
    s += si;
  }
  return {c, s};
}

// The same sums for long inputs: the sines and cosines are evaluated on the worker pool block
// by block and added on the calling thread in index order, so the bits are those of the loop.
std::pair<double, double> phasor_sums(const double* x, std::size_t m) {
  if (m < kParallelPhasors) return phasor_sums_seq(x, m);
  constexpr std::size_t kBlock = std::size_t{1} << 14;
  std::vector<double> cs(2 * std::min(m, kBlock));
  double c = 0.0, s = 0.0;
  for (std::size_t p0 = 0; p0 < m; p0 += kBlock) {
    const std::size_t p1 = std::min(m, p0 + kBlock);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(p0, p1, 1024), [&](const auto& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i)
        ::sincos(x[i], &cs[2 * (i - p0) + 1], &cs[2 * (i - p0)]);
    });
    for (std::size_t i = 0; i < p1 - p0; ++i) {
      c += cs[2 * i];
      s += cs[2 * i + 1];
    }
  }
  return {c, s};
}

inline double clamped_modulus(double c, double s) { return std::min(std::hypot(c, s), 1.0); }

}  // namespace

std::expected<std::pair<double, double>, MetricError> kuramoto_order_parameter_complex(
    std::span<const double> phase) {
  if (phase.empty()) return std::unexpected(MetricError::empty(kComplex));
  if (auto e = check_finite(kComplex, phase)) return std::unexpected(*e);
  const auto [c, s] = phasor_sums(phase.data(), phase.size());
  const double m = static_cast<double>(phase.size());
  return std::pair{c / m, s / m};
}

std::expected<double, MetricError> kuramoto_order_parameter(std::span<const double> phase) {
  auto z = kuramoto_order_parameter_complex(phase);
  if (!z) return std::unexpected(z.error());
  return clamped_modulus(z->first, z->second);
}

std::expected<double, MetricError> inter_frame_phase_correlation(
    std::span<const double> phase_t, std::span<const double> phase_t_prev) {
  const std::size_t n = phase_t.size();
  if (n == 0) return std::unexpected(MetricError::empty(kInterFrame));
  if (phase_t_prev.size() != n)
    return std::unexpected(MetricError::length_mismatch(kInterFrame, phase_t_prev.size(), n));
  if (auto e = check_finite(kInterFrame, phase_t)) return std::unexpected(*e);
  if (auto e = check_finite(kInterFrame, phase_t_prev)) return std::unexpected(*e);
  double c = 0.0, s = 0.0;
  if (n < kParallelPhasors) {
    for (std::size_t i = 0; i < n; ++i) {
      double si, ci;
      ::sincos(phase_t[i] - phase_t_prev[i], &si, &ci);
      c += ci;
      s += si;
    }
  } else {
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = phase_t[i] - phase_t_prev[i];
    std::tie(c, s) = phasor_sums(d.data(), n);
  }
  const double m = static_cast<double>(n);
  return clamped_modulus(c / m, s / m);
}

std::expected<std::vector<double>, MetricError> order_parameter_series(
    std::span<const double> trajectory, std::size_t n) {
  if (trajectory.empty() || n == 0) return std::unexpected(MetricError::empty(kSeries));
  if (trajectory.size() % n != 0)
    return std::unexpected(MetricError::trajectory_length(kSeries, trajectory.size(), n));
  if (auto e = check_finite(kSeries, trajectory)) return std::unexpected(*e);
  const std::size_t t_count = trajectory.size() / n;
  const double m = static_cast<double>(n);
  std::vector<double> out(t_count);
  auto snapshot = [&](std::size_t t) {
    const auto [c, s] = phasor_sums(trajectory.data() + t * n, n);
    out[t] = clamped_modulus(c / m, s / m);
  };
  // Snapshots are independent; each is summed in its own index order wherever it runs.
  if (trajectory.size() < kParallelPhasors || t_count == 1) {
    for (std::size_t t = 0; t < t_count; ++t) snapshot(t);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, t_count), [&](const auto& r) {
      for (std::size_t t = r.begin(); t != r.end(); ++t) snapshot(t);
    });
  }
  return out;
}

std::expected<double, MetricError> metastability(std::span<const double> trajectory,
                                                 std::size_t n) {
  auto series = order_parameter_series(trajectory, n);
  if (!series) return std::unexpected(series.error());
  const std::vector<double>& r = *series;
  if (r.size() <= 1) return 0.0;
  const double t = static_cast<double>(r.size());
  double sum = 0.0;
  for (double x : r) sum += x;
  const double mean = sum / t;
  double sq = 0.0;
  for (double x : r) sq += (x - mean) * (x - mean);
  return std::sqrt(sq / t);
}

}  // namespace velk::metrics
