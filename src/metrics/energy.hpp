// Synchronisation energies of amplitude-weighted phase populations.
#pragma once
#include <expected>
#include <optional>
#include <span>

#include "metrics/error.hpp"

namespace velk::metrics {

// E = -Σi Σj aj·(ai·(Wij·cos(θi - θj))) over the non-zero entries of the row-major N·N matrix W
// (diagonal included), or the mean-field energy with weight 1/N over j != i without a matrix.
std::expected<double, MetricError> synchronization_energy(
    std::span<const double> phase, std::span<const double> amplitude,
    std::optional<std::span<const double>> coupling_matrix);
// E = -Σi Σ(j in row i) aj·(ai·(g·cos δij)), g = K / max(k, 1), δ the wrapped difference.
std::expected<double, MetricError> sparse_synchronization_energy(
    std::span<const double> phase, std::span<const double> amplitude,
    const NeighborTable& neighbors, double coupling_strength);

}  // namespace velk::metrics
