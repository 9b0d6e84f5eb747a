#include "metrics/chimera.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "metrics/phasors.hpp"

namespace velk::metrics {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr std::string_view kLocal = "local_order_parameter";
constexpr std::string_view kChimera = "chimera_index";
constexpr std::string_view kSi = "strength_of_incoherence";
constexpr std::string_view kSiTemporal = "strength_of_incoherence_temporal";
constexpr std::string_view kDisc = "discontinuity_measure";
constexpr std::string_view kBimodal = "bimodality_index";
// Values per piece of the discontinuity measure's wrap, and one value's work (a sine, a cosine and
// an arctangent) in interrupt units.
constexpr std::size_t kDiscPiece = std::size_t{1} << 16;
constexpr std::uint64_t kWrapWork = 12;
// Values per piece of the bimodality index's sums.
constexpr std::size_t kMomentPiece = std::size_t{1} << 20;
// One wrapped difference (a remainder) in interrupt units.
constexpr std::uint64_t kFmodWork = 4;
// Windows of the strength of incoherence summed side by side.
constexpr std::size_t kWindowLanes = 8;
}  // namespace

double wrap_atan2(double x) {
  double s, c;
  maths::sincos(x, &s, &c);
  return maths::atan2(s, c);
}

double wrap_fmod(double x) {
  double r = std::fmod(x + kPi, kTwoPi);
  if (r < 0) r += kTwoPi;
  return r - kPi;
}

std::expected<std::vector<double>, MetricError> local_order_parameter(
    std::span<const double> phase, const NeighborTable& neighbors) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(MetricError::empty(kLocal));
  InterruptCounter stop;
  if (auto e = check_finite(kLocal, phase, stop)) return std::unexpected(*e);
  const auto k = check_neighbors(kLocal, neighbors, n);
  if (!k) return std::unexpected(k.error());
  // Each phasor is evaluated once and then read by every row that names its oscillator.
  detail::Scratch sn(n), cs(n);
  std::vector<double> out(n);
  if (!detail::sincos_values(phase.data(), n, sn.data(), cs.data(), stop) ||
      !detail::mean_phasor_moduli(neighbors.entries(), n, *k, sn.data(), cs.data(), out.data(), stop))
    return std::unexpected(MetricError::interrupted());
  for (double& l : out) l = std::min(l, 1.0);
  return out;
}

std::expected<double, MetricError> chimera_index(std::span<const double> phase,
                                                 const NeighborTable& neighbors, double threshold) {
  if (!std::isfinite(threshold))
    return std::unexpected(MetricError::invalid_parameter(kChimera, "threshold", threshold));
  auto local = local_order_parameter(phase, neighbors);
  if (!local) return std::unexpected(local.error());
  std::size_t below = 0;
  for (double l : *local)
    if (l < threshold) ++below;
  return static_cast<double>(below) / static_cast<double>(phase.size());
}

namespace {

// The strength of incoherence of one snapshot; `stop` counts a window's sum of w terms as w units.
std::expected<double, MetricError> incoherence_of(std::span<const double> phase, std::size_t window_size,
                                                  InterruptCounter& stop) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(MetricError::empty(kSi));
  if (auto e = check_finite(kSi, phase, stop)) return std::unexpected(*e);
  const std::size_t w = window_size;
  if (w == 0) return std::unexpected(MetricError::invalid_window(kSi, 0));
  if (n < 3) return 0.0;
  const std::size_t m = std::min(n, w);
  // The windows run over the differences extended by m on either side, wrapping around: the last m,
  // all n, the first m. Only the windows' first L - w + 1 start positions are used; L < w means no
  // window fits. The extended run is laid out whole (x), the differences in its middle (d).
  const std::size_t len = n + 2 * m;
  require_memory(len, sizeof(double));
  detail::Scratch ext(len);
  double* const x = ext.data();
  double* const d = x + m;
  double dsum = 0.0;
  for (std::size_t p = 0; p < n; p += kMomentPiece) {
    const std::size_t end = std::min(n, p + kMomentPiece);
    for (std::size_t i = p; i < end; ++i) d[i] = wrap_fmod(phase[i] - phase[(i + 1) % n]);
    for (std::size_t i = p; i < end; ++i) dsum += std::fabs(d[i]);
    if (stop.tick(kFmodWork * (end - p))) return std::unexpected(MetricError::interrupted());
  }
  const double dmean = dsum / static_cast<double>(n);
  if (dmean < 1e-12) return 0.0;
  if (len < w) return 0.0;
  std::copy(d + (n - m), d + n, x);
  std::copy(d, d + m, d + n);
  const std::size_t n_windows = std::min(n, len - w + 1);
  const double wd = static_cast<double>(w);
  // Each window's sum runs from its first term to its last; kWindowLanes neighbouring windows are
  // summed side by side (independent sums, so the same bits as one at a time), and their means
  // added to `a` in window order.
  double a = 0.0;
  std::size_t p = 0;
  for (; p + kWindowLanes <= n_windows; p += kWindowLanes) {
    if (stop.tick(interrupt_work({kWindowLanes, w}))) return std::unexpected(MetricError::interrupted());
    double sum[kWindowLanes] = {};
    for (std::size_t t = p; t < p + w; ++t)
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kWindowLanes; ++k) sum[k] += x[t + k];
    for (const double s : sum) a += std::fabs(s / wd);
  }
  for (; p < n_windows; ++p) {
    if (stop.tick(w)) return std::unexpected(MetricError::interrupted());
    double sum = 0.0;
    for (std::size_t t = p; t < p + w; ++t) sum += x[t];
    a += std::fabs(sum / wd);
  }
  const double si = 1.0 - (a / static_cast<double>(n_windows)) / dmean;
  return std::clamp(si, 0.0, 1.0);
}

}  // namespace

std::expected<double, MetricError> strength_of_incoherence(std::span<const double> phase,
                                                           std::size_t window_size) {
  InterruptCounter stop;
  return incoherence_of(phase, window_size, stop);
}

std::expected<double, MetricError> strength_of_incoherence_temporal(
    const std::vector<std::vector<double>>& trajectory, std::size_t window_size,
    std::size_t discard_transient) {
  const std::size_t t_count = trajectory.size();
  if (discard_transient >= t_count) return 0.0;
  const std::size_t len = trajectory[discard_transient].size();
  for (std::size_t t = discard_transient + 1; t < t_count; ++t)
    if (trajectory[t].size() != len)
      return std::unexpected(MetricError::length_mismatch(kSiTemporal, trajectory[t].size(), len));
  double sum = 0.0;
  InterruptCounter stop;
  for (std::size_t t = discard_transient; t < t_count; ++t) {
    if (stop.tick(len)) return std::unexpected(MetricError::interrupted());
    auto si = incoherence_of(trajectory[t], window_size, stop);
    if (!si) return std::unexpected(si.error());
    sum += *si;
  }
  return sum / static_cast<double>(t_count - discard_transient);
}

std::expected<std::pair<std::vector<bool>, std::size_t>, MetricError> discontinuity_measure(
    std::span<const double> phase, double threshold_ratio) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(MetricError::empty(kDisc));
  InterruptCounter stop;
  if (auto e = check_finite(kDisc, phase, stop)) return std::unexpected(*e);
  if (!std::isfinite(threshold_ratio))
    return std::unexpected(MetricError::invalid_parameter(kDisc, "threshold_ratio", threshold_ratio));
  if (n <= 2) return std::pair{std::vector<bool>(n, true), std::size_t{0}};
  const double tau = threshold_ratio * kTwoPi;
  // wrap_a of every second difference, through the maths layer's array forms (the same bits as
  // wrap_atan2 value by value), in pieces between asks.
  detail::Scratch x(n), sn(n), cs(n);
  std::vector<bool> coherent(n);
  for (std::size_t p = 0; p < n; p += kDiscPiece) {
    const std::size_t len = std::min(kDiscPiece, n - p);
    for (std::size_t i = p; i < p + len; ++i) {
      const double left = phase[(i + n - 1) % n], right = phase[(i + 1) % n];
      x[i] = (left - (phase[i] + phase[i])) + right;
    }
    const std::span<double> xs(x.data() + p, len), ss(sn.data() + p, len), cc(cs.data() + p, len);
    maths::sincos(xs, ss, cc);
    maths::atan2(ss, cc, xs);
    for (std::size_t i = p; i < p + len; ++i) coherent[i] = std::fabs(x[i]) < tau;
    if (stop.tick(len * kWrapWork)) return std::unexpected(MetricError::interrupted());
  }
  std::size_t boundaries = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (coherent[i] != coherent[(i + n - 1) % n]) ++boundaries;
  return std::pair{std::move(coherent), boundaries / 2};
}

std::expected<double, MetricError> bimodality_index(std::span<const double> values) {
  InterruptCounter stop;
  if (auto e = check_finite(kBimodal, values, stop)) return std::unexpected(*e);
  const std::size_t n = values.size();
  if (n < 4) return 0.0;
  const double nd = static_cast<double>(n);
  // Every sum in index order, asking between pieces.
  double sum = 0.0;
  for (std::size_t p = 0; p < n; p += kMomentPiece) {
    const std::size_t end = std::min(n, p + kMomentPiece);
    for (std::size_t i = p; i < end; ++i) sum += values[i];
    if (stop.tick(end - p)) return std::unexpected(MetricError::interrupted());
  }
  const double mu = sum / nd;
  double s2 = 0.0, s3 = 0.0, s4 = 0.0;
  for (std::size_t p = 0; p < n; p += kMomentPiece) {
    const std::size_t end = std::min(n, p + kMomentPiece);
    for (std::size_t i = p; i < end; ++i) {
      const double d = values[i] - mu;
      const double d2 = d * d;
      s2 += d2;
      s3 += d * d2;
      s4 += d2 * d2;
    }
    if (stop.tick(4 * (end - p))) return std::unexpected(MetricError::interrupted());
  }
  const double m2 = s2 / nd;
  if (m2 < 1e-12) return 0.0;
  const double kappa = (s4 / nd) / (m2 * m2);
  if (kappa < 1e-12) return 0.0;
  const double sigma = std::sqrt(m2);
  const double gamma = (s3 / nd) / (sigma * (sigma * sigma));
  return (gamma * gamma + 1.0) / kappa;
}

}  // namespace velk::metrics
