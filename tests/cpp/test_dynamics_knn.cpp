#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dynamics/coupling.hpp"
#include "dynamics/seed.hpp"

using namespace velk;
using Lists = std::vector<std::vector<std::size_t>>;

TEST(PhaseKnn, SmallCasesByRank) {
  const std::vector<double> p{0.5, 0.1, 0.3};
  auto r = build_phase_knn_index(p, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Lists{{2, 1}, {0, 2}, {1, 0}}));

  const std::vector<double> eq{0.2, 0.2, 0.2};
  EXPECT_EQ(*build_phase_knn_index(eq, 1), (Lists{{1}, {2}, {0}}));

  // N = 4, k = 3: predecessor first, then two successors.
  const std::vector<double> q{0.0, 1.0, 2.0, 3.0};
  EXPECT_EQ(*build_phase_knn_index(q, 3), (Lists{{3, 1, 2}, {0, 2, 3}, {1, 3, 0}, {2, 0, 1}}));

  // k = 0: empty lists.
  EXPECT_EQ(*build_phase_knn_index(q, 0), (Lists{{}, {}, {}, {}}));
  const std::vector<double> one{1.0};
  EXPECT_EQ(*build_phase_knn_index(one, 0), (Lists{{}}));
}

TEST(PhaseKnn, TotalOrderPutsNegativeZeroFirst) {
  // -0.0 at the larger index still sorts before +0.0: order is 1, 0, 2.
  const std::vector<double> p{0.0, -0.0, 1.0};
  EXPECT_EQ(*build_phase_knn_index(p, 1), (Lists{{2}, {0}, {1}}));
  // Negative phases come before positive ones, the most negative first.
  const std::vector<double> m{-1.0, -2.0, 0.5};
  EXPECT_EQ(*build_phase_knn_index(m, 1), (Lists{{2}, {0}, {1}}));
}

TEST(PhaseKnn, Errors) {
  EXPECT_EQ(build_phase_knn_index(std::vector<double>{}, 0).error().message(),
            "oscillator population is empty");
  EXPECT_EQ(build_phase_knn_index(std::vector<double>{1.0}, 1).error().message(),
            "invalid k-NN count: k=1 must be less than N=1");
  std::vector<double> p(6, 0.5);
  p[4] = std::nan("");
  p[5] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(build_phase_knn_index(p, 2).error().message(),
            "non-finite value in `phase` at index 4: NaN");
  // k is checked before the phases.
  EXPECT_EQ(build_phase_knn_index(p, 6).error().message(),
            "invalid k-NN count: k=6 must be less than N=6");
}

TEST(PhaseKnn, ParallelSortMatchesSequential) {
  // Many ties (coarse phases, both zeros) so the index tie-break matters.
  Seed seed(3, 77);
  const std::size_t n = 50000;
  std::vector<double> p(n);
  for (auto& x : p) {
    const double u = std::floor(seed.next_f64() * 64.0) / 10.0;
    x = (seed.next_u64() & 1) ? -u : u;  // includes -0.0 and +0.0
  }
  for (std::size_t k : {std::size_t{1}, std::size_t{7}, std::size_t{10}}) {
    auto a = build_phase_knn_index_with(p, k, false);
    auto b = build_phase_knn_index_with(p, k, true);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    for (std::size_t i = 0; i < n; i += 997) {
      ASSERT_EQ((*a)[i].size(), k);
      for (auto j : (*a)[i]) EXPECT_NE(j, i);
    }
  }
  EXPECT_EQ(*build_phase_knn_index(p, 5), *build_phase_knn_index_with(p, 5, false));
}

// The sequential sort starts from the order found by the previous call on the thread: nearly
// equal, unrelated, reversed and tied phase sets in a row must all give the fully sorted index.
TEST(PhaseKnn, OrderIndependentOfPreviousCalls) {
  Seed seed(7, 3);
  const std::size_t n = 300;
  std::vector<std::vector<double>> sets;
  std::vector<double> base(n);
  for (double& p : base) p = seed.next_f64() * 6.283185307179586;
  sets.push_back(base);
  std::vector<double> nudged = base;
  for (std::size_t i = 0; i < n; ++i) nudged[i] += 1e-3 * std::sin(static_cast<double>(i));
  sets.push_back(nudged);
  std::vector<double> other(n);
  for (double& p : other) p = seed.next_f64() * 6.283185307179586;
  sets.push_back(other);
  std::vector<double> reversed(n);
  for (std::size_t i = 0; i < n; ++i) reversed[i] = static_cast<double>(n - i);
  sets.push_back(reversed);
  std::vector<double> tied(n, 1.0);
  tied[5] = -0.0;
  tied[7] = 0.0;
  sets.push_back(tied);
  sets.push_back(base);
  for (const auto& s : sets) {
    const auto want = build_phase_knn_index_with(s, 5, true);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(*build_phase_knn_index_with(s, 5, false), *want);
    EXPECT_EQ(*build_phase_knn_order(s, 5), *build_phase_knn_order(s, 5));
  }
}
