#include "metrics/energy.hpp"

#include "metrics/coherence.hpp"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velk::metrics {

namespace {
constexpr std::string_view kDense = "synchronization_energy";
constexpr std::string_view kSparse = "sparse_synchronization_energy";

// e -= term for every term in index order; the terms are evaluated on the pool when there are
// many of them.
template <class Fill>
void reduce_terms(std::size_t total, const Fill& fill, double& e) {
  if (total < detail::kParallelWork) {
    double buf[256];
    for (std::size_t p0 = 0; p0 < total; p0 += 256) {
      const std::size_t p1 = std::min(total, p0 + 256);
      fill(p0, p1, buf);
      for (std::size_t p = 0; p < p1 - p0; ++p) e -= buf[p];
    }
  } else {
    detail::ordered_reduce(total, fill, [&](double t) { e -= t; });
  }
}

}  // namespace

std::expected<double, MetricError> synchronization_energy(
    std::span<const double> phase, std::span<const double> amplitude,
    std::optional<std::span<const double>> coupling_matrix) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(MetricError::empty(kDense));
  if (amplitude.size() != n)
    return std::unexpected(MetricError::length_mismatch(kDense, amplitude.size(), n));
  if (auto e = check_finite(kDense, phase)) return std::unexpected(*e);
  if (auto e = check_finite(kDense, amplitude)) return std::unexpected(*e);
  const double* th = phase.data();
  const double* a = amplitude.data();
  double e = 0.0;
  if (coupling_matrix) {
    const std::span<const double> w = *coupling_matrix;
    const unsigned __int128 nn = static_cast<unsigned __int128>(n) * n;
    if (nn > std::numeric_limits<std::uint64_t>::max() || w.size() != static_cast<std::size_t>(nn))
      return std::unexpected(MetricError::length_mismatch(
          kDense, w.size(),
          nn > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(nn)));
    if (auto err = check_finite(kDense, w)) return std::unexpected(*err);
    const double* wd = w.data();
    // Term p = i·n + j; a skipped term (zero weight) is +0, which leaves the accumulator as is.
    auto fill = [=](std::size_t p0, std::size_t p1, double* out) {
      std::size_t i = p0 / n, j = p0 % n;
      for (std::size_t p = p0; p < p1; ++p) {
        *out++ = wd[p] == 0.0 ? 0.0 : a[j] * (a[i] * (wd[p] * std::cos(th[i] - th[j])));
        if (++j == n) j = 0, ++i;
      }
    };
    reduce_terms(n * n, fill, e);
  } else {
    const double g = 1.0 / static_cast<double>(n);
    auto fill = [=](std::size_t p0, std::size_t p1, double* out) {
      std::size_t i = p0 / n, j = p0 % n;
      for (std::size_t p = p0; p < p1; ++p) {
        *out++ = i == j ? 0.0 : a[j] * (a[i] * (g * std::cos(th[i] - th[j])));
        if (++j == n) j = 0, ++i;
      }
    };
    reduce_terms(n * n, fill, e);
  }
  return e;
}

std::expected<double, MetricError> sparse_synchronization_energy(
    std::span<const double> phase, std::span<const double> amplitude,
    const NeighborTable& neighbors, double coupling_strength) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(MetricError::empty(kSparse));
  if (amplitude.size() != n)
    return std::unexpected(MetricError::length_mismatch(kSparse, amplitude.size(), n));
  if (!std::isfinite(coupling_strength))
    return std::unexpected(MetricError::non_finite(kSparse, 0, coupling_strength));
  if (auto e = check_finite(kSparse, phase)) return std::unexpected(*e);
  if (auto e = check_finite(kSparse, amplitude)) return std::unexpected(*e);
  if (neighbors.size() != n)
    return std::unexpected(MetricError::length_mismatch(kSparse, neighbors.size(), n));
  const std::size_t k = neighbors[0].size();
  if (k >= n) return std::unexpected(MetricError::invalid_neighbor_count(kSparse, k, n));
  if (k == 0) {
    for (std::size_t i = 0; i < n; ++i)
      if (!neighbors[i].empty())
        return std::unexpected(MetricError::neighbor_row_length(kSparse, i, neighbors[i].size(), 0));
    return 0.0;
  }
  if (auto e = check_rows(kSparse, neighbors, k, n)) return std::unexpected(*e);
  const double g = coupling_strength / static_cast<double>(k);
  const double* th = phase.data();
  const double* a = amplitude.data();
  double e = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = th[i], ai = a[i];
    for (std::size_t j : neighbors[i]) {
      double sd, cd;
      ::sincos(ti - th[j], &sd, &cd);
      const double delta = std::atan2(sd, cd);
      e -= a[j] * (ai * (g * std::cos(delta)));
    }
  }
  return e;
}

}  // namespace velk::metrics
