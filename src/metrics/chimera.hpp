// Chimera metrics: local order, chimera index, strength of incoherence, discontinuity and
// bimodality of phase snapshots of ring-arranged populations.
#pragma once
#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "metrics/error.hpp"

namespace velk::metrics {

inline constexpr double kDefaultChimeraThreshold = 0.5;
inline constexpr double kBimodalityChimeraThreshold = 5.0 / 9.0;

// Per oscillator, min(|mean of e^{iθj} over its row|, 1).
std::expected<std::vector<double>, MetricError> local_order_parameter(
    std::span<const double> phase, const NeighborTable& neighbors);
// Fraction of oscillators whose local order parameter lies strictly below threshold.
std::expected<double, MetricError> chimera_index(std::span<const double> phase,
                                                 const NeighborTable& neighbors, double threshold);
// 1 - (mean |window mean of ring differences|) / (mean |ring difference|), clamped to [0, 1].
std::expected<double, MetricError> strength_of_incoherence(std::span<const double> phase,
                                                           std::size_t window_size);
// Mean strength of incoherence over the snapshots from discard_transient on.
std::expected<double, MetricError> strength_of_incoherence_temporal(
    const std::vector<std::vector<double>>& trajectory, std::size_t window_size,
    std::size_t discard_transient);
// Coherence mask from the wrapped discrete second difference along the ring, and the number
// of coherent/incoherent domain pairs.
std::expected<std::pair<std::vector<bool>, std::size_t>, MetricError> discontinuity_measure(
    std::span<const double> phase, double threshold_ratio);
// Sarle's bimodality coefficient with population moments; 0 for fewer than four values.
std::expected<double, MetricError> bimodality_index(std::span<const double> values);

// wrap_a(x) = atan2(sin x, cos x) in (-π, π]; wrap_f(x) in [-π, π) by fmod.
double wrap_atan2(double x);
double wrap_fmod(double x);

}  // namespace velk::metrics
