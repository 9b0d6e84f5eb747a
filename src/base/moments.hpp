// Two-sample moments for the statistics of the simulation and training libraries: the means and
// sums of squared deviations of two groups of samples (summed in sample order), and Cohen's d.
//
// A statistic free of the samples' scale (Cohen's d, Welch's t and degrees of freedom) whose
// squares overflow is recomputed on the samples scaled down by a power of two. The scaling is
// exact (short of samples so much smaller than the largest that they vanish beside it either
// way), so such a statistic comes out as with an unbounded exponent range, and one that did not
// overflow keeps its bits.
#pragma once
#include <optional>
#include <span>

#include "base/interrupt.hpp"

namespace velk::moments {

struct TwoSample {
  double mean_a = 0, mean_b = 0;  // Σx / n
  double ss_a = 0, ss_b = 0;      // Σ (x - mean)²
};

// The moments of the samples each times `scale` (a power of two, so every product is exact).
// Both groups must hold at least one sample.
TwoSample two_sample(std::span<const double> a, std::span<const double> b, double scale = 1.0);

// The smallest k >= 0 for which every finite sample of both groups times 2^-k lies below 2^240 in
// magnitude (NaN and infinities are left out); 0 when no sample reaches 2^240.
int overflow_shift(std::span<const double> a, std::span<const double> b);

// Cohen's d: 0 when a group has fewer than 2 samples or the pooled deviation
// sqrt(((ss_a / (n_a - 1)) (n_a - 1) + (ss_b / (n_b - 1)) (n_b - 1)) / (n_a + n_b - 2)) is below
// 1e-12; else (mean_a - mean_b) / pooled. Non-finite samples give NaN or infinite results.
double cohens_d(std::span<const double> a, std::span<const double> b);

// The same three, each asking `stop` between pieces of their passes over the samples (the same
// sums in the same order, so the same bits); nothing when it said stop.
std::optional<TwoSample> two_sample(std::span<const double> a, std::span<const double> b, double scale,
                                    InterruptCounter& stop);
std::optional<int> overflow_shift(std::span<const double> a, std::span<const double> b, InterruptCounter& stop);
std::optional<double> cohens_d(std::span<const double> a, std::span<const double> b, InterruptCounter& stop);

// The most units the asking forms count for each sample of the two groups.
inline constexpr std::uint64_t kTwoSampleWork = 2;
inline constexpr std::uint64_t kOverflowShiftWork = 1;
inline constexpr std::uint64_t kCohensDWork = 2 * kTwoSampleWork + kOverflowShiftWork;
// A two-sample test's passes: the moments, the scaled moments, the shift and Cohen's d.
inline constexpr std::uint64_t kTwoSampleTestWork = 2 * kTwoSampleWork + kOverflowShiftWork + kCohensDWork;

// Whether a fresh InterruptCounter may ask before `samples` samples at `work` units each are
// counted. When not, a call that would make one for its passes can run the plain forms instead:
// they give the same, and it would ask nothing.
inline bool fresh_counter_may_ask(std::size_t samples, std::uint64_t work) {
  return interrupt_work({samples, work}) >= kInterruptCheckWork;
}

// The passes as a test takes them: the plain forms, or the asking ones (nothing when `stop` said
// stop).
struct PlainPasses {
  std::optional<TwoSample> two_sample(std::span<const double> a, std::span<const double> b, double scale) {
    return moments::two_sample(a, b, scale);
  }
  std::optional<int> overflow_shift(std::span<const double> a, std::span<const double> b) {
    return moments::overflow_shift(a, b);
  }
  std::optional<double> cohens_d(std::span<const double> a, std::span<const double> b) {
    return moments::cohens_d(a, b);
  }
};
struct AskingPasses {
  InterruptCounter& stop;
  std::optional<TwoSample> two_sample(std::span<const double> a, std::span<const double> b, double scale) {
    return moments::two_sample(a, b, scale, stop);
  }
  std::optional<int> overflow_shift(std::span<const double> a, std::span<const double> b) {
    return moments::overflow_shift(a, b, stop);
  }
  std::optional<double> cohens_d(std::span<const double> a, std::span<const double> b) {
    return moments::cohens_d(a, b, stop);
  }
};

}  // namespace velk::moments
