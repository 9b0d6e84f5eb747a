// Pairwise phase coherence: all-pairs mean, the full coherence matrix and the local coherence
// over a neighbour table.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "metrics/error.hpp"

namespace velk::metrics {

// Mean of cos(θi - θj) over the pairs i < j, clamped to [-1, 1]. N >= 2. From 16 oscillators on
// the pair sum is (|Σ e^{iθ}|² - Σ|e^{iθi}|²)/2 (one sincos per oscillator); fewer are summed
// pair by pair in order.
std::expected<double, MetricError> mean_phase_coherence(std::span<const double> phase);
// Row-major N·N matrix cos(θi - θj) = cos θi cos θj + sin θi sin θj (capped to [-1, 1]), exactly
// symmetric with an exact unit diagonal; computed on the worker pool.
// Throws MemoryRefusal when N·N values cannot be held.
std::expected<std::vector<double>, MetricError> phase_coherence_matrix(
    std::span<const double> phase);
// The same matrix written into caller-provided storage: once the input has passed its checks,
// `storage(N·N)` is called once and must return room for that many values (or throw).
std::expected<void, MetricError> phase_coherence_matrix_into(
    std::span<const double> phase, const std::function<double*(std::size_t)>& storage);
// Mean over oscillators of the modulus of the mean neighbour phasor relative to the oscillator
// (which equals the modulus of the mean neighbour phasor), capped at 1; the per-oscillator terms
// run on the worker pool, their sum in index order.
std::expected<double, MetricError> sparse_mean_phase_coherence(std::span<const double> phase,
                                                               const NeighborTable& neighbors);
// The phase k-nearest-neighbour index as a metric: k must satisfy 0 < k < N.
std::expected<NeighborTable, MetricError> build_phase_knn(std::span<const double> phase,
                                                          std::size_t k);

}  // namespace velk::metrics
