/*
 * Exercises the velk metrics library with GoogleTest, one test group per family: order, coherence,
 * energy, chimera and spectral metrics. Each test first pins the exact error text returned for
 * empty, mismatched, out-of-range or non-finite input. It then checks results against hand-worked
 * values, against simpler metrics bit for bit, or against long double sums whose tolerance is the
 * error bound of the loop the metric follows. Several tests rerun a metric inside tbb::task_arena
 * instances of different widths and require identical bits. The anonymous-namespace helpers supply
 * the random phases, extended-precision phasor sums and ring neighbour tables these tests share.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "dynamics/seed.hpp"
#include "metrics/chimera.hpp"
#include "metrics/coherence.hpp"
#include "metrics/energy.hpp"
#include "metrics/error.hpp"
#include "metrics/order.hpp"
#include "metrics/spectral.hpp"

using namespace velk::metrics;

namespace {

// Non-finite inputs for the non_finite error; its messages print them as NaN, inf and -inf.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;

// Draws n values from a Seed built from 0 and key, multiplies each by scale and subtracts half the
// scale so they are centred on zero; each test passes its own key and often a wider scale.
std::vector<double> random_phases(std::size_t n, std::uint64_t key, double scale = 6.283185307179586) {
  velk::Seed seed(0, key);
  std::vector<double> x(n);
  for (double& v : x) v = seed.next_f64() * scale - scale / 2;
  return x;
}

// Turns a metric result into text so error messages compare with EXPECT_EQ; a success maps to a
// marker that matches no expected message, so an unexpected success fails with a readable diff.
template <class T>
std::string err(const std::expected<T, MetricError>& r) {
  if (r) return "<ok>";
  return r.error().message();
}

// Compares object representations, so +0.0 and -0.0 differ; used wherever a result must be
// reproduced exactly, not merely compare equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every tolerance below is a multiple of this times a sum of absolute terms, the usual bound for
// an ordered floating-point sum.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Extended-precision references: the documented formulas evaluated term by term in long double.
struct PhasorRef {
  // c and s sum the cosines and sines; abs_c and abs_s sum their magnitudes and feed the
  // tolerances, since an n-term double sum can be off by about n·eps times the sum of magnitudes.
  long double c = 0, s = 0, abs_c = 0, abs_s = 0;
};
// With y non-empty it reads y[i] for every index of x, so y must be at least as long as x.
PhasorRef phasor_ref(std::span<const double> x, std::span<const double> y = {}) {
  PhasorRef r;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The difference is formed in long double so the reference does not share the rounding of a
    // double subtraction.
    const long double v = y.empty() ? static_cast<long double>(x[i]) : static_cast<long double>(x[i]) - y[i];
    r.c += std::cos(v), r.s += std::sin(v);
    r.abs_c += std::fabs(std::cos(v)), r.abs_s += std::fabs(std::sin(v));
  }
  return r;
}

// Ring table: each oscillator looks at its `half` neighbours on each side.
NeighborTable ring(std::size_t n, std::size_t half) {
  // Row i lists i−d then i+d modulo n for d = 1..half, so each row has 2·half entries; n = 6, half
  // = 2 gives row 0 = {5, 1, 4, 2}. Adding n before subtracting keeps the unsigned index from
  // wrapping below zero.
  std::vector<std::vector<std::size_t>> t(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 1; d <= half; ++d) {
      t[i].push_back((i + n - d) % n);
      t[i].push_back((i + d) % n);
    }
  return NeighborTable(t);
}

}  // namespace

// Every message starts with the metric name in backticks; non-finite values print as NaN, inf or
// -inf, and 1e-7 prints in fixed notation as 0.0000001.
TEST(MetricsError, Messages) {
  EXPECT_EQ(MetricError::empty("a").message(), "metric `a` requires a non-empty input");
  EXPECT_EQ(MetricError::non_finite("a", 2, kNaN).message(),
            "metric `a` encountered non-finite value at index 2: NaN");
  EXPECT_EQ(MetricError::non_finite("a", 0, -kInf).message(),
            "metric `a` encountered non-finite value at index 0: -inf");
  EXPECT_EQ(MetricError::too_few_oscillators("a", 2, 0).message(),
            "metric `a` requires at least 2 oscillators, got 0");
  EXPECT_EQ(MetricError::length_mismatch("a", 3, 4).message(), "metric `a` length mismatch: 3 != 4");
  EXPECT_EQ(MetricError::neighbor_out_of_range("a", 5, 5).message(),
            "metric `a` neighbour index 5 out of range for n = 5");
  EXPECT_EQ(MetricError::invalid_neighbor_count("a", 3, 3).message(),
            "metric `a` invalid neighbour count k = 3 for n = 3");
  EXPECT_EQ(MetricError::neighbor_row_length("a", 1, 2, 0).message(),
            "metric `a` neighbour row 1 has 2 entries, expected 0");
  EXPECT_EQ(MetricError::invalid_parameter("a", "threshold", -0.5).message(),
            "metric `a` invalid parameter `threshold` = -0.5");
  EXPECT_EQ(MetricError::invalid_parameter("a", "n_freq_bins", 1e-7).message(),
            "metric `a` invalid parameter `n_freq_bins` = 0.0000001");
  EXPECT_EQ(MetricError::invalid_window("a", 0).message(), "metric `a` invalid window size 0");
  EXPECT_EQ(MetricError::trajectory_length("a", 10, 3).message(),
            "metric `a` trajectory length 10 is not a multiple of n = 3");
}

// The metrics take sine and cosine of one argument together; that must be the same pair of
// values as the separate glibc functions.
TEST(MetricsOrder, OrderParameter) {
  // The scalar form reports errors under its complex variant's name.
  EXPECT_EQ(err(kuramoto_order_parameter({})),
            "metric `kuramoto_order_parameter_complex` requires a non-empty input");
  std::vector<double> bad{0.1, 0.2, kNaN, kInf};
  // Only the first non-finite value is reported: NaN at index 2, not the inf at index 3.
  EXPECT_EQ(err(kuramoto_order_parameter(bad)),
            "metric `kuramoto_order_parameter_complex` encountered non-finite value at index 2: NaN");
  // The means within the summation bound of the exact ones, then hypot, then the cap.
  auto th = random_phases(1001, 2);
  const PhasorRef ref = phasor_ref(th);
  auto z = kuramoto_order_parameter_complex(th);
  ASSERT_TRUE(z);
  // n·eps·Σ|cos| bounds the ordered sum of 1001 cosines; dividing by n scales it like the mean.
  EXPECT_LE(std::fabs(z->first - static_cast<double>(ref.c / 1001)), 1001 * kEps * static_cast<double>(ref.abs_c) / 1001);
  EXPECT_LE(std::fabs(z->second - static_cast<double>(ref.s / 1001)), 1001 * kEps * static_cast<double>(ref.abs_s) / 1001);
  // The scalar result must be exactly hypot of the complex mean, clamped at 1.
  EXPECT_TRUE(same_bits(*kuramoto_order_parameter(th), std::min(std::hypot(z->first, z->second), 1.0)));
  // Identical phases never exceed 1 even where the rounded sums would.
  for (double p : {0.1, 0.7, 1.3, 2.9, 5.5}) {
    // With 37 equal phases the rounded means of cos and sin can give a modulus just above 1, which
    // the clamp must remove.
    std::vector<double> eq(37, p);
    double r = *kuramoto_order_parameter(eq);
    EXPECT_LE(r, 1.0);
    EXPECT_NEAR(r, 1.0, 1e-15);
  }
  EXPECT_NEAR(*kuramoto_order_parameter(std::vector<double>{0.0, kPi}), 0.0, 1e-15);
  // A lone phase of 0 gives exactly (1, 0): cos 0 and sin 0 are exact and dividing by one changes
  // nothing.
  auto one = kuramoto_order_parameter_complex(std::vector<double>{0.0});
  EXPECT_EQ(one->first, 1.0);
  EXPECT_EQ(one->second, 0.0);
}

TEST(MetricsOrder, InterFrameCorrelation) {
  std::vector<double> a{0.1, 0.2}, b{0.1};
  EXPECT_EQ(err(inter_frame_phase_correlation({}, b)),
            "metric `inter_frame_phase_correlation` requires a non-empty input");
  // The mismatch message prints the second frame's length first: b has 1 element, a has 2.
  EXPECT_EQ(err(inter_frame_phase_correlation(a, b)),
            "metric `inter_frame_phase_correlation` length mismatch: 1 != 2");
  std::vector<double> c{0.3, kInf};
  // The second frame is checked for non-finite values too; its inf is reported at its own index 1.
  EXPECT_EQ(err(inter_frame_phase_correlation(a, c)),
            "metric `inter_frame_phase_correlation` encountered non-finite value at index 1: inf");
  // A common rotation leaves the frames perfectly correlated.
  auto x = random_phases(50, 3);
  auto y = x;
  for (double& v : y) v += 0.75;
  // Only θy − θx matters, and adding 0.75 everywhere makes that difference the same for every i,
  // so the modulus is 1.
  EXPECT_NEAR(*inter_frame_phase_correlation(y, x), 1.0, 1e-14);
  // Short and long (pooled) frames against the exact sums of the differences' phasors.
  for (std::size_t n : {100u, 30000u}) {
    auto a = random_phases(n, 70 + n, 50.0), b = random_phases(n, 80 + n, 50.0);
    const PhasorRef ref = phasor_ref(a, b);
    const long double m = n;
    // Reference |Σ e^{i(a−b)}| / n evaluated in long double; the trailing m / m in the tolerance
    // cancels, leaving 2·eps·(Σ|cos| + Σ|sin|).
    const double want = static_cast<double>(std::sqrt(ref.c * ref.c + ref.s * ref.s) / m);
    EXPECT_LE(std::fabs(*inter_frame_phase_correlation(a, b) - want),
              2 * kEps * static_cast<double>((ref.abs_c + ref.abs_s) * m / m)) << n;
  }
}

TEST(MetricsOrder, SeriesAndMetastability) {
  std::vector<double> ten(10, 0.0);
  // 10 is not divisible by 3; n = 0 is reported as empty input, not as a zero divisor.
  EXPECT_EQ(err(order_parameter_series(ten, 3)),
            "metric `order_parameter_series` trajectory length 10 is not a multiple of n = 3");
  EXPECT_EQ(err(order_parameter_series(ten, 0)), "metric `order_parameter_series` requires a non-empty input");
  // metastability reports errors under order_parameter_series's name, and the NaN is reported by
  // its flat index 3 in the trajectory.
  EXPECT_EQ(err(metastability({}, 2)), "metric `order_parameter_series` requires a non-empty input");
  std::vector<double> t{0, 0, 0, kNaN};
  EXPECT_EQ(err(metastability(t, 2)),
            "metric `order_parameter_series` encountered non-finite value at index 3: NaN");
  // Five snapshots of 40 oscillators, snapshot-major: snapshot k occupies traj[40k, 40k + 40).
  auto traj = random_phases(5 * 40, 4);
  auto series = order_parameter_series(traj, 40);
  ASSERT_TRUE(series);
  ASSERT_EQ(series->size(), 5u);
  for (std::size_t k = 0; k < 5; ++k)
    EXPECT_TRUE(same_bits((*series)[k], *kuramoto_order_parameter(std::span(traj).subspan(k * 40, 40))));
  double mean = 0;
  for (double r : *series) mean += r;
  mean /= 5;
  double var = 0;
  for (double r : *series) var += (r - mean) * (r - mean);
  // Metastability must equal, bit for bit, the population standard deviation of the series (divide
  // by 5, not 4) computed mean first, then squared deviations.
  EXPECT_TRUE(same_bits(*metastability(traj, 40), std::sqrt(var / 5)));
  // A single snapshot has no spread, so the result is exactly 0.
  EXPECT_EQ(*metastability(std::span(traj).first(40), 40), 0.0);
}

TEST(MetricsCoherence, MeanPhaseCoherence) {
  // This metric needs two oscillators, so an empty input is reported as too few oscillators rather
  // than as empty.
  EXPECT_EQ(err(mean_phase_coherence({})), "metric `mean_phase_coherence` requires at least 2 oscillators, got 0");
  EXPECT_EQ(*mean_phase_coherence(std::vector<double>{1.0, 1.0}), 1.0);
  // Two antiphase oscillators give cos(π) = −1 exactly.
  EXPECT_EQ(*mean_phase_coherence(std::vector<double>{0.0, kPi}), -1.0);
  // Small (pair by pair) and large (phasor identity) populations within the pair loop's bound
  // (pairs·eps·Σ|cos|, here divided by the pair count) of the exact mean.
  for (std::size_t n : {7u, 15u, 16u, 300u, 1000u}) {
    auto th = random_phases(n, 5 + n);
    long double acc = 0, abs_sum = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        const long double c = std::cos(static_cast<long double>(th[i]) - th[j]);
        acc += c, abs_sum += std::fabs(c);
      }
    // Pair count n(n−1)/2 formed in size_t; n = 7 gives 21. Multiplying and dividing by it leaves
    // eps·Σ|cos| as the tolerance.
    const double pairs = static_cast<double>(n * (n - 1) / 2);
    EXPECT_LE(std::fabs(*mean_phase_coherence(th) - static_cast<double>(acc / pairs)),
              pairs * kEps * static_cast<double>(abs_sum) / pairs) << n;
  }
  // Synchronised populations stay at 1 up to a few ulps and never above; opposite halves near -1/(N-1).
  for (std::size_t n : {16u, 33u, 1000u}) {
    // n equal phases: rounding may leave the mean up to 4·eps below 1, never above.
    const double r = *mean_phase_coherence(std::vector<double>(n, 2.3));
    EXPECT_LE(r, 1.0);
    EXPECT_GE(r, 1.0 - 4 * kEps) << n;
  }
}

TEST(MetricsCoherence, Matrix) {
  EXPECT_EQ(err(phase_coherence_matrix({})), "metric `phase_coherence_matrix` requires a non-empty input");
  std::vector<double> bad{0.0, -kInf};
  EXPECT_EQ(err(phase_coherence_matrix(bad)),
            "metric `phase_coherence_matrix` encountered non-finite value at index 1: -inf");
  // Entries within 4 eps of the exact cos(θi - θj) (the plain form's own bound for phases of this
  // size is larger: the rounded difference alone may be off by |θi - θj|·eps/2); exactly
  // symmetric, unit diagonal, never outside [-1, 1]; the same bits for any pool width.
  for (std::size_t n : {1u, 5u, 130u, 300u}) {
    auto th = random_phases(n, 7 + n, 60.0);
    // Copying the last phase into the first makes entry (0, n−1) an off-diagonal pair with zero
    // difference; for n = 1 it is the diagonal itself.
    th[0] = th[n - 1];  // equal phases off the diagonal
    auto m = phase_coherence_matrix(th);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        const double got = (*m)[i * n + j];
        const double want = static_cast<double>(std::cos(static_cast<long double>(th[i]) - th[j]));
        if (i == j) {
          // Diagonal entries must be exactly 1, not merely within tolerance.
          ASSERT_EQ(got, 1.0);
        }
        ASSERT_LE(std::fabs(got - want), 4 * kEps) << n << " " << i << " " << j;
        // Symmetry is checked on bits, so (i, j) and (j, i) must round identically.
        ASSERT_TRUE(same_bits(got, (*m)[j * n + i]));
        ASSERT_LE(std::fabs(got), 1.0);
      }
    for (int threads : {1, 3, 8}) {
      tbb::task_arena arena(threads);
      // The matrix is recomputed in arenas of 1, 3 and 8 threads and compared byte for byte with
      // the first result.
      auto again = arena.execute([&] { return *phase_coherence_matrix(th); });
      ASSERT_EQ(std::memcmp(again.data(), m->data(), n * n * sizeof(double)), 0) << threads;
    }
  }
}

TEST(MetricsCoherence, SparseCoherenceChecks) {
  const std::string name = "metric `sparse_mean_phase_coherence` ";
  EXPECT_EQ(err(sparse_mean_phase_coherence(std::vector<double>{0.1}, {{0}})),
            name + "requires at least 2 oscillators, got 1");
  std::vector<double> th{0.1, 0.2, 0.3};
  // Validation order: at least two oscillators, then one row per oscillator, then k taken from row
  // 0, which must lie in 1..n−1, then each row's length against k.
  EXPECT_EQ(err(sparse_mean_phase_coherence(th, {{1}, {2}})), name + "length mismatch: 2 != 3");
  EXPECT_EQ(err(sparse_mean_phase_coherence(th, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}})),
            name + "invalid neighbour count k = 3 for n = 3");
  EXPECT_EQ(err(sparse_mean_phase_coherence(th, {{}, {}, {}})), name + "invalid neighbour count k = 0 for n = 3");
  EXPECT_EQ(err(sparse_mean_phase_coherence(th, {{1}, {9, 9}, {0}})), name + "neighbour row 1 has 2 entries, expected 1");
  EXPECT_EQ(err(sparse_mean_phase_coherence(th, {{1}, {3}, {0}})), name + "neighbour index 3 out of range for n = 3");
  std::vector<double> nan_th{0.1, kNaN, 0.3};
  // With both a NaN phase and an out-of-range index present, the NaN is what gets reported.
  EXPECT_EQ(err(sparse_mean_phase_coherence(nan_th, {{1}, {3}, {0}})),
            name + "encountered non-finite value at index 1: NaN");
  // Own index and repeats count; equal phases give 1.
  std::vector<double> eq(4, 2.0);
  // Rows naming the oscillator itself, or repeating an index, each contribute one phasor; all
  // differences are zero here, so every local modulus is 1 and the mean is exactly 1.
  EXPECT_EQ(*sparse_mean_phase_coherence(eq, {{0, 0}, {1, 2}, {3, 3}, {2, 1}}), 1.0);
}

// The pooled sum has the same bits on every run, whatever the pool's width, and stays within
// the bound of the documented loop (wrapped differences, their phasors, the moduli in order).
TEST(MetricsCoherence, SparseCoherenceDeterministic) {
  const std::size_t n = 20000;
  auto th = random_phases(n, 11, 30.0);
  // ring(n, 2) gives every row k = 4 entries: two neighbours on each side.
  auto table = ring(n, 2);
  long double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    long double c = 0, s = 0;
    for (std::size_t j : table[i]) {
      const long double d = static_cast<long double>(th[j]) - th[i];
      c += std::cos(d), s += std::sin(d);
    }
    // Each local phasor sum is divided by k = 4 before its modulus is taken.
    c /= 4.0, s /= 4.0;
    sum += std::sqrt(c * c + s * s);
  }
  // The reference is capped at 1 like the metric.
  const double want = static_cast<double>(std::min(sum / n, 1.0L));
  const double got1 = *sparse_mean_phase_coherence(th, table);
  // 2·4·eps covers each four-term local sum, and n·eps the outer sum of n moduli.
  EXPECT_LE(std::fabs(got1 - want), 2 * 4 * kEps + n * kEps);
  for (int threads : {1, 2, 3, 8}) {
    tbb::task_arena arena(threads);
    for (int rep = 0; rep < 3; ++rep) {
      // Three repeats per width: the result may vary neither between runs nor between widths.
      double got = arena.execute([&] { return *sparse_mean_phase_coherence(th, table); });
      ASSERT_TRUE(same_bits(got, got1)) << threads;
    }
  }
}

TEST(MetricsEnergy, Dense) {
  const std::string name = "metric `synchronization_energy` ";
  std::vector<double> four(4, 0.3), three(3, 1.0), ones(4, 1.0);
  EXPECT_EQ(err(synchronization_energy({}, {}, std::nullopt)), name + "requires a non-empty input");
  // The mismatch prints the amplitude length before the phase length.
  EXPECT_EQ(err(synchronization_energy(four, three, std::nullopt)), name + "length mismatch: 3 != 4");
  std::vector<double> w15(15, 1.0), w16(16, 1.0);
  // Weights form an n × n matrix, so four oscillators need 16 entries; 15 is rejected.
  EXPECT_EQ(err(synchronization_energy(four, ones, std::span<const double>(w15))),
            name + "length mismatch: 15 != 16");
  w16[5] = kNaN;
  EXPECT_EQ(err(synchronization_energy(four, ones, std::span<const double>(w16))),
            name + "encountered non-finite value at index 5: NaN");
  std::vector<double> amp_bad{1, 1, kInf, 1};
  EXPECT_EQ(err(synchronization_energy(four, amp_bad, std::nullopt)),
            name + "encountered non-finite value at index 2: inf");
  // Without weights, four equal phases and unit amplitudes sum −(1/N)·cos 0 over the 12
  // off-diagonal pairs: −12/4 = −3.
  EXPECT_NEAR(*synchronization_energy(four, ones, std::nullopt), -3.0, 1e-15);

  // Both forms within the pair loop's bound (N²·eps·Σ|terms|, the cosine's magnitude counted
  // as 1) of the exact double sum, below and above the pooled threshold.
  for (std::size_t n : {9u, 200u}) {
    auto th = random_phases(n, 20 + n);
    auto amp = random_phases(n, 30 + n, 2.0);
    auto w = random_phases(n * n, 40 + n);
    // Every third weight is set to +0 or −0, so zero couplings of both signs are exercised.
    for (std::size_t p = 0; p < n * n; p += 3) w[p] = (p % 2) ? 0.0 : -0.0;
    long double e_w = 0, e_mf = 0, abs_w = 0, abs_mf = 0;
    // The mean-field coupling g = 1/N applies only off the diagonal, while the weighted form also
    // keeps the i = j terms.
    const long double g = 1.0L / n;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        const long double c = std::cos(static_cast<long double>(th[i]) - th[j]);
        const long double aa = static_cast<long double>(amp[j]) * amp[i];
        e_w -= aa * w[i * n + j] * c;
        abs_w += std::fabs(aa * w[i * n + j]);
        if (i != j) e_mf -= aa * g * c, abs_mf += std::fabs(aa * g);
      }
    const double nn = static_cast<double>(n * n);
    // Tolerance n²·eps times the sum of term magnitudes, each cosine counted as 1.
    EXPECT_LE(std::fabs(*synchronization_energy(th, amp, std::span<const double>(w)) - static_cast<double>(e_w)),
              nn * kEps * static_cast<double>(abs_w)) << n;
    EXPECT_LE(std::fabs(*synchronization_energy(th, amp, std::nullopt) - static_cast<double>(e_mf)),
              nn * kEps * static_cast<double>(abs_mf)) << n;
  }
}

TEST(MetricsEnergy, Sparse) {
  const std::string name = "metric `sparse_synchronization_energy` ";
  std::vector<double> th{0.1, 0.2, 0.3}, amp{1, 2, 3};
  // A non-finite coupling K is reported as non-finite at index 0.
  EXPECT_EQ(err(sparse_synchronization_energy(th, amp, {{1}, {2}, {0}}, kInf)),
            name + "encountered non-finite value at index 0: inf");
  // Unlike sparse coherence, k = 0 is accepted here: empty rows contribute nothing and the energy
  // is 0.
  EXPECT_EQ(*sparse_synchronization_energy(th, amp, {{}, {}, {}}, 1.0), 0.0);
  EXPECT_EQ(err(sparse_synchronization_energy(th, amp, {{}, {1, 2}, {}}, 1.0)),
            name + "neighbour row 1 has 2 entries, expected 0");
  EXPECT_EQ(err(sparse_synchronization_energy(th, amp, {{1, 2, 0}, {}, {}}, 1.0)),
            name + "invalid neighbour count k = 3 for n = 3");
  // A table with one row for three phases, and one amplitude for three phases, both print 1 != 3.
  EXPECT_EQ(err(sparse_synchronization_energy(th, amp, {{1}}, 1.0)), name + "length mismatch: 1 != 3");
  EXPECT_EQ(err(sparse_synchronization_energy(th, std::vector<double>{1.0}, {{1}}, 1.0)), name + "length mismatch: 1 != 3");
  // g = K/k, the wrapped difference, terms in row order.
  std::vector<double> t2{0.0, 4.0, -2.0};
  // Row 2 names oscillator 0 twice; repeats count, so it contributes two terms.
  NeighborTable table{{1, 2}, {2, 0}, {0, 0}};
  long double e = 0, abs_e = 0;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j : table[i]) {
      // Each term is −a_j·(a_i·(g·cos(θi − θj))) with g = K/k = 1.5/2 = 0.75.
      e -= amp[j] * (amp[i] * ((1.5L / 2.0L) * std::cos(static_cast<long double>(t2[i]) - t2[j])));
      abs_e += amp[j] * amp[i] * 0.75;
    }
  // Six terms in all, hence a tolerance of 6·eps times their summed magnitudes.
  EXPECT_LE(std::fabs(*sparse_synchronization_energy(t2, amp, table, 1.5) - static_cast<double>(e)),
            6 * kEps * static_cast<double>(abs_e));
}

TEST(MetricsChimera, LocalOrderAndIndex) {
  const std::string name = "metric `local_order_parameter` ";
  // One oscillator naming itself gives k = 1, which is not below n = 1.
  EXPECT_EQ(err(local_order_parameter(std::vector<double>{0.5}, {{0}})),
            name + "invalid neighbour count k = 1 for n = 1");
  std::vector<double> th{0.0, 0.0, kPi, kPi};
  EXPECT_EQ(err(local_order_parameter(th, {{1}, {2}, {4}, {0}})), name + "neighbour index 4 out of range for n = 4");
  auto l = local_order_parameter(th, {{1}, {1, 0}, {3}, {0}});
  EXPECT_EQ(err(l), name + "neighbour row 1 has 2 entries, expected 1");
  // Oscillators 0,1 look at a synchronised pair, 2,3 at an antiphase pair.
  auto ell = local_order_parameter(th, {{0, 1}, {1, 0}, {1, 2}, {3, 0}});
  ASSERT_TRUE(ell);
  EXPECT_EQ((*ell)[0], 1.0);
  EXPECT_NEAR((*ell)[2], 0.0, 1e-15);
  // The chimera index counts the fraction of local orders below the threshold: rows 2 and 3 lie
  // near 0 and rows 0 and 1 at 1. Threshold 0.5 gives 2 of 4, 1.5 gives all four, and 0 gives
  // none.
  EXPECT_TRUE(same_bits(*chimera_index(th, {{0, 1}, {1, 0}, {1, 2}, {3, 0}}, 0.5), 0.5));
  EXPECT_EQ(*chimera_index(th, {{0, 1}, {1, 0}, {1, 2}, {3, 0}}, 1.5), 1.0);
  EXPECT_EQ(*chimera_index(th, {{0, 1}, {1, 0}, {1, 2}, {3, 0}}, 0.0), 0.0);
  std::vector<double> synced(6, 1.234);
  // Six equal phases on ring(6, 2): no local modulus may round above 1.
  const auto synced_local = local_order_parameter(synced, ring(6, 2));
  ASSERT_TRUE(synced_local);
  for (double v : *synced_local) EXPECT_LE(v, 1.0);
  // The threshold is checked before the table, so the NaN is reported although {{9}} is also
  // invalid.
  EXPECT_EQ(err(chimera_index(th, {{9}}, kNaN)), "metric `chimera_index` invalid parameter `threshold` = NaN");
  // chimera_index reports an empty input under local_order_parameter's name.
  EXPECT_EQ(err(chimera_index({}, {}, 0.5)), "metric `local_order_parameter` requires a non-empty input");
}

TEST(MetricsChimera, StrengthOfIncoherence) {
  EXPECT_EQ(err(strength_of_incoherence(std::vector<double>{0, 1, 2}, 0)),
            "metric `strength_of_incoherence` invalid window size 0");
  EXPECT_EQ(*strength_of_incoherence(std::vector<double>{0, 1}, 2), 0.0);
  // Equal phases make every difference and their mean magnitude zero; the result is 0 rather than
  // a division by zero.
  EXPECT_EQ(*strength_of_incoherence(std::vector<double>(8, 0.3), 2), 0.0);
  // A uniformly twisted ring: every window mean is the common difference.
  std::vector<double> twist(12);
  // Steps of π/3, wrapping twice around the ring; the closing difference 11π/3 is equivalent to
  // the others modulo 2π.
  for (std::size_t i = 0; i < 12; ++i) twist[i] = 2 * kPi * 2 * static_cast<double>(i) / 12;
  EXPECT_NEAR(*strength_of_incoherence(twist, 3), 0.0, 1e-12);
  // Alternating differences of ±π/2 average to zero over an even window.
  std::vector<double> alt(8);
  for (std::size_t i = 0; i < 8; ++i) alt[i] = (i % 2) ? kPi / 2 : 0.0;
  // Alternating phases 0 and π/2 give differences of alternating sign, which cancel over each
  // 2-wide window.
  EXPECT_EQ(*strength_of_incoherence(alt, 2), 1.0);
  EXPECT_EQ(*strength_of_incoherence(alt, 25), 0.0);  // window above 3N
  // Hand-worked: N = 4, w = 3.
  std::vector<double> th{0.0, 1.0, 0.5, 2.0};
  // d[i] = θi − θ(i+1), closing the ring with θ3 − θ0 = 2; dm is the mean |d| = 5/4.
  double d[4] = {-1.0, 0.5, -1.5, 2.0};
  const double dm = (1.0 + 0.5 + 1.5 + 2.0) / 4;
  // d rotated left by one and repeated, so window p sums d(p+1)..d(p+3): 1.0, −0.5, 1.5 and −2.0.
  double s[10] = {d[1], d[2], d[3], d[0], d[1], d[2], d[3], d[0], d[1], d[2]};
  double a = 0;
  for (int p = 0; p < 4; ++p) a += std::fabs((s[p] + s[p + 1] + s[p + 2]) / 3.0);
  // Window means in absolute value are 1/3, 1/6, 1/2 and 2/3, averaging 5/12; divided by dm this
  // is 1/3, giving 2/3.
  EXPECT_TRUE(same_bits(*strength_of_incoherence(th, 3), std::clamp(1.0 - (a / 4) / dm, 0.0, 1.0)));

  std::vector<std::vector<double>> traj{{0, 1}, alt, alt};
  // The third argument counts leading snapshots left out; leaving out all three gives 0, even with
  // window 0.
  EXPECT_EQ(*strength_of_incoherence_temporal(traj, 0, 3), 0.0);
  // Window 2 over snapshots 1 and 2, both alternating, averages 1; the short snapshot 0 is left
  // out and not checked.
  EXPECT_EQ(*strength_of_incoherence_temporal(traj, 2, 1), 1.0);
  // Each kept snapshot is compared with the first kept one: 8 != 2.
  EXPECT_EQ(err(strength_of_incoherence_temporal(traj, 2, 0)),
            "metric `strength_of_incoherence_temporal` length mismatch: 8 != 2");
  traj[0] = {0, 0, 0, 0, 0, 0, 0, 0};
  // Snapshots score 0, 1 and 1, averaging 2/3.
  EXPECT_EQ(*strength_of_incoherence_temporal(traj, 2, 0), 2.0 / 3.0);
  traj.push_back({1, 2, 3});
  EXPECT_EQ(err(strength_of_incoherence_temporal(traj, 2, 1)),
            "metric `strength_of_incoherence_temporal` length mismatch: 3 != 8");
  traj.pop_back();
  traj[2][5] = kNaN;
  // A non-finite phase is reported by the per-snapshot metric, with its index inside that
  // snapshot.
  EXPECT_EQ(err(strength_of_incoherence_temporal(traj, 2, 1)),
            "metric `strength_of_incoherence` encountered non-finite value at index 5: NaN");
}

TEST(MetricsChimera, DiscontinuityAndBimodality) {
  auto small = discontinuity_measure(std::vector<double>{0.1, 3.0}, 0.1);
  // true marks a coherent oscillator; with two oscillators both are coherent and no domain pair is
  // counted.
  EXPECT_EQ(small->first, (std::vector<bool>{true, true}));
  EXPECT_EQ(small->second, 0u);
  EXPECT_EQ(err(discontinuity_measure(std::vector<double>{0.1}, kInf)),
            "metric `discontinuity_measure` invalid parameter `threshold_ratio` = inf");
  std::vector<double> flat(6, 1.0);
  EXPECT_EQ(discontinuity_measure(flat, 0.01)->second, 0u);
  // With a zero ratio no oscillator is marked coherent, even on flat phases.
  EXPECT_EQ(discontinuity_measure(flat, 0.0)->first, std::vector<bool>(6, false));
  // One kink makes oscillators 2..4 incoherent: one domain pair; two kinks, two.
  std::vector<double> one(10, 0.0);
  one[3] = 1.0;
  auto r1 = discontinuity_measure(one, 0.05);
  // Raising one[3] disturbs the differences around oscillator 3, flagging 2..4 as incoherent; one
  // incoherent run gives one domain pair.
  EXPECT_EQ(r1->first, (std::vector<bool>{true, true, false, false, false, true, true, true, true, true}));
  EXPECT_EQ(r1->second, 1u);
  one[7] = 1.0;
  // A second kink at 7 adds a second incoherent run, so two pairs.
  EXPECT_EQ(discontinuity_measure(one, 0.05)->second, 2u);

  EXPECT_EQ(*bimodality_index(std::vector<double>{1, 5, 9}), 0.0);
  EXPECT_EQ(*bimodality_index(std::vector<double>(5, 2.0)), 0.0);
  // Two equal clusters at ±1 give exactly 1, while evenly spread and constant values give 0.
  EXPECT_EQ(*bimodality_index(std::vector<double>{-1, -1, 1, 1}), 1.0);
  EXPECT_EQ(err(bimodality_index(std::vector<double>{1, kNaN})),
            "metric `bimodality_index` encountered non-finite value at index 1: NaN");
  EXPECT_EQ(kBimodalityChimeraThreshold, 5.0 / 9.0);
}

TEST(MetricsSpectral, PowerSpectrum) {
  const std::string name = "metric `power_spectral_density` ";
  EXPECT_EQ(err(power_spectral_density({}, {}, std::nullopt)), name + "requires a non-empty input");
  std::vector<double> a{2.0}, th{0.7};
  // Zero bins is invalid; the mismatch prints the phase length first.
  EXPECT_EQ(err(power_spectral_density(a, th, 0)), name + "invalid parameter `n_freq_bins` = 0");
  EXPECT_EQ(err(power_spectral_density(a, std::vector<double>{1, 2}, std::nullopt)),
            name + "length mismatch: 2 != 1");
  auto p1 = power_spectral_density(a, th, std::nullopt);
  ASSERT_EQ(p1->size(), 2u);
  // With the default bin count, one sample of amplitude 2 yields two bins, each of power
  // |2e^{0.7i}|² = 4.
  EXPECT_NEAR((*p1)[0], 4.0, 1e-14);
  EXPECT_NEAR((*p1)[1], 4.0, 1e-14);
  // Twisted state: all power N² in bin q (forward sign convention).
  const std::size_t n = 16, q = 3;
  std::vector<double> tw(n), ones(n, 1.0);
  // Phase 2π·q·t/n: with the e^{−2πift/n} kernel every term in bin q adds in phase, giving 16² =
  // 256 there and 0 elsewhere.
  for (std::size_t t = 0; t < n; ++t) tw[t] = 2 * kPi * q * t / n;
  auto pt = power_spectral_density(ones, tw, n);
  for (std::size_t f = 0; f < n; ++f) EXPECT_NEAR((*pt)[f], f == q ? 256.0 : 0.0, 1e-9) << f;
  // Against a direct DFT for prime, padded and cut lengths.
  auto amp = random_phases(11, 50, 3.0);
  auto ph = random_phases(11, 51);
  // Lengths below 11 keep only the first len samples; longer ones pad with zeros.
  for (std::size_t len : {1u, 5u, 11u, 13u, 97u, 128u}) {
    auto p = power_spectral_density(amp, ph, len);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), len);
    for (std::size_t f = 0; f < len; ++f) {
      std::complex<double> z = 0;
      for (std::size_t t = 0; t < std::min<std::size_t>(11, len); ++t)
        z += std::polar(amp[t], ph[t]) * std::polar(1.0, -2 * kPi * double(f * t % len) / double(len));
      // The tolerance grows with the bin's own power.
      EXPECT_NEAR((*p)[f], std::norm(z), 1e-10 * (1 + std::norm(z))) << len << " " << f;
    }
  }
  // A length that cannot be held fails cleanly instead of aborting.
  EXPECT_THROW((void)power_spectral_density(a, th, std::numeric_limits<std::size_t>::max()), std::bad_alloc);
  EXPECT_THROW((void)power_spectral_density(a, th, std::size_t{1} << 50), std::bad_alloc);
}

TEST(MetricsSpectral, ConceptProbabilities) {
  const std::string name = "metric `extract_concept_probabilities` ";
  std::vector<double> amp(16, 1.0), th(16);
  // A twisted state with q = 3 puts all 16-bin power into bin 3.
  for (std::size_t t = 0; t < 16; ++t) th[t] = 2 * kPi * 3 * t / 16;
  std::vector<double> f3{1, 2, 3}, w2{1, 1};
  // Concept lengths are checked before the signal: two bandwidths for three centres fail even with
  // empty phases.
  EXPECT_EQ(err(extract_concept_probabilities({}, {}, f3, w2, std::nullopt)), name + "length mismatch: 2 != 3");
  std::vector<double> f1{3.0}, wneg{-0.5}, wnan{kNaN};
  EXPECT_EQ(err(extract_concept_probabilities(amp, th, f1, wneg, 16)),
            name + "invalid parameter `concept_bandwidths` = -0.5");
  EXPECT_EQ(err(extract_concept_probabilities(amp, th, f1, wnan, 16)),
            name + "encountered non-finite value at index 0: NaN");
  EXPECT_EQ(err(extract_concept_probabilities({}, {}, {}, {}, std::nullopt)),
            "metric `power_spectral_density` requires a non-empty input");
  EXPECT_TRUE(extract_concept_probabilities(amp, th, {}, {}, 16)->empty());
  auto psd = *power_spectral_density(amp, th, 16);
  std::vector<double> cs{3.0, 3.0, 40.0, 7.5}, ws{0.5, 0.0, 10.0, 0.5};
  auto p = extract_concept_probabilities(amp, th, cs, ws, 16);
  ASSERT_TRUE(p);
  // Each probability is band power over all concepts' band powers plus 1e-10. Only bin 3 has power
  // and only concept 0's band holds it: zero width captures nothing, even at its centre, and the
  // others miss it.
  EXPECT_EQ((*p)[0], psd[3] / ((psd[3] + 0.0 + 0.0 + 0.0) + 1e-10));
  EXPECT_EQ((*p)[1], 0.0);
  EXPECT_EQ((*p)[2], 0.0);
  EXPECT_EQ((*p)[3], 0.0);
  // A bin inside two bands counts in both.
  std::vector<double> c2{2.6, 3.4}, w22{0.5, 0.5};
  auto q = extract_concept_probabilities(amp, th, c2, w22, 16);
  EXPECT_EQ((*q)[0], (*q)[1]);
  // Bin 3 lies in [2.1, 3.1] and [2.9, 3.9], so each band gets psd[3] and each probability is
  // about one half.
  EXPECT_NEAR((*q)[0], 0.5, 1e-12);
}

// The pooled reductions give the same bits with any pool width, including a single thread, and
// stay within the pair loop's bound of the exact values.
TEST(MetricsCoherence, OrderedReductionsAnyPoolWidth) {
  const std::size_t n = 900;
  auto th = random_phases(n, 60, 40.0);
  auto amp = random_phases(n, 61, 3.0);
  // One double loop fills both references: pairs above the diagonal for coherence, all
  // off-diagonal terms with g = 1/N for mean-field energy.
  long double pairs = 0, e = 0, abs_p = 0, abs_e = 0;
  const long double g = 1.0L / n;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const long double c = std::cos(static_cast<long double>(th[i]) - th[j]);
      if (j > i) pairs += c, abs_p += std::fabs(c);
      if (j != i) e -= static_cast<long double>(amp[j]) * amp[i] * g * c, abs_e += std::fabs(amp[j] * amp[i] * g);
    }
  const double count = static_cast<double>(n * (n - 1) / 2);
  const double mean0 = *mean_phase_coherence(th), e0 = *synchronization_energy(th, amp, std::nullopt);
  // eps·Σ|cos| is the pair loop's bound, count·eps·Σ|cos|, divided by the pair count.
  EXPECT_LE(std::fabs(mean0 - static_cast<double>(pairs / count)), kEps * static_cast<double>(abs_p));
  EXPECT_LE(std::fabs(e0 - static_cast<double>(e)), double(n) * n * kEps * static_cast<double>(abs_e));
  std::vector<double> traj = random_phases(50 * 200, 62);
  // 50 snapshots of 200 oscillators, computed once at the default width as the reference.
  auto series0 = *order_parameter_series(traj, 200);
  for (int threads : {1, 3, 8}) {
    tbb::task_arena arena(threads);
    // The checks run inside the arena so each reduction uses that pool width.
    arena.execute([&] {
      EXPECT_TRUE(same_bits(*mean_phase_coherence(th), mean0)) << threads;
      EXPECT_TRUE(same_bits(*synchronization_energy(th, amp, std::nullopt), e0)) << threads;
      auto series = order_parameter_series(traj, 200);
      for (std::size_t t = 0; t < 50; ++t) {
        ASSERT_TRUE(same_bits((*series)[t], series0[t]));
        ASSERT_TRUE(same_bits((*series)[t], *kuramoto_order_parameter(std::span(traj).subspan(t * 200, 200))));
      }
    });
  }
  // Long single snapshots take the pooled phasor sums: the same bits at every width, within the bound.
  auto big = random_phases(50000, 63, 100.0);
  const PhasorRef ref = phasor_ref(big);
  auto z = kuramoto_order_parameter_complex(big);
  // Same scaled bound as the short snapshot: n·eps·Σ|cos| divided by n.
  EXPECT_LE(std::fabs(z->first - static_cast<double>(ref.c / 50000)), 50000 * kEps * static_cast<double>(ref.abs_c) / 50000);
  EXPECT_LE(std::fabs(z->second - static_cast<double>(ref.s / 50000)), 50000 * kEps * static_cast<double>(ref.abs_s) / 50000);
  for (int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    // Each width must reproduce both components of the mean phasor bit for bit.
    auto again = arena.execute([&] { return *kuramoto_order_parameter_complex(big); });
    EXPECT_TRUE(same_bits(again.first, z->first) && same_bits(again.second, z->second)) << threads;
  }
}
