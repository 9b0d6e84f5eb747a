#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/gemm.hpp"
#include "dynamics/seed.hpp"
#include "tensor/cp.hpp"
#include "tensor/error.hpp"
#include "tensor/tucker.hpp"
#include "tensor/utils.hpp"

using namespace velk::tensor;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

ArrayD random_tensor(Shape shape, std::uint64_t key) {
  velk::Seed seed(0, key);
  ArrayD x = ArrayD::zeros(std::move(shape));
  for (double& v : x.data) v = seed.next_f64() * 2 - 1;
  return x;
}

Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t key) {
  velk::Seed seed(1, key);
  Matrix m = Matrix::zeros(rows, cols);
  for (double& v : m.data) v = seed.next_f64() * 2 - 1;
  return m;
}

template <class T>
std::string err(const std::expected<T, TensorError>& r) {
  return r ? "<ok>" : r.error().message();
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The flat index's multi-index, row-major.
std::vector<std::size_t> multi(std::size_t f, const Shape& shape) {
  std::vector<std::size_t> idx(shape.size());
  for (std::size_t k = shape.size(); k-- > 0;) {
    idx[k] = f % shape[k];
    f /= shape[k];
  }
  return idx;
}

}  // namespace

TEST(TensorError, DisplayTexts) {
  struct Case {
    TensorError e;
    const char* text;
  };
  const Case cases[] = {
      {TensorError::empty_input("cp_als"), "tensor operation `cp_als` requires a non-empty input"},
      {TensorError::non_finite_value("hosvd", 7, kNaN), "tensor operation `hosvd` encountered non-finite value at flat index 7: NaN"},
      {TensorError::non_finite_value("hosvd", 0, -kInf), "tensor operation `hosvd` encountered non-finite value at flat index 0: -inf"},
      {TensorError::zero_dimension("hosvd", 1, 0), "tensor operation `hosvd` requires dimension 1 > 0, got 0"},
      {TensorError::invalid_rank("hosvd", 0, 5, 4), "tensor operation `hosvd` invalid rank 5 for mode 0 of dimension 4"},
      {TensorError::invalid_components("cp_als", 0), "tensor operation `cp_als` requires at least 1 component, got 0"},
      {TensorError::shape_mismatch("hosvd", "2 ranks (matching tensor ndim)", "3 ranks"),
       "tensor operation `hosvd` shape mismatch: expected 2 ranks (matching tensor ndim), got 3 ranks"},
      {TensorError::non_convergence("cp_als", 100, 3.2e-5), "tensor operation `cp_als` did not converge after 100 iterations (final relative change 3.2e-5)"},
      {TensorError::non_convergence("cp_als", 1, 1.0), "tensor operation `cp_als` did not converge after 1 iterations (final relative change 1e0)"},
      {TensorError::non_convergence("cp_als", 3, 2.5e-7), "tensor operation `cp_als` did not converge after 3 iterations (final relative change 2.5e-7)"},
      {TensorError::invalid_tolerance("cp_als", "tol", -0.5), "tensor operation `cp_als` invalid tolerance `tol` = -0.5"},
      {TensorError::invalid_tolerance("cp_als", "tol", 1e-7), "tensor operation `cp_als` invalid tolerance `tol` = 0.0000001"},
      {TensorError::invalid_max_iter("cp_als", 0), "tensor operation `cp_als` requires max_iter >= 1, got 0"},
      {TensorError::invalid_mode("mode_unfold", 3, 3), "tensor operation `mode_unfold` mode 3 is out of range for tensor with 3 modes"},
      {TensorError::linear_algebra_failed("invert_matrix", "singular matrix at column 0"),
       "tensor operation `invert_matrix` linear algebra failure: singular matrix at column 0"},
      {TensorError::insufficient_modes("cp_als", 2, 1), "tensor operation `cp_als` requires at least 2 modes, got 1"},
      {TensorError::mode_product_dim_mismatch("mode_n_product", 1, 3, 5),
       "tensor operation `mode_n_product` mode-1 product matrix has 5 rows, expected 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(TensorError, DebugFormNamesFields) {
  EXPECT_EQ(TensorError::invalid_mode("mode_unfold", 3, 3).debug(), "InvalidMode { op: \"mode_unfold\", mode: 3, ndim: 3 }");
  EXPECT_EQ(TensorError::non_finite_value("cp_als", 2, 1.0).debug(),
            "NonFiniteValue { op: \"cp_als\", index: 2, value: 1.0 }");
  EXPECT_EQ(TensorError::shape_mismatch("hosvd", "a \"b\"", "c").debug(),
            "ShapeMismatch { op: \"hosvd\", expected: \"a \\\"b\\\"\", got: \"c\" }");
  EXPECT_EQ(TensorError::mode_product_dim_mismatch("mode_n_product", 1, 3, 5).debug(),
            "ModeProductDimMismatch { op: \"mode_n_product\", mode: 1, expected: 3, got: 5 }");
}

TEST(TensorUtils, ColumnIndexAndUnfolding) {
  const Shape s = {2, 3, 4};
  const std::size_t idx[] = {1, 2, 3};
  EXPECT_EQ(multi_to_flat_excluding(idx, s, 0), 2u * 4 + 3);
  EXPECT_EQ(multi_to_flat_excluding(idx, s, 1), 1u * 4 + 3);
  EXPECT_EQ(multi_to_flat_excluding(idx, s, 2), 1u * 3 + 2);
  const std::size_t one[] = {4};
  const Shape s1 = {5};
  EXPECT_EQ(multi_to_flat_excluding(one, s1, 0), 0u);

  // The unfolding puts X[i] at (i_n, multi_to_flat_excluding(i)), for every mode of a few shapes.
  for (const Shape& shape : {Shape{2, 3, 4}, Shape{5}, Shape{3, 1, 2, 4}, Shape{4, 0, 2}}) {
    const ArrayD x = random_tensor(shape, 3);
    for (std::size_t n = 0; n < shape.size(); ++n) {
      const Matrix u = *mode_unfold(x, n);
      ASSERT_EQ(u.rows, shape[n]);
      for (std::size_t f = 0; f < x.size(); ++f) {
        const auto i = multi(f, shape);
        EXPECT_EQ(u(i[n], multi_to_flat_excluding(i, shape, n)), x.data[f]);
      }
    }
    EXPECT_EQ(err(mode_unfold(x, shape.size())), "tensor operation `mode_unfold` mode " + std::to_string(shape.size()) +
                                                    " is out of range for tensor with " + std::to_string(shape.size()) + " modes");
  }
  EXPECT_EQ(err(mode_unfold(ArrayD(), 0)), "tensor operation `mode_unfold` mode 0 is out of range for tensor with 0 modes");
}

TEST(TensorUtils, ModeProductAgainstDefinition) {
  // Shapes reaching every layout: first, middle and last mode, long runs split into column
  // blocks, and many rows split into row blocks.
  for (const Shape& shape : {Shape{3, 4, 5}, Shape{2, 700, 3}, Shape{3, 2, 600}, Shape{300, 2, 3}, Shape{600, 3}}) {
    const ArrayD x = random_tensor(shape, 5);
    for (std::size_t n = 0; n < shape.size(); ++n) {
      const Matrix m = random_matrix(4, shape[n], n);
      const ArrayD y = *mode_n_product(x, m, n);
      Shape ys = shape;
      ys[n] = 4;
      ASSERT_EQ(y.shape, ys);
      for (std::size_t f = 0; f < y.size(); f += 7) {
        auto i = multi(f, ys);
        double want = 0;
        for (std::size_t k = 0; k < shape[n]; ++k) {
          auto src = i;
          src[n] = k;
          std::size_t g = 0;
          for (std::size_t d = 0; d < shape.size(); ++d) g = g * shape[d] + src[d];
          want += m(i[n], k) * x.data[g];
        }
        EXPECT_NEAR(y.data[f], want, 1e-12);
      }
      // The identity folds the unfolding back unchanged.
      Matrix eye = Matrix::zeros(shape[n], shape[n]);
      for (std::size_t k = 0; k < shape[n]; ++k) eye(k, k) = 1;
      EXPECT_TRUE(same_bits(mode_n_product(x, eye, n)->data, x.data));
      // The same bits on one thread as on the pool.
      tbb::task_arena one(1);
      ArrayD serial;
      one.execute([&] { serial = *mode_n_product(x, m, n); });
      EXPECT_TRUE(same_bits(serial.data, y.data));
    }
  }
  const ArrayD x = random_tensor({2, 3, 4}, 1);
  EXPECT_EQ(err(mode_n_product(x, Matrix::zeros(2, 5), 1)),
            "tensor operation `mode_n_product` mode-1 product matrix has 5 rows, expected 3");
}

TEST(TensorUtils, NormAndChecks) {
  ArrayD x = ArrayD::zeros({2, 2});
  x.data = {3, 0, 0, 4};
  EXPECT_EQ(frobenius_norm(x), 5.0);
  x.data[1] = kNaN;
  EXPECT_TRUE(std::isnan(frobenius_norm(x)));
  EXPECT_EQ(check_input_tensor(x, "hosvd").error().message(),
            "tensor operation `hosvd` encountered non-finite value at flat index 1: NaN");
  EXPECT_EQ(check_input_tensor(ArrayD::zeros({3, 0}), "cp_als").error().message(),
            "tensor operation `cp_als` requires a non-empty input");
  EXPECT_TRUE(check_input_tensor(ArrayD(), "hosvd").has_value());
  EXPECT_FALSE(ArrayD::from_vec({2, 3}, std::vector<double>(5)).has_value());
  EXPECT_THROW(ArrayD::zeros({std::size_t{1} << 40, std::size_t{1} << 40}), std::length_error);
}

TEST(TensorUtils, PowersOfTwoScaleEachValueAsItsOwnProduct) {
  // The vector blocks and the scalar rest give each value the bits of (*this)(v), in place or
  // not, for one factor and for two (beyond 2^1023), down to subnormal results.
  velk::Seed seed(5, 5);
  std::vector<double> values = {0.0, -0.0, kInf, -kInf, kNaN, 0x1p-1074, -0x1p-1060, 0x1.fffffffffffffp+1023, 1.5, -3.0};
  while (values.size() < 1031) {
    std::uint64_t bits = seed.next_u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(std::isnan(v) ? std::ldexp(seed.next_f64(), static_cast<int>(bits % 2000) - 1000) : v);
  }
  for (const int e : {-1074, -1060, -600, -5, 0, 3, 900, 1023, 1030, 1074}) {
    const PowerOfTwo p(e);
    for (const std::size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 17, 1031}) {
      std::vector<double> expected(n), out(n, 42.0), in_place(values.begin(), values.begin() + n);
      for (std::size_t i = 0; i < n; ++i) expected[i] = p(values[i]);
      p.apply(values.data(), out.data(), n);
      p.apply(in_place.data(), in_place.data(), n);
      EXPECT_TRUE(same_bits(out, expected)) << e << " " << n;
      EXPECT_TRUE(same_bits(in_place, expected)) << e << " " << n;
    }
  }
}

TEST(TensorUtils, MagnitudesLeaveOutNaNAndZeros) {
  // The largest magnitude and the smallest nonzero one, wherever they stand among the vector
  // blocks and the rest: NaN and zeros of either sign are never taken.
  velk::Seed seed(6, 6);
  for (const std::size_t n : {0, 1, 3, 7, 8, 9, 16, 17, 33, 1001}) {
    for (std::size_t at = 0; at < std::max<std::size_t>(n, 1); at += 1 + n / 7) {
      std::vector<double> v(n);
      for (double& x : v) x = (seed.next_f64() - 0.5) * 8;
      if (n > 0) {
        v[at] = -9.5;
        v[(at + 1) % n] = -0x1p-1070;
        v[(at + 2) % n] = kNaN;
        v[(at + 3) % n] = -0.0;
      }
      double hi = 0.0, lo = kInf;
      for (const double x : v)
        if (!std::isnan(x)) {
          hi = std::max(hi, std::fabs(x));
          if (x != 0) lo = std::min(lo, std::fabs(x));
        }
      const auto m = magnitudes(v, nullptr);
      EXPECT_EQ(m->largest, hi) << n << " " << at;
      EXPECT_EQ(m->smallest, lo) << n << " " << at;
    }
  }
  EXPECT_EQ(magnitudes(std::vector<double>{kNaN, -kInf, 0.0}, nullptr)->largest, kInf);
  EXPECT_EQ(magnitudes(std::vector<double>{0.0, -0.0}, nullptr)->smallest, kInf);
}

TEST(TensorUtils, NormsKeepTheirDigitsAtAnyMagnitude) {
  // Every value and every difference is exact at every power of two used, so each norm is the
  // same number times that power (5 · 2^k for ‖(3, 0, -4)‖, √5 · 2^k for the difference's), kept
  // as root · 2^exponent: the plain sum (exponent 0) wherever it is finite and normal.
  constexpr double kMax = std::numeric_limits<double>::max();
  for (int k = -1074 + 2; k <= 1021; ++k) {
    const std::vector<double> a = {std::ldexp(3.0, k), 0.0, std::ldexp(-4.0, k)};
    const std::vector<double> b = {std::ldexp(1.0, k), 0.0, std::ldexp(-3.0, k)};
    const auto n = frobenius_norm(a, {}, nullptr);
    EXPECT_EQ(n->value(), std::ldexp(5.0, k)) << k;
    const bool plain = 2 * k + 5 <= 1024 && 2 * k + 4 >= -1022;  // 25 · 2^2k finite and normal
    EXPECT_EQ(n->exponent == 0, plain) << k;
    EXPECT_EQ(frobenius_norm(a, b, nullptr)->value(), std::ldexp(std::sqrt(5.0), k)) << k;
  }
  struct Case {
    std::vector<double> a, b;
    double root;
    int exponent;
  };
  const Case cases[] = {
      // plain sums keep exponent 0 and their bits
      {{3, 0, 4}, {}, 5, 0},
      {{0, 0}, {}, 0, 0},
      {{1, 2}, {1, 2}, 0, 0},
      // a difference of two finite values beyond the largest double: the values scaled first
      {{kMax, 1}, {-kMax, 1}, 2 * std::ldexp(kMax, -1023), 1023},
      // differences far below the values: scaled by the largest difference, not the values
      {{1, 0}, {1, std::ldexp(1.0, -600)}, 1, -600},
      // four smallest subnormals: √(4 · 2^-2148) = 2^-1073
      {{0x1p-1074, 0x1p-1074, -0x1p-1074, 0x1p-1074}, {}, 2, -1074},
      // non-finite values keep the plain sum's NaN or infinity
      {{kInf, 1}, {}, kInf, 0},
      {{kMax, 1}, {kInf, 1}, kInf, 0},
      {{kInf, 1}, {kInf, 1}, kNaN, 0},
      {{kNaN, kMax}, {0, -kMax}, kNaN, 0},
  };
  for (const Case& c : cases) {
    const auto n = frobenius_norm(c.a, c.b, nullptr);
    if (std::isnan(c.root)) {
      EXPECT_TRUE(std::isnan(n->root));
    } else {
      EXPECT_EQ(n->root, c.root) << c.a[0];
    }
    EXPECT_EQ(n->exponent, c.exponent) << c.a[0];
  }

  // The relative error: 0.0 below an original norm of 1e-12, the ratio of the scaled norms above.
  const auto rel = [](std::vector<double> o, std::vector<double> r) {
    const Shape shape = {o.size()};
    return *relative_error(*ArrayD::from_vec(shape, std::move(o)), *ArrayD::from_vec(shape, std::move(r)));
  };
  EXPECT_EQ(rel({1e-13, 0}, {0, 0}), 0.0);
  EXPECT_EQ(rel({0, 0}, {1, 1}), 0.0);
  EXPECT_EQ(rel({1, 0}, {1, std::ldexp(1.0, -600)}), std::ldexp(1.0, -600));
  const double m = std::ldexp(kMax, -1000);  // both norms beyond the largest double, and not
  EXPECT_EQ(rel({kMax, kMax}, {0, kMax}), rel({m, m}, {0, m}));
  EXPECT_EQ(rel({kMax, -kMax}, {-kMax, kMax}), 2.0);
  EXPECT_TRUE(std::isnan(rel({kInf, 1}, {0, 1})));
  EXPECT_TRUE(std::isnan(rel({kNaN, 1}, {0, 1})));
}

TEST(TensorCp, KhatriRaoOrderAndInverse) {
  const Matrix a = random_matrix(2, 3, 1), b = random_matrix(4, 3, 2), c = random_matrix(3, 3, 3);
  const Matrix* mats[] = {&a, &b, &c};
  const Matrix k = khatri_rao_product(mats);
  ASSERT_EQ(k.rows, 24u);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t l = 0; l < 3; ++l)
        for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(k((i * 4 + j) * 3 + l, r), (a(i, r) * b(j, r)) * c(l, r));

  Matrix v = Matrix::zeros(3, 3);
  v.data = {2, 1, 0, 1, 3, 1, 0, 1, 4};
  const Matrix inv = *invert_matrix(v);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0;
      for (std::size_t k2 = 0; k2 < 3; ++k2) s += v(i, k2) * inv(k2, j);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);
    }
  // A zero leading column needs the row swap; a rank-deficient matrix fails at its column.
  Matrix swap = Matrix::zeros(2, 2);
  swap.data = {0, 1, 1, 0};
  EXPECT_EQ(invert_matrix(swap)->data, swap.data);
  Matrix singular = Matrix::zeros(3, 3);
  singular.data = {1, 2, 3, 2, 4, 6, 1, 0, 1};
  EXPECT_EQ(err(invert_matrix(singular)), "tensor operation `invert_matrix` linear algebra failure: singular matrix at column 2");
  EXPECT_EQ(err(invert_matrix(Matrix::zeros(2, 2))),
            "tensor operation `invert_matrix` linear algebra failure: singular matrix at column 0");
}

TEST(TensorCp, ProductFormsAgreeToTheBit) {
  // cp_als's product M [rows, R] = U [rows, P] · Ktᵀ through the shared dense product in every
  // form this processor runs: each near the plain sum; the fused forms (AVX2, AVX-512) to the bit
  // alike. The baseline form rounds products and sums apart, so it may differ in the last bits.
  for (const auto [rows, p, rank] : {std::array<std::size_t, 3>{7, 1003, 10}, {5, 8, 3}, {1, 3, 1}, {9, 5000, 6}}) {
    const Matrix u = random_matrix(rows, p, 1), kt = random_matrix(rank, p, 2);
    std::vector<std::vector<double>> fused;
    for (velk::GemmIsa isa : {velk::GemmIsa::baseline, velk::GemmIsa::avx2, velk::GemmIsa::avx512}) {
      if (!velk::gemm_isa_available(isa)) continue;
      std::vector<double> got(rows * rank, -1.0);
      velk::gemm_with(isa, rows, rank, p, velk::rows_of(u.data.data(), p), velk::transposed(kt.data.data(), p),
                      got.data(), rank);
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t r = 0; r < rank; ++r) {
          double want = 0;
          for (std::size_t q = 0; q < p; ++q) want += u(i, q) * kt(r, q);
          EXPECT_NEAR(got[i * rank + r], want, 1e-12 * p) << velk::gemm_isa_name(isa);
        }
      if (isa != velk::GemmIsa::baseline) fused.push_back(std::move(got));
    }
    for (std::size_t v = 1; v < fused.size(); ++v) EXPECT_TRUE(same_bits(fused[0], fused[v])) << "form " << v;
  }
}

TEST(TensorCp, ModelChecksAndReconstructionOrder) {
  EXPECT_EQ(err(CPDecomposition::create({}, {Matrix::zeros(2, 1)})),
            "tensor operation `CPDecomposition::new` requires at least 1 component, got 0");
  EXPECT_EQ(err(CPDecomposition::create({1.0}, {})), "tensor operation `CPDecomposition::new` requires at least 2 modes, got 0");
  EXPECT_EQ(err(CPDecomposition::create({1.0, 2.0}, {Matrix::zeros(2, 2), Matrix::zeros(3, 3)})),
            "tensor operation `CPDecomposition::new` shape mismatch: expected factor 1 with 2 columns (matching weights), got 3 columns");
  EXPECT_TRUE(CPDecomposition::create({1.0}, {Matrix::zeros(4, 1)}).has_value());

  // The reconstruction's rounding: component outer, ((λ · a0) · a1) · a2 added onto the element.
  for (const Shape& shape : {Shape{3, 4, 5}, Shape{2, 3, 2, 20}, Shape{7, 1}, Shape{9}}) {
    const std::size_t rank = 3;
    std::vector<Matrix> f;
    for (std::size_t n = 0; n < shape.size(); ++n) f.push_back(random_matrix(shape[n], rank, 10 + n));
    const std::vector<double> w = {1.5, -0.25, 3.0};
    const auto model = *CPDecomposition::create(w, f);
    const ArrayD got = *model.reconstruct();
    std::vector<double> want(got.size(), 0.0);
    for (std::size_t r = 0; r < rank; ++r)
      for (std::size_t fl = 0; fl < want.size(); ++fl) {
        const auto i = multi(fl, shape);
        double x = w[r];
        for (std::size_t n = 0; n < shape.size(); ++n) x = x * f[n](i[n], r);
        want[fl] = x + want[fl];
      }
    EXPECT_TRUE(same_bits(got.data, want));
  }
}

TEST(TensorCp, ChecksInOrder) {
  velk::Seed seed(0, 0);
  const ArrayD one_mode = random_tensor({5}, 1);
  EXPECT_EQ(err(cp_als(ArrayD::zeros({0, 3}), 0, seed, 0, kNaN)), "tensor operation `cp_als` requires a non-empty input");
  ArrayD nan_one = one_mode;
  nan_one.data[2] = kNaN;
  EXPECT_EQ(err(cp_als(nan_one, 0, seed, 0, kNaN)), "tensor operation `cp_als` encountered non-finite value at flat index 2: NaN");
  EXPECT_EQ(err(cp_als(one_mode, 0, seed, 0, kNaN)), "tensor operation `cp_als` requires at least 1 component, got 0");
  EXPECT_EQ(err(cp_als(one_mode, 1, seed, 0, kNaN)), "tensor operation `cp_als` requires at least 2 modes, got 1");
  const ArrayD x = random_tensor({3, 4}, 2);
  EXPECT_EQ(err(cp_als(x, 1, seed, 0, kNaN)), "tensor operation `cp_als` invalid tolerance `tol` = NaN");
  EXPECT_EQ(err(cp_als(x, 1, seed, 0, kInf)), "tensor operation `cp_als` invalid tolerance `tol` = inf");
  EXPECT_EQ(err(cp_als(x, 1, seed, 0, -1e-9)), "tensor operation `cp_als` invalid tolerance `tol` = -0.000000001");
  EXPECT_EQ(err(cp_als(x, 1, seed, 0, -0.0)), "tensor operation `cp_als` requires max_iter >= 1, got 0");
  EXPECT_EQ(seed.counter(), 0u);  // nothing drawn before the checks pass
  EXPECT_EQ(err(cp_als(x, 1, seed, 1, 10.0)), "tensor operation `cp_als` did not converge after 1 iterations (final relative change 1e0)");
  EXPECT_EQ(seed.counter(), 7u);  // R · (I_0 + I_1) draws
  velk::Seed huge(0, 0);
  EXPECT_THROW((void)cp_als(x, std::size_t{1} << 62, huge, 1, 0.0), std::length_error);
  // Representable but beyond any machine's memory (R² doubles): refused before any work.
  EXPECT_THROW((void)cp_als(x, std::size_t{1} << 26, huge, 1, 0.0), std::bad_alloc);
  EXPECT_EQ(huge.counter(), 0u);
}

TEST(TensorCp, FitIsReproducibleAndThreadIndependent) {
  // A rank-2 tensor with noise; a tol above 1 stops at the second sweep.
  const ArrayD x = random_tensor({6, 40, 7}, 4);
  velk::Seed a(3, 4);
  const auto pool = cp_als(x, 4, a, 30, 0.0);
  ASSERT_FALSE(pool.has_value());
  velk::Seed b(3, 4);
  tbb::task_arena one(1);
  std::expected<CpAlsResult, TensorError> serial = std::unexpected(TensorError::empty_input("x"));
  one.execute([&] { serial = cp_als(x, 4, b, 30, 0.0); });
  EXPECT_EQ(pool.error().message(), serial.error().message());

  velk::Seed c(3, 4), d(3, 4);
  const auto r1 = *cp_als(x, 4, c, 30, 2.0);
  const auto r2 = *cp_als(x, 4, d, 30, 2.0);
  EXPECT_EQ(r1.iterations, 2u);
  EXPECT_TRUE(same_bits(r1.model.weights, r2.model.weights));
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_TRUE(same_bits(r1.model.factors[n].data, r2.model.factors[n].data));
    for (std::size_t r = 0; r < 4; ++r) {
      double s = 0;
      for (std::size_t i = 0; i < r1.model.factors[n].rows; ++i) s += r1.model.factors[n](i, r) * r1.model.factors[n](i, r);
      EXPECT_NEAR(s, 1.0, 1e-14);
    }
  }
}

TEST(TensorCp, ExactLowRankFitsSettleAtRoundingLevel) {
  // Exact rank-1 and rank-2 tensors: the residual reaches rounding level, where its relative
  // change is noise. With tol = 0 only the rounding-level residual can end the fit.
  struct Case {
    Shape shape;
    std::size_t rank;
    double tol;
    std::uint64_t max_iter;
  };
  for (const Case& c : {Case{{4, 5, 6}, 1, 1e-6, 100}, Case{{4, 5, 6}, 1, 0.0, 100}, Case{{4, 5, 6}, 2, 0.0, 2000},
                        Case{{3, 4, 2, 5}, 2, 1e-6, 2000}}) {
    std::vector<Matrix> parts;
    for (std::size_t n = 0; n < c.shape.size(); ++n) parts.push_back(random_matrix(c.shape[n], c.rank, 10 + n));
    const ArrayD x = *CPDecomposition::create(std::vector<double>(c.rank, 1.0), std::move(parts))->reconstruct();
    velk::Seed seed(0, 0);
    const auto fit = cp_als(x, c.rank, seed, c.max_iter, c.tol);
    ASSERT_TRUE(fit.has_value()) << "rank " << c.rank << " tol " << c.tol << ": " << fit.error().message();
    EXPECT_LT(fit->iterations, c.max_iter);
    EXPECT_LT(frobenius_norm_diff(*fit->model.reconstruct(), x) / frobenius_norm(x), 1e-12);
  }
}

TEST(TensorTucker, ChecksAndModel) {
  const ArrayD x = random_tensor({2, 3, 4}, 6);
  const std::size_t ok_ranks[] = {2, 3, 4};
  EXPECT_TRUE(hosvd(x, ok_ranks).has_value());
  const std::size_t too_big[] = {2, 3, 5};
  EXPECT_EQ(err(hosvd(x, too_big)), "tensor operation `hosvd` invalid rank 5 for mode 2 of dimension 4");
  const std::size_t zero[] = {2, 0, 1};
  EXPECT_EQ(err(hosvd(x, zero)), "tensor operation `hosvd` invalid rank 0 for mode 1 of dimension 3");
  const std::size_t three[] = {1, 1, 1};
  EXPECT_EQ(err(hosvd(random_tensor({2, 3}, 1), three)),
            "tensor operation `hosvd` shape mismatch: expected 2 ranks (matching tensor ndim), got 3 ranks");
  EXPECT_EQ(err(hosvd(random_tensor({7}, 1))), "tensor operation `hosvd` requires at least 2 modes, got 1");
  const std::size_t wide[] = {2, 2};
  EXPECT_TRUE(hosvd(random_tensor({2, 50}, 1), wide).has_value());

  EXPECT_EQ(err(PolyadicTensor::create(ArrayD::zeros({2, 3}), {Matrix::zeros(4, 2)})),
            "tensor operation `PolyadicTensor::new` shape mismatch: expected 2 factors (matching core ndim), got 1 factors");
  EXPECT_EQ(err(PolyadicTensor::create(ArrayD::zeros({2, 3}), {Matrix::zeros(4, 2), Matrix::zeros(5, 2)})),
            "tensor operation `PolyadicTensor::new` shape mismatch: expected factor 1 with 3 columns (core dim 1), got 2 columns");

  // Full ranks: orthonormal factors and an exact reconstruction; the bits do not depend on the pool.
  const ArrayD y = random_tensor({5, 6, 7}, 8);
  const PolyadicTensor t = *hosvd(y);
  for (const Matrix& u : t.factors)
    for (std::size_t p = 0; p < u.cols; ++p)
      for (std::size_t q = 0; q < u.cols; ++q) {
        double s = 0;
        for (std::size_t i = 0; i < u.rows; ++i) s += u(i, p) * u(i, q);
        EXPECT_NEAR(s, p == q ? 1.0 : 0.0, 1e-13);
      }
  const ArrayD back = *t.reconstruct();
  for (std::size_t f = 0; f < y.size(); ++f) EXPECT_NEAR(back.data[f], y.data[f], 1e-13);
  tbb::task_arena one(1);
  PolyadicTensor serial;
  one.execute([&] { serial = *hosvd(y); });
  EXPECT_TRUE(same_bits(serial.core.data, t.core.data));
}

TEST(TensorTucker, SameBitsForAnyNumberOfThreads) {
  // Each route of the factors (the Gram matrix's eigenvectors, a few or all of them; their
  // refinement, of a few columns or all; a tall unfolding) and the modes side by side or one
  // after another: the same bits with 1, 2 and all threads.
  struct Case {
    Shape shape;
    std::vector<std::size_t> ranks;
    bool uniform;  // values in [0, 1): a dominant singular value, so the refined route
  };
  const Case cases[] = {
      {{30, 40, 50}, {3, 4, 5}, false}, {{30, 40, 50}, {3, 4, 5}, true},   {{30, 40, 50}, {30, 40, 50}, true},
      {{12, 10, 9}, {12, 10, 9}, false}, {{60, 4, 3}, {12, 4, 3}, false},  {{100, 100, 100}, {10, 10, 10}, true},
      {{20, 300, 2}, {5, 5, 2}, true},   {{9, 8, 7, 6}, {2, 8, 3, 6}, true},   {{160, 120, 60}, {4, 4, 4}, true},
  };
  for (const Case& c : cases) {
    ArrayD x = random_tensor(c.shape, 21);
    if (c.uniform)
      for (double& v : x.data) v = (v + 1) / 2;
    const auto all = hosvd(x, c.ranks);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    for (int threads : {1, 2}) {
      tbb::task_arena arena(threads);
      std::optional<PolyadicTensor> few;
      arena.execute([&] { few = *hosvd(x, c.ranks); });
      EXPECT_TRUE(same_bits(few->core.data, all->core.data)) << c.shape.size() << " modes, " << threads << " threads";
      for (std::size_t j = 0; j < c.shape.size(); ++j) EXPECT_TRUE(same_bits(few->factors[j].data, all->factors[j].data));
    }
  }
}

namespace {

Matrix transposed_matrix(const Matrix& m) {
  Matrix t = Matrix::zeros(m.cols, m.rows);
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j) t(j, i) = m(i, j);
  return t;
}

ArrayD times(const ArrayD& x, double s) {
  ArrayD y = x;
  for (double& v : y.data) v *= s;
  return y;
}

}  // namespace

TEST(TensorTucker, ScaledInputsKeepTheVectorsAndTheLiteralProducts) {
  // Each route of the factors (a few or all of the Gram matrix's eigenvectors, their refinement, a
  // tall unfolding, an unfolding read in place or written out). Scaling the input by a power of
  // two anywhere in the float64 range leaves every factor's bits as they are and scales the core by
  // the same power (entries that stay normal: exactly); at ordinary magnitudes the core and the
  // reconstruction are the plain chains of mode products of the input and of the core, bit for bit.
  struct Case {
    Shape shape;
    std::vector<std::size_t> ranks;
    bool uniform;
  };
  const Case cases[] = {
      {{30, 40, 50}, {3, 4, 5}, false}, {{30, 40, 50}, {3, 4, 5}, true},  {{12, 10, 9}, {12, 10, 9}, false},
      {{60, 4, 3}, {12, 4, 3}, false},  {{20, 300, 2}, {5, 5, 2}, true},  {{9, 8, 7, 6}, {2, 8, 3, 6}, true},
  };
  for (const Case& c : cases) {
    ArrayD x = random_tensor(c.shape, 31);
    if (c.uniform)
      for (double& v : x.data) v = (v + 1) / 2;
    const PolyadicTensor base = *hosvd(x, c.ranks);
    for (int k : {-1000, -600, -9, 0, 1, 9, 600, 1000}) {
      const ArrayD y = times(x, std::ldexp(1.0, k));
      const auto t = hosvd(y, c.ranks);
      ASSERT_TRUE(t.has_value()) << t.error().message();
      for (std::size_t j = 0; j < c.shape.size(); ++j)
        EXPECT_TRUE(same_bits(t->factors[j].data, base.factors[j].data)) << "mode " << j << " at 2^" << k;
      for (std::size_t f = 0; f < base.core.size(); ++f) {
        const double want = std::ldexp(base.core.data[f], k);
        if (std::fabs(want) >= std::numeric_limits<double>::min()) EXPECT_EQ(t->core.data[f], want) << f << " at 2^" << k;
        else EXPECT_LE(std::fabs(t->core.data[f] - want), std::numeric_limits<double>::min());
      }
    }
    for (double s : {std::ldexp(1.0, -300), 1.0, 3.7, 1e-20, std::ldexp(1.0, 300)}) {
      const ArrayD y = times(x, s);
      const PolyadicTensor t = *hosvd(y, c.ranks);
      ArrayD core = y;
      for (std::size_t j = 0; j < c.shape.size(); ++j) core = *mode_n_product(core, transposed_matrix(t.factors[j]), j);
      EXPECT_TRUE(same_bits(t.core.data, core.data)) << "core at scale " << s;
      ArrayD back = t.core;
      for (std::size_t j = 0; j < c.shape.size(); ++j) back = *mode_n_product(back, t.factors[j], j);
      EXPECT_TRUE(same_bits(t.reconstruct()->data, back.data)) << "reconstruction at scale " << s;
    }
  }
}

TEST(TensorTucker, ExtremeMagnitudesDecompose) {
  // Inputs whose squares overflow or fall below the normal range, all-subnormal ones, mixed huge
  // and tiny entries and zeros: each decomposes with orthonormal factors; the core of an input
  // whose norm is a double is finite and rebuilds the input.
  const double big = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
  std::vector<ArrayD> inputs;
  inputs.push_back(times(random_tensor({3, 4}, 2), 1e154));
  inputs.push_back(times(random_tensor({4, 5, 6}, 3), 1e300));
  inputs.push_back(times(random_tensor({6, 2, 2}, 4), 1e-300));
  ArrayD full = ArrayD::zeros({4, 5, 6});
  for (double& v : full.data) v = 1e307;
  inputs.push_back(full);
  ArrayD sub = random_tensor({5, 3, 4}, 5);
  for (double& v : sub.data) v = v * 1e-310;
  inputs.push_back(sub);
  ArrayD mixed = random_tensor({4, 3, 5}, 6);
  for (std::size_t f = 0; f < mixed.size(); ++f) mixed.data[f] *= f % 3 == 0 ? 1e300 : f % 3 == 1 ? 1e-300 : 0.0;
  inputs.push_back(mixed);
  ArrayD extremes = ArrayD::zeros({2, 3, 2});
  extremes.data = {big, -big, tiny, -tiny, 0.0, big, 0.0, 0.0, -big, tiny, big, 1.0};
  inputs.push_back(extremes);
  inputs.push_back(ArrayD::zeros({3, 4, 5}));
  inputs.push_back(ArrayD::zeros({7, 2}));
  for (const ArrayD& x : inputs) {
    const auto t = hosvd(x);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    for (const Matrix& u : t->factors)
      for (std::size_t p = 0; p < u.cols; ++p)
        for (std::size_t q = 0; q < u.cols; ++q) {
          double s = 0;
          for (std::size_t i = 0; i < u.rows; ++i) s += u(i, p) * u(i, q);
          EXPECT_NEAR(s, p == q ? 1.0 : 0.0, 1e-13);
        }
    double largest = 0, sum = 0;
    for (double v : x.data) largest = std::max(largest, std::fabs(v));
    for (double v : x.data) sum += largest > 0 ? (v / largest) * (v / largest) : 0.0;
    if (largest * std::sqrt(sum) < big) {  // the norm is a double: the model rebuilds the input
      const ArrayD back = *t->reconstruct();
      // (an all-subnormal input's core has few digits: its entries are rounded to multiples of the
      // smallest subnormal)
      const double tol = largest < std::numeric_limits<double>::min() ? 1e-12 : 1e-13;
      for (std::size_t f = 0; f < x.size(); ++f)
        EXPECT_NEAR(back.data[f] / std::max(largest, tiny), x.data[f] / std::max(largest, tiny), tol);
    }
  }
}
