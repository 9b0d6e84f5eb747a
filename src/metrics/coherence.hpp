// Pairwise phase coherence: all-pairs mean, the full coherence matrix and the local coherence
// over a neighbour table.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "metrics/error.hpp"

namespace velk::metrics {

namespace detail {

// Below this many terms a loop is not worth handing to the worker pool.
inline constexpr std::size_t kParallelWork = std::size_t{1} << 15;

// An ordered reduction whose terms are expensive and independent: terms [0, total) are
// evaluated on the worker pool in blocks (fill(a, b, out) writes terms a..b-1 to out), and each
// block is then folded term by term in index order on the calling thread while the pool
// evaluates the next block. The fold sees the same terms in the same order as a sequential
// loop, so the result has its bits on every run and with any number of workers.
template <class Fill, class Fold>
void ordered_reduce(std::size_t total, Fill&& fill, Fold&& fold) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::size_t cap = total < kBlock ? total : kBlock;
  std::vector<double> bufs[2] = {std::vector<double>(cap), std::vector<double>(cap)};
  auto fill_block = [&](std::size_t p0, double* out) {
    const std::size_t p1 = total - p0 < kBlock ? total : p0 + kBlock;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(p0, p1, 2048), [&](const auto& r) {
      fill(r.begin(), r.end(), out + (r.begin() - p0));
    });
  };
  if (total == 0) return;
  fill_block(0, bufs[0].data());
  for (std::size_t p0 = 0, b = 0; p0 < total; p0 += kBlock, b ^= 1) {
    const std::size_t next = p0 + kBlock;
    tbb::task_group next_block;
    if (next < total) next_block.run([&, next, b] { fill_block(next, bufs[b ^ 1].data()); });
    const std::size_t count = total - p0 < kBlock ? total - p0 : kBlock;
    const double* cur = bufs[b].data();
    for (std::size_t p = 0; p < count; ++p) fold(cur[p]);
    next_block.wait();
  }
}

}  // namespace detail

// Mean of cos(θi - θj) over the pairs i < j (in that order), clamped to [-1, 1]. N >= 2.
std::expected<double, MetricError> mean_phase_coherence(std::span<const double> phase);
// Row-major N·N matrix cos(θi - θj) with an exact unit diagonal; computed on the worker pool.
// Throws std::bad_alloc when N·N values cannot be held.
std::expected<std::vector<double>, MetricError> phase_coherence_matrix(
    std::span<const double> phase);
// The same matrix written into caller-provided storage: once the input has passed its checks,
// `storage(N·N)` is called once and must return room for that many values (or throw).
std::expected<void, MetricError> phase_coherence_matrix_into(
    std::span<const double> phase, const std::function<double*(std::size_t)>& storage);
// Mean over oscillators of the modulus of the mean neighbour phasor relative to the oscillator,
// capped at 1; the per-oscillator terms run on the worker pool, their sum in index order.
std::expected<double, MetricError> sparse_mean_phase_coherence(std::span<const double> phase,
                                                               const NeighborTable& neighbors);
// The phase k-nearest-neighbour index as a metric: k must satisfy 0 < k < N.
std::expected<NeighborTable, MetricError> build_phase_knn(std::span<const double> phase,
                                                          std::size_t k);

}  // namespace velk::metrics
