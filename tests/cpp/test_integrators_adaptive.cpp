// Dense matrix functions against Eigen's own matrix functions and closed forms; evaluation
// counts of the Dormand-Prince and exponential integrators.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "base/gemm.hpp"
#include "dynamics/integrate.hpp"
#include "dynamics/matfun.hpp"
#include "dynamics/models.hpp"
#include "base/text.hpp"

using namespace velk;

namespace {

using Dense = Eigen::MatrixXd;

Matrix to_matrix(const Dense& d) {
  Matrix m(static_cast<std::size_t>(d.rows()), static_cast<std::size_t>(d.cols()));
  for (Eigen::Index i = 0; i < d.rows(); ++i)
    for (Eigen::Index j = 0; j < d.cols(); ++j) m(i, j) = d(i, j);
  return m;
}

Dense to_dense(const Matrix& m) {
  Dense d(m.rows, m.cols);
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j) d(i, j) = m(i, j);
  return d;
}

Dense random_matrix(int n, double norm1, unsigned seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> nd;
  Dense a(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a(i, j) = nd(g);
  return a * (norm1 / a.cwiseAbs().colwise().sum().maxCoeff());
}

double rel_err(const Dense& got, const Dense& want) {
  return (got - want).norm() / std::max(want.norm(), 1e-300);
}

// Derivatives fixed per oscillator; counts its evaluations.
class Counting final : public Dynamics {
 public:
  mutable std::size_t calls = 0;
  std::expected<StateDerivatives, StateError> compute_derivatives(
      const OscillatorState& s) const override {
    ++calls;
    std::vector<double> dp(s.n()), da(s.n()), df(s.n(), 0.0);
    for (std::size_t i = 0; i < s.n(); ++i) {
      dp[i] = s.frequency[i];
      da[i] = -0.5 * s.amplitude[i];
    }
    return StateDerivatives::make(dp, da, df);
  }
  std::unique_ptr<Dynamics> clone() const override { return std::make_unique<Counting>(*this); }
};

OscillatorState small_state() {
  return *OscillatorState::make({0.3, 1.2, 2.5}, {1.0, 0.5, 2.0}, {0.7, -0.2, 1.1});
}

}  // namespace

TEST(MatrixFunctions, ExponentialAgainstEigen) {
  EXPECT_EQ(to_dense(*matrix_exp(Matrix(4, 4))), Dense::Identity(4, 4));
  EXPECT_EQ(matrix_exp(Matrix())->rows, 0u);
  for (double x : {-3.0, 0.0, 1e-8, 2.5, 40.0}) {
    Matrix one(1, 1);
    one(0, 0) = x;
    EXPECT_NEAR((*matrix_exp(one))(0, 0), std::exp(x), 2e-14 * std::exp(x)) << x;
  }
  unsigned seed = 1;
  for (int n : {2, 7, 40})
    for (double norm : {0.01, PADE13_THETA, 2 * PADE13_THETA, 60.0, 700.0}) {
      const Dense a = random_matrix(n, norm, seed++);
      const Dense want = a.exp();
      EXPECT_LT(rel_err(to_dense(*matrix_exp(to_matrix(a))), want), 1e-11) << n << " " << norm;
    }
}

TEST(MatrixFunctions, EveryProductFormAgreesWithEigen) {
  // The exponential's products run through the shared dense product; every form this processor
  // has stays within 1e-13 of Eigen's baseline product.
  using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  for (velk::GemmIsa isa : {velk::GemmIsa::baseline, velk::GemmIsa::avx2, velk::GemmIsa::avx512}) {
    if (!velk::gemm_isa_available(isa)) continue;
    unsigned seed = 40;
    for (auto [m, k, n] : {std::array<long, 3>{1, 1, 1}, {3, 7, 2}, {13, 13, 13}, {64, 31, 90}, {301, 300, 299}}) {
      const RowMat a = random_matrix(static_cast<int>(std::max(m, k)), 3.0, seed++).topLeftCorner(m, k);
      const RowMat b = random_matrix(static_cast<int>(std::max(k, n)), 3.0, seed++).topLeftCorner(k, n);
      RowMat c(m, n);
      velk::gemm_with(isa, m, n, k, velk::rows_of(a.data(), k), velk::rows_of(b.data(), n), c.data(), n);
      const RowMat want = a * b;
      EXPECT_LT((c - want).cwiseAbs().maxCoeff(), 1e-13) << velk::gemm_isa_name(isa) << " " << m << "x" << k << "x" << n;
    }
  }
}

TEST(MatrixFunctions, PhiOneAgainstClosedForm) {
  EXPECT_EQ(to_dense(*phi1_matrix(Matrix(3, 3))), Dense::Identity(3, 3));
  for (double z : {-2.0, 1e-6, 0.75, 9.0}) {
    Matrix one(1, 1);
    one(0, 0) = z;
    EXPECT_NEAR((*phi1_matrix(one))(0, 0), std::expm1(z) / z, 1e-14 * std::abs(std::expm1(z) / z));
  }
  const Dense a = random_matrix(12, 3.0, 99) + 2.0 * Dense::Identity(12, 12);  // invertible
  const Dense want = a.partialPivLu().solve(a.exp() - Dense::Identity(12, 12));
  EXPECT_LT(rel_err(to_dense(*phi1_matrix(to_matrix(a))), want), 1e-11);
}

// Gaussian elimination step by step in plain loops: the bit-level reference for lu_solve. Steps
// come in panels of 32 columns. Inside a panel each step updates the panel's columns at once;
// once the panel's pivots are chosen, every row receives the panel's steps on the columns right
// of it, in step order: rows of the panel subtract a product rounded on its own, rows below take
// one fused multiply-add per step where the shared product's form fuses.
static std::optional<Matrix> lu_reference(const Matrix& a, const Matrix& b) {
  constexpr std::size_t kPanel = 32;
  const bool fused = velk::gemm_isa() != velk::GemmIsa::baseline;
  const std::size_t n = a.rows, r = b.cols, w = n + r;
  std::vector<std::vector<double>> m(n, std::vector<double>(w)), f(n, std::vector<double>(kPanel));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < w; ++j) m[i][j] = j < n ? a(i, j) : b(i, j - n);
  for (std::size_t i0 = 0; i0 < n; i0 += kPanel) {
    const std::size_t i1 = std::min(n, i0 + kPanel);
    for (std::size_t i = i0; i < i1; ++i) {
      std::size_t p = i;
      for (std::size_t q = i + 1; q < n; ++q)
        if (std::fabs(m[q][i]) > std::fabs(m[p][i])) p = q;
      std::swap(m[i], m[p]);
      std::swap(f[i], f[p]);
      if (std::fabs(m[i][i]) < 1e-30) return std::nullopt;
      for (std::size_t q = i + 1; q < n; ++q) {
        f[q][i - i0] = m[q][i] / m[i][i];
        for (std::size_t l = i; l < i1; ++l) m[q][l] -= f[q][i - i0] * m[i][l];
      }
    }
    for (std::size_t q = i0 + 1; q < n; ++q)
      for (std::size_t t = 0; t < std::min(q, i1) - i0; ++t)
        for (std::size_t l = i1; l < w; ++l) {
          const double x = f[q][t], y = m[i0 + t][l];
          m[q][l] = q >= i1 && fused ? std::fma(-x, y, m[q][l]) : m[q][l] - x * y;
        }
  }
  // Back substitution in the same panels, from the last: the terms of the rows below the panel
  // first (as the elimination's rows below a panel), then the panel's own, each in ascending q.
  for (std::size_t k = 0; k < n; ++k)
    if (std::fabs(m[k][k]) < 1e-30) return std::nullopt;
  Matrix x(n, r);
  for (std::size_t k = n; k-- > 0;) {
    const std::size_t end = std::min(n, (k / kPanel + 1) * kPanel);
    for (std::size_t c = 0; c < r; ++c) {
      double v = m[k][n + c];
      for (std::size_t q = end; q < n; ++q) v = fused ? std::fma(-m[k][q], x(q, c), v) : v - m[k][q] * x(q, c);
      for (std::size_t q = k + 1; q < end; ++q) v -= m[k][q] * x(q, c);
      x(k, c) = v / m[k][k];
    }
  }
  return x;
}

TEST(MatrixFunctions, LuSolveIsTheStepByStepEliminationToTheBit) {
  unsigned seed = 70;
  for (auto [n, r] : {std::array<int, 2>{1, 1}, {5, 0}, {15, 3}, {16, 16}, {17, 1}, {40, 40}, {64, 3}, {97, 530}, {150, 150}}) {
    const Matrix a = to_matrix(random_matrix(n, 5.0, seed++));
    const Matrix b = r ? to_matrix(random_matrix(std::max(n, r), 2.0, seed++).topLeftCorner(n, r)) : Matrix(n, 0);
    const auto got = lu_solve(a, b);
    const auto want = lu_reference(a, b);
    ASSERT_TRUE(got && want);
    EXPECT_EQ(got->data, want->data) << n << " " << r;
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(lu_solve(a, b)->data, want->data) << n << " " << r << " on one thread";
  }
}

TEST(MatrixFunctions, LuSolveAndPivots) {
  const Dense a = random_matrix(30, 10.0, 5), b = random_matrix(30, 3.0, 6).leftCols(4);
  const Dense x = to_dense(*lu_solve(to_matrix(a), to_matrix(b)));
  EXPECT_LT(rel_err(x, a.partialPivLu().solve(b)), 1e-12);
  // r = 0 gives an n × 0 result once the pivots pass; the inputs are not modified.
  Matrix am = to_matrix(a);
  auto empty = lu_solve(am, Matrix(30, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 30u);
  EXPECT_EQ(empty->cols, 0u);
  EXPECT_EQ(to_dense(am), a);
  // Pivot magnitude threshold 1e-30.
  Matrix tiny(1, 1), rhs(1, 1);
  rhs(0, 0) = 1.0;
  tiny(0, 0) = 1e-31;
  EXPECT_EQ(lu_solve(tiny, rhs).error().message(), "LU decomposition failed: singular matrix");
  tiny(0, 0) = 1e-30;
  EXPECT_DOUBLE_EQ((*lu_solve(tiny, rhs))(0, 0), 1e30);
  // A zero column is singular.
  Dense z = random_matrix(5, 1.0, 7);
  z.col(2).setZero();
  EXPECT_FALSE(lu_solve(to_matrix(z), to_matrix(Dense::Identity(5, 5))));
  // ... also when the zero column lies in a later panel (found while the earlier one's steps are
  // still being carried to the other columns).
  for (int col : {40, 69}) {
    Dense big = random_matrix(70, 1.0, 8);
    big.col(col).setZero();
    EXPECT_EQ(lu_solve(to_matrix(big), to_matrix(random_matrix(70, 1.0, 9))).error().message(),
              "LU decomposition failed: singular matrix")
        << col;
  }
  // A NaN pivot does not stop the elimination.
  Matrix nan(2, 2);
  nan(0, 0) = std::numeric_limits<double>::quiet_NaN();
  nan(1, 1) = 1.0;
  EXPECT_TRUE(lu_solve(nan, Matrix::identity(2)));
}

TEST(MatrixFunctions, NonFiniteNormIsRefused) {
  Matrix a(3, 3);
  a(1, 2) = std::numeric_limits<double>::infinity();
  EXPECT_EQ(matrix_exp(a).error().message(), "non-finite value in `matrix` at index 2: inf");
  Matrix big(2, 2);  // finite entries whose column sum overflows
  big(0, 1) = 1e308;
  big(1, 1) = -1e308;
  big(0, 0) = 1.0;
  EXPECT_EQ(matrix_exp(big).error().message(), "non-finite value in `matrix` at index 1: inf");
  EXPECT_FALSE(phi1_matrix(big));
  EXPECT_FALSE(krylov_exp_vec(Matrix::identity(2), std::vector<double>{1.0, 0.0}, 2, 1e308 * 10));
  // A huge but finite norm takes a bounded number of squarings.
  Matrix huge(2, 2);
  huge(0, 0) = 1e300;
  EXPECT_TRUE(matrix_exp(huge));
}

TEST(MatrixFunctions, ArnoldiAndKrylov) {
  const std::vector<double> v{1.0, -2.0, 0.5, 3.0};
  const Matrix eye = Matrix::identity(4);
  const ArnoldiResult ar = arnoldi(eye, v, 3);
  EXPECT_EQ(ar.k, 1u);
  EXPECT_EQ(ar.h(0, 0), 1.0);
  EXPECT_EQ(ar.h(1, 0), 0.0);
  const auto e = *krylov_exp_vec(eye, v, 3, 0.7);
  const auto p = *krylov_phi1_vec(eye, v, 3, 0.7);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(e[i], std::exp(0.7) * v[i], 1e-14);
    EXPECT_NEAR(p[i], std::expm1(0.7) * v[i], 1e-14);
  }
  EXPECT_EQ(arnoldi(eye, v, 0).k, 0u);
  EXPECT_EQ(*krylov_exp_vec(eye, v, 0, 1.0), std::vector<double>(4, 0.0));
  EXPECT_EQ(*krylov_phi1_vec(eye, std::vector<double>(4, 0.0), 3, 1.0), std::vector<double>(4, 0.0));
  // m ≥ n: a full space, exact up to rounding.
  const Dense a = random_matrix(9, 4.0, 11);
  const Matrix am = to_matrix(a);
  const ArnoldiResult full = arnoldi(am, std::vector<double>(9, 1.0), 20);
  EXPECT_EQ(full.v.cols, 10u);
  EXPECT_EQ(full.h.rows, 10u);
  Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(9, -1.0, 1.0);
  const std::vector<double> xv(x.data(), x.data() + 9);
  const auto ke = *krylov_exp_vec(am, xv, 9, 0.3);
  const Eigen::VectorXd want = (0.3 * a).exp() * x;
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(ke[i], want(i), 1e-11);
  const auto kp = *krylov_phi1_vec(am, xv, 9, 0.3);
  const Eigen::VectorXd wantp = a.partialPivLu().solve(((0.3 * a).exp() - Dense::Identity(9, 9)) * x);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(kp[i], wantp(i), 1e-10);
}

TEST(MatrixFunctions, JacobianByForwardDifferences) {
  Counting model;
  OscillatorState s = *OscillatorState::make({0.3, 1.2}, {10.0, 0.5}, {0.7, -0.2});
  std::vector<double> f0;
  auto d = *model.compute_derivatives(s);
  derivatives_to_vec(d, f0);
  model.calls = 0;
  const Matrix j = *build_jacobian_fd(model, s, f0);
  EXPECT_EQ(model.calls, 6u);
  // dθ_i/dω_i ≈ 1, dA_i/dA_i ≈ −0.5, and the amplitude at 10 is clamped back: a zero column.
  EXPECT_NEAR(j(0, 4), 1.0, 1e-7);
  EXPECT_NEAR(j(3, 3), -0.5, 1e-7);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(j(i, 2), 0.0);
  EXPECT_EQ(j(0, 0), 0.0);
}

TEST(ExponentialIntegratorCore, EvaluationCountsAndStiffDimension) {
  Counting model;
  const OscillatorState s = small_state();
  auto e = *ExponentialIntegrator::make(9, 4, 150, false, 20.0, 48);
  model.calls = 0;
  ASSERT_TRUE(e.step(model, s, 0.1));
  EXPECT_EQ(model.calls, 9u + 2u);
  // 3 steps with a rebuild every 2: built before steps 1 and 3.
  model.calls = 0;
  ASSERT_TRUE(e.integrate(model, s, 3, false, 2, 0.1));
  EXPECT_EQ(model.calls, 2u * (9u + 1u) + 3u);
  model.calls = 0;
  auto every0 = *e.integrate(model, s, 3, false, 0, 0.1);
  EXPECT_EQ(model.calls, 3u * (9u + 1u) + 3u);
  auto every1 = *e.integrate(model, s, 3, false, 1, 0.1);
  EXPECT_EQ(every0.final_state.phase, every1.final_state.phase);

  auto stiff = *ExponentialIntegrator::make(9, 4, 150, true, 1.0, 48);
  EXPECT_EQ(stiff.stiff_krylov_dim(Matrix::identity(9)), 5u);  // κ = 1: rank + 1
  EXPECT_EQ(stiff.stiff_krylov_dim(Matrix(9, 9)), 9u);         // singular: the cap, min(dim, 48)
  auto nan_threshold = *ExponentialIntegrator::make(9, 2, 150, true, std::nan(""), 7);
  EXPECT_EQ(nan_threshold.stiff_krylov_dim(Matrix::identity(9)), 7u);  // κ/1e-8 is far above
  EXPECT_EQ(ExponentialIntegrator::make(9, 4, 150, true, 20.0, 0).error().message(),
            "max_krylov_stiff must be >= 1 in stiff mode, got 0");
  EXPECT_TRUE(ExponentialIntegrator::make(9, 4, 150, false, 20.0, 0));
}

TEST(RK45Core, FirstSameAsLastSavesAnEvaluation) {
  Counting model;
  const OscillatorState s = small_state();
  auto rk = *RK45Integrator::make(1e-6, 1e-8, 1000);
  model.calls = 0;
  auto r = *rk.integrate_adaptive(model, s, false, 1.0, 0.05);
  EXPECT_EQ(r.rejected_steps, 0u);
  EXPECT_EQ(model.calls, 7u + 6u * (r.accepted_steps - 1));
  model.calls = 0;
  ASSERT_TRUE(rk.step(model, s, 0.1));
  EXPECT_EQ(model.calls, 6u);
}

TEST(Text, FixedExponentForm) {
  EXPECT_EQ(text::sci_fixed(0.01, 2), "1.00e-2");
  EXPECT_EQ(text::sci_fixed(2.0, 2), "2.00e0");
  EXPECT_EQ(text::sci_fixed(0.0, 2), "0.00e0");
  EXPECT_EQ(text::sci_fixed(-1234.5, 2), "-1.23e3");
  EXPECT_EQ(text::sci_fixed(9.999, 2), "1.00e1");
  EXPECT_EQ(text::sci_fixed(1e-300, 2), "1.00e-300");
  EXPECT_EQ(text::sci_fixed(std::nan(""), 2), "NaN");
  EXPECT_EQ(text::sci_fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
}
