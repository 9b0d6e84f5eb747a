// The assignment solver against brute force, its tie rules and its behaviour on forbidden and
// huge costs; the significance helpers against the standard library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "base/maths.hpp"
#include "daemon/assignment.hpp"
#include "daemon/mot.hpp"
#include "train/stats.hpp"

namespace {

using velk::daemon::Assignment;
using velk::daemon::CostMatrix;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The solver's pairs (no interrupt probe is installed here).
Assignment solved(const CostMatrix& c) { return *velk::daemon::solve_assignment(c); }

CostMatrix matrix(std::vector<std::vector<double>> rows) {
  CostMatrix c(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (std::size_t i = 0; i < c.rows; ++i)
    for (std::size_t j = 0; j < c.cols; ++j) c.at(i, j) = rows[i][j];
  return c;
}

// The best (most pairs, then least cost) assignment without forbidden pairs, by enumeration.
std::pair<std::size_t, double> brute_force(const CostMatrix& c) {
  const bool wide = c.cols >= c.rows;
  const std::size_t small = wide ? c.rows : c.cols, big = wide ? c.cols : c.rows;
  std::vector<std::size_t> perm(big);
  std::iota(perm.begin(), perm.end(), 0);
  std::pair<std::size_t, double> best{0, 0.0};
  do {
    std::size_t pairs = 0;
    double total = 0.0;
    for (std::size_t k = 0; k < small; ++k) {
      const double x = wide ? c.at(k, perm[k]) : c.at(perm[k], k);
      if (std::isfinite(x)) {
        ++pairs;
        total += x;
      }
    }
    if (pairs > best.first || (pairs == best.first && total < best.second)) best = {pairs, total};
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

TEST(Assignment, MatchesBruteForceWithForbiddenPairs) {
  std::mt19937_64 g(42);
  std::uniform_real_distribution<double> u(-5.0, 5.0), p(0.0, 1.0);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + g() % 6, m = 1 + g() % 6;
    const double forbid = (trial % 4) * 0.25;
    CostMatrix c(n, m);
    for (double& x : c.data) x = p(g) < forbid ? (g() % 2 ? kNaN : kInf) : u(g);
    const Assignment a = solved(c);
    const auto [pairs, total] = brute_force(c);
    ASSERT_EQ(a.size(), pairs) << "trial " << trial;
    double sum = 0.0;
    std::vector<char> rows(n), cols(m);
    for (const auto& [i, j] : a) {
      ASSERT_TRUE(std::isfinite(c.at(i, j)));
      ASSERT_FALSE(rows[i]++);
      ASSERT_FALSE(cols[j]++);
      sum += c.at(i, j);
    }
    EXPECT_NEAR(sum, total, 1e-9) << "trial " << trial;
  }
}

// The solver as its rules state it, step by step: every step scans all columns, and the deltas go
// into the potentials and the minima in place. The oracle for the pairs, ties included.
Assignment reference_hungarian(const CostMatrix& cost) {
  const std::size_t n = cost.rows, m = cost.cols;
  std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0), minv(m + 1);
  std::vector<std::size_t> p(m + 1, 0), way(m + 1, 0);
  std::vector<char> used(m + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    bool found = true;
    do {
      used[j0] = 1;
      const std::size_t i0 = p[j0];
      double delta = kInf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const double cur = (cost.at(i0 - 1, j - 1) - u[i0]) - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      if (j1 == 0) {
        found = false;
        break;
      }
      for (std::size_t j = 0; j <= m; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    if (!found) continue;
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  Assignment out;
  for (std::size_t j = 1; j <= m; ++j)
    if (p[j] != 0) out.emplace_back(p[j] - 1, j - 1);
  return out;
}

TEST(Assignment, EveryFormReturnsTheReferencePairs) {
  // Matrices shaped like the rest of a tracking frame (whole rows and columns of one large cost,
  // the forbidden pairs of solve_assignment), with heavy ties and signed zeros, on every
  // instruction-set form: the same pairs as the reference, in the same order.
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double values[] = {0.0, -0.0, 1.0, 2.0, 0.5};
  std::vector<std::pair<CostMatrix, Assignment>> cases;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 1 + g() % (trial % 10 == 0 ? 200 : 24);
    const std::size_t m = n + g() % (trial % 10 == 0 ? 60 : 8);
    const double frac = u(g), big = 2.0 * static_cast<double>(n) * 3.0 + 1.0;
    std::vector<char> row_out(n), col_out(m);
    for (auto& x : row_out) x = u(g) < frac;
    for (auto& x : col_out) x = u(g) < frac;
    CostMatrix c(n, m);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < m; ++j) {
        const double x = trial % 3 == 0 ? u(g) : trial % 3 == 1 ? values[g() % 5] : static_cast<double>(g() % 3);
        c.at(i, j) = row_out[i] || col_out[j] || u(g) < 0.1 ? big : x;
      }
    cases.emplace_back(c, reference_hungarian(c));
  }
  for (auto form : {velk::maths::Form::scalar, velk::maths::Form::avx2, velk::maths::Form::avx512}) {
    if (!velk::maths::force_form(form)) continue;
    for (std::size_t k = 0; k < cases.size(); ++k)
      ASSERT_EQ(*velk::daemon::hungarian(cases[k].first), cases[k].second)
          << velk::maths::form_name(form) << " case " << k;
  }
  velk::maths::reset_form();
}

TEST(Assignment, OrderAndTies) {
  // Wide: ordered by column; tall: ordered by row.
  const Assignment wide = solved(matrix({{3, 1, 9}, {1, 8, 9}}));
  EXPECT_EQ(wide, (Assignment{{1, 0}, {0, 1}}));
  const Assignment tall = solved(matrix({{9, 1}, {1, 9}, {0, 0}}));
  EXPECT_EQ(tall, (Assignment{{0, 1}, {2, 0}}));
  for (std::size_t n : {1, 3, 5})
    for (std::size_t m : {1, 3, 5}) {
      const Assignment a = solved(CostMatrix(n, m, 2.5));
      ASSERT_EQ(a.size(), std::min(n, m));
      for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k], std::make_pair(k, k));
    }
}

TEST(Assignment, DegenerateMatrices) {
  EXPECT_TRUE(solved(CostMatrix(0, 0)).empty());
  EXPECT_TRUE(solved(CostMatrix(3, 0)).empty());
  EXPECT_TRUE(solved(matrix({{kNaN, kInf}, {-kInf, kNaN}})).empty());
  // A forbidden entry is never returned, even if a row then stays unassigned.
  EXPECT_EQ(solved(matrix({{1, kNaN}, {2, kNaN}})), (Assignment{{0, 0}}));
}

TEST(Assignment, HugeCostsTerminateWithTheScaledPairs) {
  EXPECT_EQ(solved(matrix({{kNaN, kNaN}, {1e308, 0}})), (Assignment{{1, 1}}));
  EXPECT_EQ(solved(matrix({{1e308, -1e308}, {5e307, -1.7e308}})), (Assignment{{0, 0}, {1, 1}}));
  // Scaling by a power of two keeps the pairs of a problem that needs none.
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    CostMatrix c(5, 7), big(5, 7);
    for (std::size_t e = 0; e < c.data.size(); ++e) {
      c.data[e] = u(g);
      big.data[e] = std::ldexp(c.data[e], 1020);
    }
    EXPECT_EQ(solved(c), solved(big));
  }
  // The plain solver leaves a row with no finite reduced cost unassigned instead of looping.
  EXPECT_EQ(*velk::daemon::hungarian(matrix({{kNaN, kNaN}, {1, 0}})), (Assignment{{1, 1}}));
}

TEST(MotAccumulator, ShapeErrorLeavesStateUnchanged) {
  velk::daemon::MotAccumulator acc;
  const std::vector<std::uint64_t> objs{1, 2}, hyps{5};
  auto r = acc.update(0, objs, hyps, {{0.5}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "MOT distance matrix shape mismatch: 2 object id(s), 1 hypothesis id(s), but matrix is 1x1");
  EXPECT_EQ(acc.summary()->num_objects, 0u);
  ASSERT_TRUE(acc.update(0, objs, hyps, {{kNaN}, {1e308}}).has_value());
  EXPECT_EQ(acc.summary()->num_matches, 1u);
}

TEST(Stats, LogGammaAndBeta) {
  for (double x : {0.1, 0.5, 1.0, 1.5, 2.5, 7.0, 33.3, 250.0, 1e4})
    EXPECT_NEAR(velk::train::log_gamma(x), std::lgamma(x), 1e-12 * std::max(1.0, std::fabs(std::lgamma(x))));
  EXPECT_NEAR(velk::train::log_gamma(0.5), 0.5723649429246995, 1e-15);
  // I_x(a, b) for b = 1/2 against a reference integral: I_x(1, 1) = x.
  const double x = 0.3, a = 1.0, b = 1.0;
  const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
                                b * std::log(1 - x));
  EXPECT_NEAR(front * velk::train::betacf(a, b, x) / a, x, 1e-14);
}

TEST(Stats, PercentileAndErrors) {
  const std::vector<double> v{4, 1, 3, 2};
  EXPECT_EQ(velk::train::percentile(v, 50), 2.5);
  EXPECT_EQ(velk::train::percentile(v, 0), 1.0);
  EXPECT_EQ(velk::train::percentile(v, 100), 4.0);
  EXPECT_EQ(velk::train::percentile(std::vector<double>{7.0}, 30), 7.0);
  EXPECT_TRUE(std::isnan(velk::train::percentile(std::vector<double>{1.0, kNaN, 2.0}, 50)));
  velk::Seed seed(3, 4);
  const velk::Seed before = seed;
  const std::vector<double> two{1.0, 2.0};
  auto e = velk::train::bootstrap_ci(two, 0, seed, kNaN);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "n_bootstrap must be >= 1, got 0");
  EXPECT_EQ(seed, before);
  // One value: no draw is made.
  ASSERT_TRUE(velk::train::bootstrap_ci(std::vector<double>{3.0}, 10, seed, 0.05).has_value());
  EXPECT_EQ(seed, before);
  ASSERT_TRUE(velk::train::bootstrap_ci(two, 10, seed, 0.05).has_value());
  EXPECT_EQ(seed.counter(), before.counter() + 20);
}

}  // namespace
