// The shared dense product: every form the processor runs against a sequential multiply-add
// chain (bit for bit) and a long-double sum (within the chain's error bound), across operand
// layouts, part tiles, accumulation and thread counts.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "base/gemm.hpp"
#include "base/parallel.hpp"

namespace {

using velk::GemmIsa;
using velk::GemmOperand;

std::vector<GemmIsa> available_isas() {
  std::vector<GemmIsa> out;
  for (GemmIsa isa : {GemmIsa::baseline, GemmIsa::avx2, GemmIsa::avx512})
    if (velk::gemm_isa_available(isa)) out.push_back(isa);
  return out;
}

std::vector<double> values(std::size_t n, double phase) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.7316 * static_cast<double>(i) + phase) * (1.0 + 0.001 * static_cast<double>(i % 17));
  return v;
}

double at(const GemmOperand& x, std::size_t i, std::size_t j) { return x.data[i * x.row_stride + j * x.col_stride]; }

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Stored operand for a logical [rows, cols] matrix, row-major or as the transpose of a row-major
// [cols, rows] matrix, with `pad` unused doubles at the end of each stored row.
struct Stored {
  std::vector<double> data;
  GemmOperand op;
  Stored(std::size_t rows, std::size_t cols, bool trans, std::size_t pad, double phase) {
    const std::size_t outer = trans ? cols : rows, inner = trans ? rows : cols, ld = inner + pad;
    data = values(outer * ld, phase);
    op = trans ? velk::transposed(data.data(), ld) : velk::rows_of(data.data(), ld);
  }
};

struct Case {
  std::size_t m, n, k;
};

// Shapes around the tile sizes of every form (4x8, 6x8, 12x16 and the tiles for few rows, 4x8
// and 8x16), the inner block (256), the worker tiles and the output panels (3072 rows, 4096
// columns), products of few rows summed by column strips, plus vectors and single elements.
const Case kCases[] = {{1, 1, 1},    {1, 7, 3},    {3100, 2, 3},   {2, 4200, 2},  {5, 1, 9},   {3, 3, 3},
                       {4, 8, 1},    {6, 8, 2},    {12, 16, 5}, {13, 17, 19}, {25, 31, 257}, {97, 129, 64}, {64, 1, 600}, {1, 300, 513},
                       {50, 10, 2500}, {200, 150, 300}, {8, 784, 256}, {8, 40, 300}, {16, 33, 600}, {30, 30, 2000},
                       {1, 2, 32}};

TEST(Gemm, EveryFormIsTheMultiplyAddChainAndWithinTheSumBound) {
  constexpr double eps = std::numeric_limits<double>::epsilon() / 2;
  for (GemmIsa isa : available_isas()) {
    const bool fused = isa != GemmIsa::baseline;
    for (const Case& cs : kCases)
      for (int layout = 0; layout < 4; ++layout)
        for (bool accumulate : {false, true}) {
          SCOPED_TRACE(testing::Message() << velk::gemm_isa_name(isa) << " " << cs.m << "x" << cs.n << "x" << cs.k
                                          << " layout " << layout << " accumulate " << accumulate);
          const Stored a(cs.m, cs.k, layout & 1, 3, 0.1), b(cs.k, cs.n, layout & 2, 1, 0.9);
          const std::size_t ldc = cs.n + 2;
          std::vector<double> c = values(cs.m * ldc, 2.3), start = c;
          velk::gemm_with(isa, cs.m, cs.n, cs.k, a.op, b.op, c.data(), ldc, accumulate);
          for (std::size_t i = 0; i < cs.m; ++i) {
            for (std::size_t j = 0; j < cs.n; ++j) {
              double chain = accumulate ? start[i * ldc + j] : 0.0;
              long double exact = chain, mag = std::fabs(chain);
              for (std::size_t l = 0; l < cs.k; ++l) {
                const double x = at(a.op, i, l), y = at(b.op, l, j);
                chain = fused ? std::fma(x, y, chain) : chain + x * y;
                exact += static_cast<long double>(x) * y;
                mag += std::fabs(static_cast<long double>(x) * y);
              }
              const double got = c[i * ldc + j];
              ASSERT_TRUE(same_bits(got, chain)) << i << "," << j << ": " << got << " vs " << chain;
              ASSERT_LE(std::fabs(static_cast<long double>(got) - exact), 2.0L * (cs.k + 1) * eps * mag + 1e-300L);
            }
            for (std::size_t j = cs.n; j < ldc; ++j) ASSERT_TRUE(same_bits(c[i * ldc + j], start[i * ldc + j]));
          }
        }
  }
}

TEST(Gemm, SameBitsForOneTwoAndAllThreads) {
  const std::size_t all = static_cast<std::size_t>(tbb::info::default_concurrency());
  // The last case: few rows (the output's column strips shared among the workers) against a row-major b.
  for (const Case& cs : {Case{301, 263, 530}, Case{3200, 37, 300}, Case{8, 784, 600}, Case{128, 263, 700}}) {
    const std::size_t m = cs.m, n = cs.n, k = cs.k;
    const Stored a(m, k, false, 0, 0.4), b(k, n, m != 128, 1, 1.7);
    for (GemmIsa isa : available_isas())
      for (bool accumulate : {false, true}) {
        std::vector<std::vector<double>> results;
        for (std::size_t threads : {std::size_t{1}, std::size_t{2}, all}) {
          tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
          std::vector<double> c = values(m * n, 0.2);
          velk::gemm_with(isa, m, n, k, a.op, b.op, c.data(), n, accumulate);
          results.push_back(std::move(c));
        }
        for (std::size_t r = 1; r < results.size(); ++r)
          EXPECT_EQ(0, std::memcmp(results[0].data(), results[r].data(), m * n * sizeof(double)))
              << velk::gemm_isa_name(isa) << " " << m << "x" << n << "x" << k << " run " << r;
      }
  }
}

// A packed right operand gives the bits of the operand itself, in every form, for any number of
// threads, and the same packed form serves products of different row counts.
TEST(Gemm, PackedRightOperandKeepsTheBits) {
  const std::size_t all = static_cast<std::size_t>(tbb::info::default_concurrency());
  for (GemmIsa isa : available_isas())
    for (const Case& cs : {Case{8, 784, 256}, Case{3, 17, 5}, Case{40, 100, 600}, Case{1, 4500, 3}})
      for (bool trans : {false, true}) {
        const Stored a(cs.m, cs.k, false, 1, 0.2), b(cs.k, cs.n, trans, 2, 1.3);
        const velk::GemmPackedB packed = velk::gemm_pack_b_with(isa, cs.k, cs.n, b.op);
        for (std::size_t m : {cs.m, std::size_t{1}})
          for (bool accumulate : {false, true})
            for (std::size_t threads : {std::size_t{1}, all}) {
              tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
              std::vector<double> want = values(m * cs.n, 0.8), got = want;
              velk::gemm_with(isa, m, cs.n, cs.k, a.op, b.op, want.data(), cs.n, accumulate);
              velk::gemm(m, a.op, packed, got.data(), cs.n, accumulate);
              EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(double)))
                  << velk::gemm_isa_name(isa) << " " << m << "x" << cs.n << "x" << cs.k << " transposed " << trans
                  << " accumulate " << accumulate << " threads " << threads;
            }
      }
}

TEST(Gemm, WideFormsAgreeAndTheDefaultIsTheWidest) {
  const std::size_t m = 77, n = 91, k = 700;
  const Stored a(m, k, true, 0, 0.3), b(k, n, false, 0, 0.5);
  std::vector<std::vector<double>> results;
  for (GemmIsa isa : available_isas()) {
    if (isa == GemmIsa::baseline) continue;
    std::vector<double> c(m * n);
    velk::gemm_with(isa, m, n, k, a.op, b.op, c.data(), n);
    results.push_back(std::move(c));
  }
  for (std::size_t r = 1; r < results.size(); ++r)
    EXPECT_EQ(0, std::memcmp(results[0].data(), results[r].data(), m * n * sizeof(double)));
  const GemmIsa best = available_isas().back();
  EXPECT_EQ(velk::gemm_isa(), best);
  std::vector<double> c(m * n, 5.0), d(m * n, 5.0);
  velk::gemm(m, n, k, a.op, b.op, c.data(), n);
  velk::gemm_with(best, m, n, k, a.op, b.op, d.data(), n);
  EXPECT_EQ(0, std::memcmp(c.data(), d.data(), m * n * sizeof(double)));
}

// A product with its own transpose: the bits of the full product, on and off the diagonal, for
// either layout of a, with and without accumulating onto a symmetric start.
TEST(Gemm, GramMatrixIsTheFullProductsBits) {
  const Case cases[] = {{1, 1, 3}, {8, 8, 300}, {13, 13, 7}, {100, 100, 530}, {301, 301, 40}};
  for (GemmIsa isa : available_isas())
    for (const Case& cs : cases)
      for (bool trans : {false, true})
        for (bool accumulate : {false, true}) {
          const std::size_t m = cs.m, k = cs.k, ldc = m + 3;
          const Stored a(m, k, trans, 2, 0.6);
          const GemmOperand at{a.op.data, a.op.col_stride, a.op.row_stride};
          std::vector<double> start = values(m * ldc, 1.4);
          for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < i; ++j) start[j * ldc + i] = start[i * ldc + j];
          std::vector<double> got = start, want = start;
          velk::gemm_gram_with(isa, m, k, a.op, got.data(), ldc, accumulate);
          velk::gemm_with(isa, m, m, k, a.op, at, want.data(), ldc, accumulate);
          EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(double)))
              << velk::gemm_isa_name(isa) << " " << m << "x" << k << " transposed " << trans << " accumulate "
              << accumulate;
        }
}

TEST(Gemm, EmptyInnerDimensionAndNonFiniteValues) {
  std::vector<double> c(6, 7.0);
  const double none = 0;
  velk::gemm(2, 3, 0, velk::rows_of(&none, 0), velk::rows_of(&none, 3), c.data(), 3, true);
  for (double v : c) EXPECT_EQ(v, 7.0);
  velk::gemm(2, 3, 0, velk::rows_of(&none, 0), velk::rows_of(&none, 3), c.data(), 3);
  for (double v : c) EXPECT_EQ(v, 0.0);
  // A NaN or an infinity reaches only its own row and column; 0·inf is NaN.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> a = {1, 2, std::nan(""), 0, 3, 4}, b = {1, 0, inf, 1};
  std::vector<double> out(6);
  velk::gemm(3, 2, 2, velk::rows_of(a.data(), 2), velk::rows_of(b.data(), 2), out.data(), 2);
  EXPECT_EQ(out[0], 1 + 2 * inf);
  EXPECT_EQ(out[1], 2.0);
  EXPECT_TRUE(std::isnan(out[2]) && std::isnan(out[3]));
  EXPECT_EQ(out[4], inf);
  EXPECT_EQ(out[5], 4.0);
}

}  // namespace

// Products started from inside other products' worker tasks (a waiting thread takes up an outer
// task and runs a product of its own while its first product is still packing or summing): each
// gives the bits it gives alone. Shapes on both sides of the kept-buffer and stack limits.
TEST(Gemm, NestedProductsOnWaitingThreadsKeepTheirBits) {
  const Case shapes[] = {{40, 60, 64}, {200, 150, 300}, {301, 263, 530}};
  std::vector<std::vector<double>> alone;
  std::vector<Stored> as, bs;
  as.reserve(std::size(shapes));
  bs.reserve(std::size(shapes));
  for (std::size_t s = 0; s < std::size(shapes); ++s) {
    const Case& cs = shapes[s];
    as.emplace_back(cs.m, cs.k, false, 0, 0.3 + static_cast<double>(s));
    bs.emplace_back(cs.k, cs.n, true, 2, 1.1 + static_cast<double>(s));
    std::vector<double> c(cs.m * cs.n);
    velk::gemm(cs.m, cs.n, cs.k, as[s].op, bs[s].op, c.data(), cs.n, false);
    alone.push_back(std::move(c));
  }
  constexpr std::size_t kTasks = 48;
  std::vector<std::vector<double>> out(kTasks);
  velk::parallel_rows(kTasks, std::size_t{1} << 30, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t s = t % std::size(shapes);
      const Case& cs = shapes[s];
      out[t].assign(cs.m * cs.n, 0.0);
      velk::gemm(cs.m, cs.n, cs.k, as[s].op, bs[s].op, out[t].data(), cs.n, false);
    }
  });
  for (std::size_t t = 0; t < kTasks; ++t)
    EXPECT_EQ(0, std::memcmp(out[t].data(), alone[t % std::size(shapes)].data(), out[t].size() * sizeof(double)))
        << "task " << t;
}
