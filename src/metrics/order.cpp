/*
 * Computes Kuramoto order parameters: the mean phasor of one snapshot, the order of the phase
 * differences between two frames, one order value per snapshot of a trajectory, and the standard
 * deviation of that series. Each function checks its input first (empty, lengths, finite values)
 * and then hands the summing to detail::phasor_sum. It then divides by the count and caps the
 * modulus at 1. Each call owns one InterruptCounter that is shared by the finiteness check and the
 * sums, and any stop becomes MetricError::interrupted. metastability is built on
 * order_parameter_series, so it inherits that function's checks and errors.
 */
#include "metrics/order.hpp"

#include <algorithm>
#include <cmath>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "metrics/phasors.hpp"

namespace velk::metrics {

namespace {

// The function names carried by the MetricErrors that each matching function raises.
constexpr std::string_view kComplex = "kuramoto_order_parameter_complex";
constexpr std::string_view kInterFrame = "inter_frame_phase_correlation";
constexpr std::string_view kSeries = "order_parameter_series";

// Snapshots of at least this many phases are summed one at a time, each on the whole pool.
constexpr std::size_t kLargeSnapshot = std::size_t{1} << 18;

// The mean of unit phasors has modulus at most 1 in exact arithmetic, but the rounded blocked sum
// can land slightly above it (for example, when every phase is equal). The cap keeps r in [0, 1].
inline double clamped_modulus(double c, double s) { return std::min(std::hypot(c, s), 1.0); }

}  // namespace

std::expected<std::pair<double, double>, MetricError> kuramoto_order_parameter_complex(
    std::span<const double> phase) {
  // Rejected before any division, which would otherwise be 0/0.
  if (phase.empty()) return std::unexpected(MetricError::empty(kComplex));
  InterruptCounter stop;
  // The same counter ticks through the finiteness pass and the sum, so both count toward one
  // interrupt budget.
  if (auto e = check_finite(kComplex, phase, stop)) return std::unexpected(*e);
  // No second operand and no weights: each term is cos/sin of phase[i] with weight 1.
  const auto z = detail::phasor_sum(phase.data(), nullptr, nullptr, phase.size(), stop);
  if (!z) return std::unexpected(MetricError::interrupted());
  const double m = static_cast<double>(phase.size());
  // Not clamped, so callers see the raw mean; phases {0, π}, for example, give about (0, 0).
  return std::pair{z->c / m, z->s / m};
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
  // The difference sum reads both arrays at the same indices, so it needs equal lengths.
  if (phase_t_prev.size() != n)
    return std::unexpected(MetricError::length_mismatch(kInterFrame, phase_t_prev.size(), n));
  InterruptCounter stop;
  if (auto e = check_finite(kInterFrame, phase_t, stop)) return std::unexpected(*e);
  if (auto e = check_finite(kInterFrame, phase_t_prev, stop)) return std::unexpected(*e);
  // With y given, each term is the phasor of phase_t[i] - phase_t_prev[i].
  const auto z = detail::phasor_sum(phase_t.data(), phase_t_prev.data(), nullptr, n, stop);
  if (!z) return std::unexpected(MetricError::interrupted());
  const double m = static_cast<double>(n);
  return clamped_modulus(z->c / m, z->s / m);
}

std::expected<std::vector<double>, MetricError> order_parameter_series(
    std::span<const double> trajectory, std::size_t n) {
  // n is checked for zero before the modulo below, which would divide by zero.
  if (trajectory.empty() || n == 0) return std::unexpected(MetricError::empty(kSeries));
  // For example, 12 values with n = 4 give 3 snapshots, while 10 values with n = 4 are refused.
  if (trajectory.size() % n != 0)
    return std::unexpected(MetricError::trajectory_length(kSeries, trajectory.size(), n));
  InterruptCounter stop;
  if (auto e = check_finite(kSeries, trajectory, stop)) return std::unexpected(*e);
  const std::size_t t_count = trajectory.size() / n;
  const double m = static_cast<double>(n);
  std::vector<double> out(t_count);
  // Snapshots are independent; each is summed with its own fixed blocking wherever it runs. Small
  // snapshots go to the pool in pieces between asks; a large one is its own parallel sum, asking
  // between pieces of its blocks.
  if (n < kLargeSnapshot) {
    // Each row is one snapshot, weighted at n·kSincosWork. The pool asks `stop` between pieces of
    // rows, so each snapshot's own sum uses the overload that does not ask.
    const bool done = parallel_rows_asking(stop, t_count, n * detail::kSincosWork, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t t = lo; t < hi; ++t) {
        const detail::PhasorSum z = detail::phasor_sum(trajectory.data() + t * n, nullptr, nullptr, n);
        out[t] = clamped_modulus(z.c / m, z.s / m);
      }
    });
    // An interruption discards every value already written to `out`.
    if (!done) return std::unexpected(MetricError::interrupted());
    return out;
  }
  // Large snapshots run one after another; each is a parallel blocked sum that asks `stop` between
  // blocks. The fixed blocking gives the same bits as the small path.
  for (std::size_t t = 0; t < t_count; ++t) {
    const auto z = detail::phasor_sum(trajectory.data() + t * n, nullptr, nullptr, n, stop);
    if (!z) return std::unexpected(MetricError::interrupted());
    out[t] = clamped_modulus(z->c / m, z->s / m);
  }
  return out;
}

std::expected<double, MetricError> metastability(std::span<const double> trajectory,
                                                 std::size_t n) {
  auto series = order_parameter_series(trajectory, n);
  if (!series) return std::unexpected(series.error());
  const std::vector<double>& r = *series;
  // The checks above guarantee at least one snapshot, so this catches exactly one, whose deviation
  // is 0.
  if (r.size() <= 1) return 0.0;
  const double t = static_cast<double>(r.size());
  // Both sums in index order, asking between pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  InterruptCounter stop;
  double sum = 0.0;
  // Values are summed in index order in pieces of 2^20, ticking once per piece by the number of
  // values it added.
  for (std::size_t p = 0; p < r.size(); p += kPiece) {
    const std::size_t end = std::min(r.size(), p + kPiece);
    for (std::size_t i = p; i < end; ++i) sum += r[i];
    if (stop.tick(end - p)) return std::unexpected(MetricError::interrupted());
  }
  // Two passes: the mean first, then squared deviations from it. This avoids the cancellation of
  // subtracting the squared mean from the mean of squares.
  const double mean = sum / t;
  double sq = 0.0;
  for (std::size_t p = 0; p < r.size(); p += kPiece) {
    const std::size_t end = std::min(r.size(), p + kPiece);
    for (std::size_t i = p; i < end; ++i) sq += (r[i] - mean) * (r[i] - mean);
    if (stop.tick(end - p)) return std::unexpected(MetricError::interrupted());
  }
  // Dividing by T rather than T - 1 gives the population deviation; r = {0.2, 0.4}, for example,
  // gives mean 0.3, sq 0.02 and result 0.1.
  return std::sqrt(sq / t);
}

}  // namespace velk::metrics
