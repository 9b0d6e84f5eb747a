// Synchronisation energies of amplitude-weighted phase populations.
#pragma once
#include <expected>
#include <optional>
#include <span>

#include "metrics/error.hpp"

namespace velk::metrics {

// E = -Σi Σj aj·(ai·(Wij·cos(θi - θj))) over the non-zero entries of the row-major N·N matrix W
// (diagonal included), or the mean-field energy with weight 1/N over j != i without a matrix.
// Evaluated as quadratic forms of u = a sin θ and v = a cos θ: -(uᵀWu + vᵀWv), and for the mean
// field -(1/N)(|Σ a e^{iθ}|² - Σ|ai e^{iθi}|²).
std::expected<double, MetricError> synchronization_energy(
    std::span<const double> phase, std::span<const double> amplitude,
    std::optional<std::span<const double>> coupling_matrix);
// E = -Σi Σ(j in row i) aj·(ai·(g·cos δij)), g = K / max(k, 1), δ the wrapped difference;
// evaluated as -g Σi (ui Σj uj + vi Σj vj) with u = a sin θ, v = a cos θ.
std::expected<double, MetricError> sparse_synchronization_energy(
    std::span<const double> phase, std::span<const double> amplitude,
    const NeighborTable& neighbors, double coupling_strength);

}  // namespace velk::metrics
