#include "metrics/coherence.hpp"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "dynamics/coupling.hpp"
#include "base/panic.hpp"

namespace velk::metrics {

namespace {

constexpr std::string_view kMean = "mean_phase_coherence";
constexpr std::string_view kMatrix = "phase_coherence_matrix";
constexpr std::string_view kSparse = "sparse_mean_phase_coherence";
constexpr std::string_view kKnn = "build_phase_knn";

using detail::kParallelWork;

// Number of pairs (i, j), i < j < n, in the rows before row i.
inline std::size_t row_start(std::size_t n, std::size_t i) { return i * (n - 1) - i * (i - 1) / 2; }

// cos(θi - θj) for the pairs at positions [a, b) of the upper triangle in row-major order.
void pair_cosines(const double* th, std::size_t n, std::size_t a, std::size_t b, double* out) {
  // The row holding position a: the last i with row_start(i) <= a.
  std::size_t lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (row_start(n, mid) <= a ? lo : hi) = mid;
  }
  std::size_t i = lo, j = i + 1 + (a - row_start(n, i));
  double ti = th[i];
  for (std::size_t p = a; p < b; ++p) {
    *out++ = std::cos(ti - th[j]);
    if (++j == n) {
      ++i;
      j = i + 1;
      ti = th[i < n ? i : 0];
    }
  }
}

}  // namespace

std::expected<double, MetricError> mean_phase_coherence(std::span<const double> phase) {
  const std::size_t n = phase.size();
  if (n < 2) return std::unexpected(MetricError::too_few_oscillators(kMean, 2, n));
  if (auto e = check_finite(kMean, phase)) return std::unexpected(*e);
  const double* th = phase.data();
  const unsigned __int128 pairs2 = static_cast<unsigned __int128>(n) * (n - 1);
  double acc = 0.0;
  if (pairs2 / 2 < kParallelWork) {
    for (std::size_t i = 0; i < n; ++i) {
      const double ti = th[i];
      for (std::size_t j = i + 1; j < n; ++j) acc += std::cos(ti - th[j]);
    }
  } else {
    detail::ordered_reduce(
        static_cast<std::size_t>(pairs2 / 2),
        [&](std::size_t a, std::size_t b, double* out) { pair_cosines(th, n, a, b, out); },
        [&](double c) { acc += c; });
  }
  const double mean = acc / static_cast<double>(pairs2 / 2);
  return std::clamp(mean, -1.0, 1.0);
}

std::expected<std::vector<double>, MetricError> phase_coherence_matrix(
    std::span<const double> phase) {
  std::vector<double> m;
  auto r = phase_coherence_matrix_into(phase, [&](std::size_t count) {
    m.resize(count);
    return m.data();
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<void, MetricError> phase_coherence_matrix_into(
    std::span<const double> phase, const std::function<double*(std::size_t)>& storage) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(MetricError::empty(kMatrix));
  if (auto e = check_finite(kMatrix, phase)) return std::unexpected(*e);
  const unsigned __int128 total = static_cast<unsigned __int128>(n) * n;
  if (total > std::vector<double>().max_size()) throw std::bad_alloc();
  const double* th = phase.data();
  double* out = storage(static_cast<std::size_t>(total));
  // cos is even bit for bit, so each pair i < j is evaluated once and written to both
  // (i, j) and (j, i). Square tiles keep the mirrored writes in cache; a task owns the
  // tiles (I, J >= I) of its block rows, so no two tasks write the same entry.
  constexpr std::size_t kTile = 64;
  const std::size_t tiles = (n + kTile - 1) / kTile;
  auto run = [&](std::size_t bi_begin, std::size_t bi_end) {
    for (std::size_t bi = bi_begin; bi < bi_end; ++bi) {
      const std::size_t i0 = bi * kTile, i1 = std::min(n, i0 + kTile);
      for (std::size_t bj = bi; bj < tiles; ++bj) {
        const std::size_t j0 = bj * kTile, j1 = std::min(n, j0 + kTile);
        for (std::size_t i = i0; i < i1; ++i) {
          const double ti = th[i];
          std::size_t j = j0;
          if (bj == bi) {
            out[i * n + i] = 1.0;
            j = i + 1;
          }
          for (; j < j1; ++j) {
            const double c = std::cos(ti - th[j]);
            out[i * n + j] = c;
            out[j * n + i] = c;
          }
        }
      }
    }
  };
  if (total / 2 < kParallelWork) {
    run(0, tiles);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tiles, 1),
                      [&](const auto& r) { run(r.begin(), r.end()); });
  }
  return {};
}

std::expected<double, MetricError> sparse_mean_phase_coherence(std::span<const double> phase,
                                                               const NeighborTable& neighbors) {
  const std::size_t n = phase.size();
  if (n <= 1) return std::unexpected(MetricError::too_few_oscillators(kSparse, 2, n));
  if (auto e = check_finite(kSparse, phase)) return std::unexpected(*e);
  if (neighbors.size() != n)
    return std::unexpected(MetricError::length_mismatch(kSparse, neighbors.size(), n));
  const std::size_t k = neighbors[0].size();
  if (k == 0 || k >= n) return std::unexpected(MetricError::invalid_neighbor_count(kSparse, k, n));
  if (auto e = check_rows(kSparse, neighbors, k, n)) return std::unexpected(*e);

  const double* th = phase.data();
  const double kd = static_cast<double>(k);
  auto local = [&](std::size_t i) {
    const double ti = th[i];
    double c = 0.0, s = 0.0;
    for (std::size_t j : neighbors[i]) {
      double sd, cd;
      ::sincos(th[j] - ti, &sd, &cd);
      const double delta = std::atan2(sd, cd);
      ::sincos(delta, &sd, &cd);
      c += cd;
      s += sd;
    }
    c /= kd;
    s /= kd;
    return std::sqrt(c * c + s * s);
  };
  // The per-oscillator terms are independent and go to the pool; their sum is taken in index
  // order afterwards, so every run and every split gives the same bits.
  std::vector<double> ell(n);
  if (n * k < kParallelWork) {
    for (std::size_t i = 0; i < n; ++i) ell[i] = local(i);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const auto& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) ell[i] = local(i);
    });
  }
  double sum = 0.0;
  for (double l : ell) sum += l;
  return std::min(sum / static_cast<double>(n), 1.0);
}

std::expected<NeighborTable, MetricError> build_phase_knn(std::span<const double> phase,
                                                          std::size_t k) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(MetricError::empty(kKnn));
  if (k == 0 || k >= n) return std::unexpected(MetricError::invalid_neighbor_count(kKnn, k, n));
  auto index = velk::build_phase_knn_index(phase, k);
  if (index) return std::move(*index);
  const StateError& e = index.error();
  if (e.kind != StateError::Kind::NonFinite) panic("build_phase_knn: " + e.message());
  return std::unexpected(MetricError::non_finite(kKnn, e.index, e.value));
}

}  // namespace velk::metrics
