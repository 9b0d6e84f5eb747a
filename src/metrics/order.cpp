#include "metrics/order.hpp"

#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"
#include "metrics/phasors.hpp"

namespace velk::metrics {

namespace {

constexpr std::string_view kComplex = "kuramoto_order_parameter_complex";
constexpr std::string_view kInterFrame = "inter_frame_phase_correlation";
constexpr std::string_view kSeries = "order_parameter_series";

inline double clamped_modulus(double c, double s) { return std::min(std::hypot(c, s), 1.0); }

}  // namespace

std::expected<std::pair<double, double>, MetricError> kuramoto_order_parameter_complex(
    std::span<const double> phase) {
  if (phase.empty()) return std::unexpected(MetricError::empty(kComplex));
  if (auto e = check_finite(kComplex, phase)) return std::unexpected(*e);
  const detail::PhasorSum z = detail::phasor_sum(phase.data(), nullptr, nullptr, phase.size());
  const double m = static_cast<double>(phase.size());
  return std::pair{z.c / m, z.s / m};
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
  const detail::PhasorSum z = detail::phasor_sum(phase_t.data(), phase_t_prev.data(), nullptr, n);
  const double m = static_cast<double>(n);
  return clamped_modulus(z.c / m, z.s / m);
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
  // Snapshots are independent; each is summed with its own fixed blocking wherever it runs.
  parallel_rows(t_count, n * 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) {
      const detail::PhasorSum z = detail::phasor_sum(trajectory.data() + t * n, nullptr, nullptr, n);
      out[t] = clamped_modulus(z.c / m, z.s / m);
    }
  });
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
