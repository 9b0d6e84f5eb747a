#include "metrics/coherence.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "dynamics/coupling.hpp"
#include "metrics/phasors.hpp"

namespace velk::metrics {

namespace {

constexpr std::string_view kMean = "mean_phase_coherence";
constexpr std::string_view kMatrix = "phase_coherence_matrix";
constexpr std::string_view kSparse = "sparse_mean_phase_coherence";
constexpr std::string_view kKnn = "build_phase_knn";

using detail::kParallelWork;

// Values summed in order between two asks of a long sum.
constexpr std::size_t kSumPiece = std::size_t{1} << 20;

// Below this many oscillators the mean coherence is summed pair by pair, cos(θi - θj) for i < j
// in order: for so few terms that costs nothing and keeps exact values exact (two equal phases
// give 1, two opposite ones -1).
constexpr std::size_t kPairwiseBelow = 16;

// One row of the coherence matrix.
[[gnu::optimize("tree-vectorize")]] void coherence_row(const double* __restrict cs, const double* __restrict sn,
                                                       std::size_t n, std::size_t i, double* __restrict out) {
  const double ci = cs[i], si = sn[i];
  for (std::size_t j = 0; j < n; ++j) {
    const double v = ci * cs[j] + si * sn[j];
    out[j] = v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
  }
  out[i] = 1.0;
}

}  // namespace

// Σ_{i<j} cos(θi - θj) = (|Σ e^{iθ}|² - Σ |e^{iθi}|²)/2 over the computed phasors, so the pair
// sum costs one sincos per oscillator; its error stays within the pair loop's bound.
std::expected<double, MetricError> mean_phase_coherence(std::span<const double> phase) {
  const std::size_t n = phase.size();
  if (n < 2) return std::unexpected(MetricError::too_few_oscillators(kMean, 2, n));
  InterruptCounter stop;
  if (auto e = check_finite(kMean, phase, stop)) return std::unexpected(*e);
  const double* th = phase.data();
  const double pairs = static_cast<double>(static_cast<unsigned __int128>(n) * (n - 1) / 2);
  double acc = 0.0;
  if (n < kPairwiseBelow) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) acc += maths::cos(th[i] - th[j]);
  } else {
    const auto z = detail::phasor_sum(th, nullptr, nullptr, n, stop);
    if (!z) return std::unexpected(MetricError::interrupted());
    acc = 0.5 * ((z->c * z->c + z->s * z->s) - z->q);
  }
  return std::clamp(acc / pairs, -1.0, 1.0);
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
  // The matrix, and the phases' sines and cosines.
  const std::size_t total = size_product({n, n});
  require_memory(size_sum({total, size_product({n, 2})}), sizeof(double));
  double* out = storage(total);
  // Row i is cos θi cos θj + sin θi sin θj, capped to [-1, 1] (the products may round past 1);
  // the expression is symmetric in i and j bit for bit, and the diagonal is set to exactly 1.
  detail::Scratch sn(n), cs(n);
  InterruptCounter stop;
  if (!detail::sincos_values(phase.data(), n, sn.data(), cs.data(), stop))
    return std::unexpected(MetricError::interrupted());
  const bool done = parallel_rows_asking(stop, n, n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) coherence_row(cs.data(), sn.data(), n, i, out + i * n);
  }, kParallelPairWork);
  if (!done) return std::unexpected(MetricError::interrupted());
  return {};
}

std::expected<double, MetricError> sparse_mean_phase_coherence(std::span<const double> phase,
                                                               const NeighborTable& neighbors) {
  const std::size_t n = phase.size();
  if (n <= 1) return std::unexpected(MetricError::too_few_oscillators(kSparse, 2, n));
  InterruptCounter stop;
  if (auto e = check_finite(kSparse, phase, stop)) return std::unexpected(*e);
  const auto k = check_neighbors(kSparse, neighbors, n);
  if (!k) return std::unexpected(k.error());

  // The local coherence of oscillator i is |Σ_j e^{i(θj - θi)}|/k = |Σ_j e^{iθj}|/k: turning every
  // term by -θi does not change the modulus, so each phasor is evaluated once.
  detail::Scratch sn(n), cs(n), ell(n);
  if (!detail::sincos_values(phase.data(), n, sn.data(), cs.data(), stop) ||
      !detail::mean_phasor_moduli(neighbors.entries(), n, *k, sn.data(), cs.data(), ell.data(), stop))
    return std::unexpected(MetricError::interrupted());
  // The terms are summed in index order afterwards, so no split changes the bits.
  double sum = 0.0;
  for (std::size_t p = 0; p < n; p += kSumPiece) {
    const std::size_t end = std::min(n, p + kSumPiece);
    for (std::size_t i = p; i < end; ++i) sum += ell[i];
    if (stop.tick(end - p)) return std::unexpected(MetricError::interrupted());
  }
  return std::min(sum / static_cast<double>(n), 1.0);
}

std::expected<NeighborTable, MetricError> build_phase_knn(std::span<const double> phase,
                                                          std::size_t k) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(MetricError::empty(kKnn));
  if (k == 0 || k >= n) return std::unexpected(MetricError::invalid_neighbor_count(kKnn, k, n));
  KnnScratch index;
  if (auto built = velk::build_phase_knn_table(phase, k, index); !built) {
    const StateError& e = built.error();
    if (e.is_interrupted()) return std::unexpected(MetricError::interrupted());
    if (e.kind != StateError::Kind::NonFinite) panic("build_phase_knn: " + e.message());
    return std::unexpected(MetricError::non_finite(kKnn, e.index, e.value));
  }
  NeighborTable table;
  table.reserve(n, n * k);
  InterruptCounter stop;
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.tick(k)) return std::unexpected(MetricError::interrupted());
    table.add_row(std::span<const std::size_t>(index.table.data() + i * k, k));
  }
  return table;
}

}  // namespace velk::metrics
