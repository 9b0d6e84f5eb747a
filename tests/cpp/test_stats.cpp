#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dynamics/seed.hpp"
#include "sim/y4q1_stats.hpp"

namespace {

// The least-squares fit as the plain loops form it: the Vandermonde matrix, every sum of the
// normal equations down its columns over the points in order from zero, then the elimination
// with partial pivoting and the back substitution. Nothing when the system is singular.
std::optional<std::vector<double>> plain_polyfit(const std::vector<double>& x, const std::vector<double>& y,
                                                 std::size_t degree) {
  const std::size_t n = x.size(), D = degree + 1;
  std::vector<double> V(n * D);
  for (std::size_t i = 0; i < n; ++i) {
    double p = 1.0;
    for (std::size_t j = 0; j < D; ++j) {
      V[i * D + j] = p;
      p = p * x[i];
    }
  }
  std::vector<double> A(D * D), rhs(D);
  for (std::size_t r = 0; r < D; ++r) {
    for (std::size_t c = 0; c < D; ++c) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += V[i * D + r] * V[i * D + c];
      A[r * D + c] = s;
    }
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += V[i * D + r] * y[i];
    rhs[r] = s;
  }
  for (std::size_t k = 0; k < D; ++k) {
    std::size_t piv = k;
    double best = std::fabs(A[k * D + k]);
    for (std::size_t r = k + 1; r < D; ++r)
      if (std::fabs(A[r * D + k]) > best) {
        best = std::fabs(A[r * D + k]);
        piv = r;
      }
    if (!(best >= 1e-300)) return std::nullopt;
    for (std::size_t m = 0; m < D; ++m) std::swap(A[k * D + m], A[piv * D + m]);
    std::swap(rhs[k], rhs[piv]);
    for (std::size_t l = k + 1; l < D; ++l) {
      const double f = A[l * D + k] / A[k * D + k];
      for (std::size_t m = k; m < D; ++m) A[l * D + m] -= f * A[k * D + m];
      rhs[l] -= f * rhs[k];
    }
  }
  std::vector<double> c(D);
  for (std::size_t s = D; s-- > 0;) {
    double acc = 0.0;
    for (std::size_t m = s + 1; m < D; ++m) acc += A[s * D + m] * c[m];
    c[s] = (rhs[s] - acc) / A[s * D + s];
  }
  return std::vector<double>(c.rbegin(), c.rend());
}

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

struct FitCase {
  std::string name;
  std::vector<double> x, y;
  std::size_t degree;
};

std::vector<double> spaced(std::size_t n, double lo, double hi) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = n == 1 ? lo : lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
  return v;
}

}  // namespace

// The fit gives the bits of the plain loops (every sum one chain over the points in order) on
// every shape its sums take apart differently: row widths of each remainder of the sums' tiles,
// points in one block or many (the blocks' rows fewer as the degree grows), as many points as
// coefficients, scales near overflow and underflow, zeros of either sign, infinities and NaN.
TEST(Polyfit, KeepsTheBitsOfThePlainLoops) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal;
  auto noise = [&](std::size_t n, double scale) {
    std::vector<double> v(n);
    for (double& t : v) t = scale * normal(gen);
    return v;
  };
  std::vector<FitCase> cases;
  for (std::size_t degree = 0; degree <= 17; ++degree)
    cases.push_back({"width " + std::to_string(degree + 2), spaced(50, -1.0, 1.0), noise(50, 1.0), degree});
  for (auto [n, degree] : {std::pair<std::size_t, std::size_t>{3000, 1}, {5000, 3}, {2001, 10}, {4100, 40},
                           {1, 0}, {2, 1}, {9, 8}})
    cases.push_back({"n " + std::to_string(n) + " degree " + std::to_string(degree), noise(n, 1.0), noise(n, 1.0),
                     degree});
  // Rows wider than a block's share of the cache (blocks of the fewest rows), and more columns
  // than a strip of the copy below the diagonal.
  for (auto [n, degree] : {std::pair<std::size_t, std::size_t>{530, 520}, {700, 699}, {1000, 130}})
    cases.push_back({"n " + std::to_string(n) + " degree " + std::to_string(degree), spaced(n, -1.0, 1.0),
                     noise(n, 1.0), degree});
  for (double scale : {1e-200, 1e-80, 1e80, 1e150})
    cases.push_back({"scale " + std::to_string(std::log10(scale)), noise(300, scale), noise(300, scale), 3});
  cases.push_back({"ill-conditioned", spaced(500, 1000.0, 1001.0), noise(500, 1.0), 12});
  cases.push_back({"repeated points", {1, 1, 1, 2, 2, 2}, {1, 2, 3, 4, 5, 6}, 2});
  cases.push_back({"negative zeros", std::vector<double>(20, -0.0), std::vector<double>(20, -0.0), 0});
  cases.push_back({"negative zero y", spaced(20, -1.0, 1.0), std::vector<double>(20, -0.0), 5});
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (double bad : {inf, -inf, nan, 1e200}) {
    for (std::size_t degree : {0, 1, 4, 11}) {
      auto x = spaced(40, -1.0, 1.0), y = noise(40, 1.0);
      y[7] = bad;
      cases.push_back({"y " + std::to_string(bad) + " degree " + std::to_string(degree), x, y, degree});
      x[33] = bad;
      cases.push_back({"x " + std::to_string(bad) + " degree " + std::to_string(degree), x, noise(40, 1.0), degree});
    }
  }
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = plain_polyfit(c.x, c.y, c.degree);
    const auto got = velk::sim::polyfit(c.x, c.y, c.degree);
    if (!want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid input: polyfit: singular system");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t k = 0; k < want->size(); ++k) {
      // A NaN's payload is the hardware's choice between two NaN operands; any NaN is that NaN.
      if (std::isnan((*want)[k]))
        EXPECT_TRUE(std::isnan((*got)[k])) << k;
      else
        EXPECT_EQ(bits((*got)[k]), bits((*want)[k])) << k << ": " << (*got)[k] << " against " << (*want)[k];
    }
  }
}

TEST(Polyfit, RefusesWhatItCannotFit) {
  EXPECT_EQ(velk::sim::polyfit(std::vector<double>{0, 1}, std::vector<double>{1, 2, 3}, 1).error().message(),
            "invalid input: polyfit: x and y length mismatch");
  EXPECT_EQ(velk::sim::polyfit(std::vector<double>{0, 1}, std::vector<double>{1, 2}, 2).error().message(),
            "invalid input: polyfit: not enough points for the requested degree");
  EXPECT_EQ(velk::sim::polyfit(std::vector<double>{}, std::vector<double>{}, 0).error().message(),
            "invalid input: polyfit: not enough points for the requested degree");
  EXPECT_EQ(velk::sim::polyfit(std::vector<double>{0, 1}, std::vector<double>{1, 2}, UINT64_MAX).error().message(),
            "invalid input: polyfit: not enough points for the requested degree");
  EXPECT_EQ(velk::sim::polyfit(std::vector<double>(5, 3.0), std::vector<double>(5, 1.0), 1).error().message(),
            "invalid input: polyfit: singular system");
}

namespace {

// The percentile bootstrap as the plain loops form it: the means resample after resample from one
// stream, one stable sort of them all, the bounds between neighbouring means, and the sums over
// the sorted means.
std::array<double, 5> plain_bootstrap(const std::vector<double>& values, std::size_t resamples, double alpha,
                                      std::uint64_t seed) {
  const std::size_t n = values.size();
  const double nd = static_cast<double>(n);
  velk::Seed stream(seed, velk::sim::kBootstrapKey);
  std::vector<double> means(resamples);
  for (double& m : means) {
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double p = stream.next_f64() * nd;
      s += values[std::min(n - 1, p > 0 ? static_cast<std::size_t>(p) : std::size_t{0})];
    }
    m = s / nd;
  }
  std::stable_sort(means.begin(), means.end());
  auto at = [&](double p) {
    const auto lo = static_cast<std::size_t>(std::floor(p)), hi = static_cast<std::size_t>(std::ceil(p));
    if (lo == hi) return means[lo];
    const double frac = p - static_cast<double>(lo);
    return (1.0 - frac) * means[lo] + frac * means[hi];
  };
  const double last = static_cast<double>(resamples - 1);
  const double lower = at(((alpha * 100.0) * 0.5 / 100.0) * last);
  const double upper = at((((1.0 - 0.5 * alpha) * 100.0) / 100.0) * last);
  double sv = 0.0, sm = 0.0, ss = 0.0;
  for (double v : values) sv += v;
  for (double m : means) sm += m;
  const double bm = sm / static_cast<double>(resamples);
  for (double m : means) ss += (m - bm) * (m - bm);
  return {sv / nd, lower, upper, upper - lower, std::sqrt(ss / static_cast<double>(resamples))};
}

}  // namespace

// The bootstrap orders its means in runs and merges that ask between pieces: every count of
// resamples, around the runs' length and its multiples (merges whose shorter run is the left one
// or the right one), gives the bits of one stable sort, in its bounds and in the spread summed
// over the sorted means; so do means that repeat (few values) and means near overflow.
TEST(Bootstrap, KeepsTheBitsOfOneSort) {
  std::mt19937_64 gen(4);
  std::normal_distribution<double> normal;
  std::vector<double> spread(9);
  for (double& v : spread) v = normal(gen);
  const std::vector<std::vector<double>> value_sets = {spread, {1.0, 2.0}, {-0.0, 0.0, 3.0}, {1e308, -1e308, 5e307}};
  for (const auto& values : value_sets)
    for (std::size_t resamples : {1, 2, 4095, 4096, 4097, 8192, 8197, 12289, 3 * 4096 + 1, 40000, 70001}) {
      SCOPED_TRACE(std::to_string(values.size()) + " values, " + std::to_string(resamples) + " resamples");
      for (double alpha : {0.05, 0.0, 2.0}) {
        const auto want = plain_bootstrap(values, resamples, alpha, 17);
        const auto got = velk::sim::bootstrap_ci(values, resamples, alpha, 17);
        ASSERT_TRUE(got);
        for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(bits((*got)[k]), bits(want[k])) << k << " alpha " << alpha;
      }
    }
}

// The circular autocorrelation goes four lags to a pass: every count of lags (whole passes and
// the rest), lags up to half the profile and beyond, give the bits of one sum per lag with the
// index taken modulo the length.
TEST(SpatialCorrelation, KeepsTheBitsOfOneSumPerLag) {
  std::mt19937_64 gen(8);
  std::normal_distribution<double> normal;
  for (std::size_t n : {2, 3, 7, 8, 9, 64, 1001}) {
    std::vector<double> values(n);
    for (double& v : values) v = normal(gen) + 0.01 * static_cast<double>(n);
    double total = 0.0;
    for (double v : values) total += v;
    const double mean = total / static_cast<double>(n);
    std::vector<double> d(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) d[i] = values[i] - mean;
    for (double v : d) ss += v * v;
    const double var = ss / static_cast<double>(n);
    for (std::uint64_t max_lag : {0, 1, 2, 3, 4, 5, 8, 50, 600, 1 << 20}) {
      SCOPED_TRACE(std::to_string(n) + " values, max_lag " + std::to_string(max_lag));
      const auto got = velk::sim::spatial_correlation(values, max_lag);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), std::min<std::uint64_t>(n / 2, max_lag) + 1);
      for (std::size_t tau = 0; tau < got->size(); ++tau) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += d[i] * d[(i + n - tau) % n];
        EXPECT_EQ(bits((*got)[tau]), bits((s / static_cast<double>(n)) / var)) << tau;
      }
    }
  }
}
