// Support functions of the training library that work on plain values: shape checks, the
// seeded uniform draw and greedy identity matching.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "train/support.hpp"

namespace tr = velk::train;
using velk::Seed;

TEST(TrainSupport, CheckDims) {
  EXPECT_TRUE((tr::check_dims<2>("coupling", {4, 4}, {4, 4})).has_value());
  auto r = tr::check_dims<2>("coupling", {4, 3}, {4, 4});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "coupling expected shape [4, 4], got [4, 3]");
  auto r1 = tr::check_dims<1>("decay", {0}, {5});
  EXPECT_EQ(r1.error().message(), "decay expected shape [5], got [0]");
}

TEST(TrainSupport, SeededUniformDegenerateRangesDrawNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lo, hi;
  };
  for (Case c : {Case{0.5, 0.5}, Case{1, 0}, Case{nan, 1}, Case{0, inf}, Case{-inf, 0}, Case{0, nan},
                 Case{1, 1 + 0x1p-53}, Case{-1e308, 1e308}}) {
    Seed s(5, 9);
    const Seed before = s;
    const auto v = tr::seeded_uniform_values(3, c.lo, c.hi, s);
    ASSERT_EQ(v.size(), 3u);
    for (double x : v) {
      if (std::isnan(c.lo))
        EXPECT_TRUE(std::isnan(x));
      else
        EXPECT_EQ(x, c.lo);
    }
    EXPECT_EQ(s, before) << c.lo << " " << c.hi;
  }
  Seed s;
  EXPECT_TRUE(tr::seeded_uniform_values(0, -1, 1, s).empty());
  EXPECT_EQ(s.counter(), 0u);
}

TEST(TrainSupport, SeededUniformMatchesManualDraws) {
  Seed s(3, 4), t(3, 4);
  const auto v = tr::seeded_uniform_values(6, -1, 1, s);
  EXPECT_EQ(s.counter(), t.counter() + 6);
  for (double x : v) {
    const double u = static_cast<double>(t.next_u64() >> 11) * 0x1p-53;
    EXPECT_EQ(x, -1 + u * 2);
    EXPECT_GE(x, -1);
    EXPECT_LT(x, 1);
  }
  EXPECT_EQ(s, t);
}

TEST(TrainSupport, SeededUniformStaysBelowHi) {
  // Ranges where lo + (hi - lo) * (1 - 2^-53) would round up to hi; the first needs a scale
  // 2^51 units in the last place below hi - lo, which must not take 2^51 steps to find.
  for (auto [lo, hi] : {std::pair{1.0, 1.0 + 0x1p-51}, std::pair{-0.1, 1e16}, std::pair{0.3, 0.7}}) {
    Seed s(0, 1);
    const auto v = tr::seeded_uniform_values(4000, lo, hi, s);
    for (double x : v) {
      EXPECT_GE(x, lo);
      EXPECT_LT(x, hi);
    }
    // The scale is the largest that keeps the top draw below hi.
    const double scale = Seed::range_scale(lo, hi);
    EXPECT_LT(lo + scale * (1 - 0x1p-53), hi);
    EXPECT_GE(lo + std::nextafter(scale, INFINITY) * (1 - 0x1p-53), hi);
  }
}

TEST(TrainSupport, LinearBound) {
  EXPECT_EQ(tr::linear_bound(4, 2), 1.0);
  EXPECT_EQ(tr::linear_bound(3, 5), std::sqrt(6.0 / 8.0));
}

TEST(TrainSupport, GreedyMatching) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> sim;
    std::size_t rows, cols;
    double threshold;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"best row served first", {0.9, 0.8, 0.95, 0.1}, 2, 2, 0.5, {-1, 0}},
      {"first of equal values", {0.6, 0.6}, 1, 2, 0.5, {0}},
      {"maximum equal to the threshold", {0.5, 0.2}, 1, 2, 0.5, {-1}},
      {"equal maxima: lower row wins", {0.7, 0.1, 0.7, 0.2}, 2, 2, 0.0, {0, -1}},
      {"no fallback to second best", {0.9, 0.85, 0.95, 0.0, 0.1, 0.2}, 3, 2, 0.0, {-1, 0, 1}},
      {"no rows", {}, 0, 5, 0.0, {}},
      {"no columns", {}, 3, 0, 0.0, {-1, -1, -1}},
      {"NaN never replaces the best", {0.7, nan, 0.9}, 1, 3, 0.0, {2}},
      {"NaN in column 0 stays the best and never passes", {nan, 0.9, 0.1, 0.8}, 2, 2, 0.0, {-1, 1}},
      // A NaN maximum sorts first but takes nothing; +inf beats finite values.
      {"infinite maximum", {0.3, inf, 0.0, 0.9}, 2, 2, 0.0, {1, -1}},
      {"negative values against a negative threshold", {-0.5, -0.9}, 1, 2, -0.6, {0}},
      {"-0 sorts after +0", {-0.0, 0.0}, 2, 1, -1.0, {-1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(tr::greedy_match(c.sim, c.rows, c.cols, c.threshold), c.want) << c.what;

  // Many rows with equal maxima keep increasing row order.
  std::vector<double> flat(30 * 2, 0.5);
  auto m = tr::greedy_match(flat, 30, 2, 0.0);
  EXPECT_EQ(m[0], 0);
  for (std::size_t i = 1; i < 30; ++i) EXPECT_EQ(m[i], -1);
}

TEST(TrainSupport, PhaseCoherenceDivisor) {
  EXPECT_EQ(tr::phase_coherence_divisor(4), (2 + 1e-6) * (2 + 1e-6));
  EXPECT_NE(tr::phase_coherence_divisor(4), 4.0);
}
