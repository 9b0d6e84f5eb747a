// Spectral metrics: the population read as one complex signal z_t = a_t·e^{iθ_t} along the
// oscillator index, its power spectrum and the share of power in frequency bands.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "metrics/error.hpp"

namespace velk::metrics {

// |Z[f]|² for f = 0 .. L-1 of the unscaled forward DFT of z zero-padded or cut to
// L = n_freq_bins (default 2N). Throws MemoryRefusal when the transform cannot be held.
std::expected<std::vector<double>, MetricError> power_spectral_density(
    std::span<const double> amplitude, std::span<const double> phase,
    std::optional<std::size_t> n_freq_bins);
// The same spectrum written into caller-provided storage: `storage(L)` is called once, after the
// checks and the transform, and must return room for L values (or throw).
std::expected<void, MetricError> power_spectral_density_into(
    std::span<const double> amplitude, std::span<const double> phase,
    std::optional<std::size_t> n_freq_bins, const std::function<double*(std::size_t)>& storage);
// Per concept j, the spectral power in the bins f with |f - c_j| < w_j, over the total plus 1e-10.
std::expected<std::vector<double>, MetricError> extract_concept_probabilities(
    std::span<const double> amplitude, std::span<const double> phase,
    std::span<const double> concept_frequencies, std::span<const double> concept_bandwidths,
    std::optional<std::size_t> n_freq_bins);

// FFTW's planner is not thread-safe: every plan creation and destruction in the process holds
// this mutex.
std::mutex& fftw_planner_mutex();

}  // namespace velk::metrics
