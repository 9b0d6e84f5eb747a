// Statistics for evaluating simulation runs: bootstrap interval, Welch's t-test, Cohen's d,
// least-squares polynomial fit and circular spatial autocorrelation.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sim/error.hpp"

namespace velk::sim {

inline constexpr std::uint64_t kBootstrapKey = 0x626f6f74;  // "boot"

// (mean, ci_lower, ci_upper, ci_width, se)
std::expected<std::array<double, 5>, SimError> bootstrap_ci(std::span<const double> values, std::uint64_t n_bootstrap,
                                                            double alpha, std::uint64_t seed);
// (t_stat, p_value, cohens_d, mean_diff)
std::expected<std::array<double, 4>, SimError> welch_t_test(std::span<const double> a, std::span<const double> b);
std::expected<double, SimError> cohens_d(std::span<const double> a, std::span<const double> b);
std::expected<std::vector<double>, SimError> polyfit(std::span<const double> x, std::span<const double> y,
                                                     std::uint64_t degree);
// Refuses with MemoryRefusal what cannot be held: max_lag + 1 values (when every value is the same)
// of sizeof(double) + value_copy_bytes each (the caller's copy of a value, if it makes one).
std::expected<std::vector<double>, SimError> spatial_correlation(std::span<const double> values, std::uint64_t max_lag,
                                                                 std::size_t value_copy_bytes = 0);
double betacf(double a, double b, double x);
double ln_gamma(double x);

}  // namespace velk::sim
