// Significance tests for evaluation runs: a deterministic percentile bootstrap of a mean,
// Welch's unequal-variance t-test with its two-tailed p-value, and Cohen's d. All sums run in
// sample order; the only randomness is the caller's Seed.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/interrupt.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"

namespace velk::train {

struct BootstrapCi {
  double mean = 0, ci_lower = 0, ci_upper = 0, ci_width = 0, se = 0;
};

struct WelchTTest {
  double t_stat = 0, p_value = 0, cohens_d = 0, mean_diff = 0;
};

// Linear-interpolation percentile of at least one sample, p in [0, 100]. NaN when any sample is
// NaN. Asks `stop` as it goes: nullopt when it said stop.
std::optional<double> percentile(std::span<const double> samples, double p, InterruptCounter& stop);

// The number of bootstrap means `bootstrap_ci` keeps (callers check the memory first).
// Interrupted, with the seed as it was, when the interrupt probe stops the call.
std::expected<BootstrapCi, TrainError> bootstrap_ci(std::span<const double> values,
                                                    std::uint64_t n_bootstrap, Seed& seed,
                                                    double alpha);
std::expected<WelchTTest, TrainError> welch_t_test(std::span<const double> group_a,
                                                   std::span<const double> group_b);
double cohens_d(std::span<const double> group_a, std::span<const double> group_b);
// The same two, asking `stop` between pieces of their passes over the samples (the same bits);
// interrupted (nothing) when it said stop.
std::expected<WelchTTest, TrainError> welch_t_test(std::span<const double> group_a,
                                                   std::span<const double> group_b, InterruptCounter& stop);
std::optional<double> cohens_d(std::span<const double> group_a, std::span<const double> group_b,
                               InterruptCounter& stop);

// Continued fraction of the regularised incomplete beta function (modified Lentz).
double betacf(double a, double b, double x);
// ln Gamma(x) by the Lanczos approximation (g = 7, nine coefficients).
double log_gamma(double x);

}  // namespace velk::train
