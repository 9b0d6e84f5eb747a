#include "metrics/energy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "metrics/phasors.hpp"

namespace velk::metrics {

namespace {
constexpr std::string_view kDense = "synchronization_energy";
constexpr std::string_view kSparse = "sparse_synchronization_energy";

// Σ_j w[j] u[j] and Σ_j w[j] v[j] over one matrix row, in four interleaved lanes each (lane l
// takes j = l, l + 4, ...), the lanes then added in a fixed tree.
typedef double v2 __attribute__((vector_size(16)));
inline v2 load2(const double* p) {
  v2 x;
  __builtin_memcpy(&x, p, sizeof x);
  return x;
}
void row_products(const double* w, const double* u, const double* v, std::size_t n, double& wu, double& wv) {
  v2 u0{}, u1{}, v0{}, v1{};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const v2 w0 = load2(w + j), w1 = load2(w + j + 2);
    u0 += w0 * load2(u + j);
    u1 += w1 * load2(u + j + 2);
    v0 += w0 * load2(v + j);
    v1 += w1 * load2(v + j + 2);
  }
  double au[4] = {u0[0], u0[1], u1[0], u1[1]}, av[4] = {v0[0], v0[1], v1[0], v1[1]};
  for (std::size_t l = 0; j < n; ++j, ++l) {
    au[l] += w[j] * u[j];
    av[l] += w[j] * v[j];
  }
  wu = (au[0] + au[2]) + (au[1] + au[3]);
  wv = (av[0] + av[2]) + (av[1] + av[3]);
}

}  // namespace

std::expected<double, MetricError> synchronization_energy(
    std::span<const double> phase, std::span<const double> amplitude,
    std::optional<std::span<const double>> coupling_matrix) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(MetricError::empty(kDense));
  if (amplitude.size() != n)
    return std::unexpected(MetricError::length_mismatch(kDense, amplitude.size(), n));
  InterruptCounter stop;
  if (auto e = check_finite(kDense, phase, stop)) return std::unexpected(*e);
  if (auto e = check_finite(kDense, amplitude, stop)) return std::unexpected(*e);
  // With u = a sin θ and v = a cos θ, aj·ai·cos(θi - θj) = ui·uj + vi·vj, so the pair sums
  // are quadratic forms of u and v: one sincos per oscillator instead of one cos per pair.
  if (coupling_matrix) {
    const std::span<const double> w = *coupling_matrix;
    const unsigned __int128 nn = static_cast<unsigned __int128>(n) * n;
    if (nn > std::numeric_limits<std::uint64_t>::max() || w.size() != static_cast<std::size_t>(nn))
      return std::unexpected(MetricError::length_mismatch(
          kDense, w.size(),
          nn > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(nn)));
    detail::Scratch u(n), v(n), row(n);
    if (!detail::sincos_values(phase.data(), n, u.data(), v.data(), stop))
      return std::unexpected(MetricError::interrupted());
    for (std::size_t i = 0; i < n; ++i) {
      u[i] = amplitude[i] * u[i];
      v[i] = amplitude[i] * v[i];
    }
    // row[i] = ui·(W u)_i + vi·(W v)_i; the rows are independent, their sum is taken in order.
    const bool done = parallel_rows_asking(stop, n, n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        double wu, wv;
        row_products(w.data() + i * n, u.data(), v.data(), n, wu, wv);
        row[i] = u[i] * wu + v[i] * wv;
      }
    }, kParallelPairWork);
    if (!done) return std::unexpected(MetricError::interrupted());
    // A non-finite weight makes its row's sums, and so row[i], non-finite (u and v are finite):
    // the matrix is searched for the first one only then, instead of before every product.
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(row[i])) {
        if (auto err = check_finite(kDense, w, stop)) return std::unexpected(*err);
        break;
      }
    return -detail::lane_sum(row.data(), n);
  }
  // Mean field: Σ_{i≠j} ai·aj·cos(θi - θj) = |Σ a e^{iθ}|² - Σ |ai e^{iθi}|².
  const double g = 1.0 / static_cast<double>(n);
  const auto z = detail::phasor_sum(phase.data(), nullptr, amplitude.data(), n, stop);
  if (!z) return std::unexpected(MetricError::interrupted());
  return -(g * ((z->c * z->c + z->s * z->s) - z->q));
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
  InterruptCounter stop;
  if (auto e = check_finite(kSparse, phase, stop)) return std::unexpected(*e);
  if (auto e = check_finite(kSparse, amplitude, stop)) return std::unexpected(*e);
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
  // ai·aj·cos δij = ui·uj + vi·vj with u = a sin θ, v = a cos θ (δ is θi - θj wrapped, which
  // leaves its cosine as it is), so every phasor is evaluated once.
  const double g = coupling_strength / static_cast<double>(k);
  detail::Scratch u(n), v(n), row(n);
  if (!detail::sincos_values(phase.data(), n, u.data(), v.data(), stop))
    return std::unexpected(MetricError::interrupted());
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = amplitude[i] * u[i];
    v[i] = amplitude[i] * v[i];
  }
  const bool done = parallel_rows_asking(stop, n, k * detail::kGatherWork, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double su = 0.0, sv = 0.0;
      for (std::size_t j : neighbors[i]) {
        su += u[j];
        sv += v[j];
      }
      row[i] = u[i] * su + v[i] * sv;
    }
  }, kParallelPairWork);
  if (!done) return std::unexpected(MetricError::interrupted());
  double e = 0.0;
  for (std::size_t i = 0; i < n; ++i) e -= g * row[i];
  return e;
}

}  // namespace velk::metrics
