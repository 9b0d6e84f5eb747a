// Kuramoto order parameters of phase snapshots and trajectories.
#pragma once
#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "metrics/error.hpp"

namespace velk::metrics {

// (C, S) = the mean of (cos θ, sin θ), summed with the fixed blocking of metrics/phasors.hpp;
// unclamped.
std::expected<std::pair<double, double>, MetricError> kuramoto_order_parameter_complex(
    std::span<const double> phase);
// r = min(hypot(C, S), 1); errors are those of kuramoto_order_parameter_complex.
std::expected<double, MetricError> kuramoto_order_parameter(std::span<const double> phase);
// r of the element-wise differences phase_t - phase_t_prev.
std::expected<double, MetricError> inter_frame_phase_correlation(
    std::span<const double> phase_t, std::span<const double> phase_t_prev);
// One r per snapshot of a flat row-major trajectory of snapshots of n phases.
std::expected<std::vector<double>, MetricError> order_parameter_series(
    std::span<const double> trajectory, std::size_t n);
// Population standard deviation of the order-parameter series (0 for one snapshot).
std::expected<double, MetricError> metastability(std::span<const double> trajectory,
                                                 std::size_t n);

}  // namespace velk::metrics
