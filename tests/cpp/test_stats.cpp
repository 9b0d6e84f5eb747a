#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
