/*
 * Checks the sparse coupling matrix. It is built from dense values or from CSR arrays, and each
 * malformed structure is refused with an exact message in a fixed order of checks. A coupling step
 * that reads the caller's raw CSR arrays must report the same first error and give the same bits
 * as the validated matrix. The Kuramoto coupling must equal row-by-row sequential sums on large
 * inputs. The zip-map dispatcher must give identical values at every size tried.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dynamics/seed.hpp"
#include "base/maths.hpp"
#include "sim/compat.hpp"
#include "sim/csr_coupling.hpp"
#include "sim/dispatch.hpp"

using namespace velk;
using namespace velk::sim;

TEST(SparseCouplingTest, FromDense) {
  // For a 2x2 matrix with one nonzero, 1.5 at row 0 and column 1, the arrays are indices {1} and
  // indptr {0, 1, 1}.
  auto s = SparseCoupling::from_dense(std::vector<double>{0, 1.5, 0, 0}, 2, 0.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->matrix().indices, (std::vector<std::size_t>{1}));
  EXPECT_EQ(s->matrix().indptr, (std::vector<std::size_t>{0, 1, 1}));
  // With the threshold at 1.5 that entry is dropped too, so an entry equal to the threshold is not
  // kept.
  auto none = SparseCoupling::from_dense(std::vector<double>{0, 1.5, 0, 0}, 2, 1.5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matrix().data.empty());
  // Non-finite entries are reported by their flat row-major index.
  auto nan = SparseCoupling::from_dense(std::vector<double>{1, 0, 0, NAN}, 2, 0.0);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "non-finite value in `dense matrix` at index 3: NaN");
  // n=2 needs 4 dense values.
  EXPECT_EQ(SparseCoupling::from_dense(std::vector<double>{1, 2, 3}, 2, 0.0).error().message(),
            "dimension mismatch: `dense matrix` expected 4, got 3");
}

// Each case breaks one rule, and the last has indptr ending at nnz yet decreasing at row 1; the
// order is indptr length, nnz, data finiteness, start, monotonicity, column order, column range.
TEST(SparseCouplingTest, FromCsrRefusesMalformedStructure) {
  using V = std::vector<std::size_t>;
  using D = std::vector<double>;
  struct Case {
    V indptr, indices;
    D data;
    std::size_t n;
    std::string text;
  } cases[] = {
      {{0, 1}, {0, 1}, {1, 1}, 3, "dimension mismatch: `indptr` expected 4, got 2"},
      {{0, 2}, {0}, {1, 2}, 1, "dimension mismatch: `indices/data vs nnz` expected 2, got 1"},
      {{0, 1}, {0}, {INFINITY}, 1, "non-finite value in `coupling data` at index 0: inf"},
      {{1, 1, 1}, {0}, {1}, 2, "invalid coupling matrix: indptr must start at 0, got 1"},
      {{0, 2, 1}, {0}, {1}, 2, "invalid coupling matrix: indptr decreases at row 1"},
      {{0, 2, 2}, {1, 0}, {1, 1}, 2, "invalid coupling matrix: column indices of row 0 are not strictly increasing"},
      {{0, 2, 2}, {1, 1}, {1, 1}, 2, "invalid coupling matrix: column indices of row 0 are not strictly increasing"},
      {{0, 1, 1}, {5}, {1}, 2, "invalid coupling matrix: column index 5 out of range for n=2 in row 0"},
      {{0, 2, 1, 2}, {0, 1}, {1, 1}, 3, "invalid coupling matrix: indptr decreases at row 1"},
  };
  for (const auto& c : cases) {
    auto r = SparseCoupling::from_csr(c.indptr, c.indices, c.data, c.n);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
    // The step on raw arrays is compared only where indptr has the n+1 entries it needs.
    if (c.indptr.size() != c.n + 1) continue;
    // The step on the caller's arrays validates while it sums: the same first error, also ahead
    // of a wrong phase length or a non-finite phase.
    for (const D& phase : {D(c.n, 0.5), D(c.n + 1, 0.5), D(c.n, NAN)}) {
      auto step = csr_coupling_step(phase, c.indptr, c.indices, c.data);
      ASSERT_FALSE(step) << c.text;
      EXPECT_EQ(step.error().message(), c.text);
    }
  }
  // An empty system is refused on both paths.
  EXPECT_EQ(SparseCoupling::from_csr(V{0}, V{}, D{}, 0).error().message(), "simulation requires n >= 1, got 0");
  EXPECT_EQ(csr_coupling_step(D{}, V{0}, V{}, D{}).error().message(), "simulation requires n >= 1, got 0");
}

TEST(SparseCouplingTest, StepOnCallersArraysMatchesTheValidatedMatrix) {
  // Large enough for the pooled passes: the result to the bit, then one defect in the last row,
  // then the step's own errors.
  const std::size_t n = 50000;
  Seed seed(4, 4);
  std::vector<std::size_t> indptr{0}, indices;
  std::vector<double> data, phase(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t count = static_cast<std::size_t>(seed.next_f64() * 6.0);
    std::size_t c = 0;
    for (std::size_t q = 0; q < count; ++q) {
      // Columns start at 0 and grow by at least 1 per entry, stopping before n. Each row's columns
      // are therefore strictly increasing and in range, so the structure is valid.
      c += 1 + static_cast<std::size_t>(seed.next_f64() * 9000.0);
      if (c >= n) break;
      indices.push_back(c);
      data.push_back(seed.next_f64() - 0.5);
    }
    indptr.push_back(indices.size());
    phase[i] = seed.next_f64() * 6.283185307179586;
  }
  auto w = SparseCoupling::from_csr(indptr, indices, data, n);
  ASSERT_TRUE(w);
  auto want = csr_coupling_step(phase, *w);
  auto got = csr_coupling_step(phase, indptr, indices, data);
  ASSERT_TRUE(want && got);
  // The raw-array step must equal the validated matrix's result exactly.
  EXPECT_EQ(*got, *want);

  auto bad = indices;
  // Setting the last column to n puts it out of range, in the last row.
  bad.back() = n;
  const std::string text = SparseCoupling::from_csr(indptr, bad, data, n).error().message();
  EXPECT_NE(text.find("column index 50000 out of range"), std::string::npos);
  EXPECT_EQ(csr_coupling_step(phase, indptr, bad, data).error().message(), text);
  auto nan_data = data;
  // A NaN in the middle of data is reported with its index in data.
  nan_data[data.size() / 2] = NAN;
  EXPECT_EQ(csr_coupling_step(phase, indptr, indices, nan_data).error().message(),
            "non-finite value in `coupling data` at index " + std::to_string(data.size() / 2) + ": NaN");
  // An infinite phase is reported after the structure has passed.
  phase[n - 2] = INFINITY;
  EXPECT_EQ(csr_coupling_step(phase, indptr, indices, data).error().message(),
            "non-finite value in `phase` at index " + std::to_string(n - 2) + ": inf");
  EXPECT_EQ(csr_coupling_step(std::vector<double>(n - 1, 0.0), indptr, indices, data).error().message(),
            "length mismatch: `phase` expected 50000, got 49999");
}

TEST(SparseCouplingTest, KuramotoCouplingMatchesDirectSums) {
  // For a self-loop of weight 2 with theta 0.7 and amplitude 1.5, sx=3·sin θ and sy=3·cos θ. The
  // first output is cos·sx−sin·sy=0 and the second is cos·sy+sin·sx=3.
  auto self = SparseCoupling::from_csr(std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{0},
                                       std::vector<double>{2.0}, 1);
  ASSERT_TRUE(self);
  auto r = self->kuramoto_coupling(std::vector<double>{0.7}, std::vector<double>{1.5});
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->first[0], 0.0, 1e-15);
  EXPECT_NEAR(r->second[0], 3.0, 1e-15);

  // Large enough to take the pooled path; every row must equal its sequential sum.
  const std::size_t n = 40000;
  Seed seed(1, 2);
  std::vector<std::size_t> indptr{0}, indices;
  std::vector<double> data, theta(n), amp(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c : {(i + 1) % n, (i + 7) % n, (i + 13) % n}) indices.push_back(c);
    // Neighbours wrap near the end of the range, so each row is sorted to keep its columns
    // strictly increasing; n>13 keeps the three distinct.
    std::sort(indices.end() - 3, indices.end());
    for (int k = 0; k < 3; ++k) data.push_back(seed.next_f64());
    indptr.push_back(indices.size());
    theta[i] = seed.next_f64() * 6.283185307179586;
    amp[i] = seed.next_f64();
  }
  auto w = SparseCoupling::from_csr(indptr, indices, data, n);
  ASSERT_TRUE(w);
  auto out = w->kuramoto_coupling(theta, amp);
  ASSERT_TRUE(out);
  for (std::size_t i = 0; i < n; i += 997) {
    auto sin_of = [&](std::size_t j) { double sj, cj; maths::sincos(theta[j], &sj, &cj); return sj; };
    auto cos_of = [&](std::size_t j) { double sj, cj; maths::sincos(theta[j], &sj, &cj); return cj; };
    double sx = 0, sy = 0;
    for (std::size_t p = indptr[i]; p < indptr[i + 1]; ++p) sx += data[p] * (amp[indices[p]] * sin_of(indices[p]));
    for (std::size_t p = indptr[i]; p < indptr[i + 1]; ++p) sy += data[p] * (amp[indices[p]] * cos_of(indices[p]));
    const double s = sin_of(i), c = cos_of(i);
    // EXPECT_EQ requires that the pooled path sums each row in order with exactly this grouping.
    EXPECT_EQ(out->first[i], c * sx - s * sy);
    EXPECT_EQ(out->second[i], c * sy + s * sx);
  }
  // Three phases for 40000 oscillators are refused.
  EXPECT_EQ(w->kuramoto_coupling(std::vector<double>(3), std::vector<double>(3)).error().message(),
            "dimension mismatch: `phases` expected 40000, got 3");
}

TEST(DispatchTest, ZipMapSameOnBothPaths) {
  // The sizes straddle 32768. b is five longer than a, and the output must have a's length.
  for (std::size_t n : {std::size_t{32767}, std::size_t{32768}, std::size_t{100000}}) {
    std::vector<double> a(n), b(n + 5);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.5 * static_cast<double>(i);
    for (std::size_t i = 0; i < n; ++i) a[i] = std::sqrt(static_cast<double>(i));
    auto out = zip_map_dispatch_with_threshold(std::span<const double>(a), std::span<const double>(b),
                                               [](double x, double y) { return std::sin(x) * y; });
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; i += 101) EXPECT_EQ(out[i], std::sin(a[i]) * b[i]);
  }
}
