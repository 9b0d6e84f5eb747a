#include "tensor/tucker.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/Householder>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "base/gemm.hpp"
#include "base/panic.hpp"

namespace velk::tensor {

namespace {

constexpr std::string_view kOp = "hosvd";

using Eigen::Index;
using Eigen::MatrixXd;

Matrix transpose(const Matrix& m) {
  Matrix t = Matrix::zeros(m.cols, m.rows);
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j) t(j, i) = m(i, j);
  return t;
}

// Bound on the sine of the angle between the leading subspace the Gram matrix gives and the
// singular vectors' own, below which the Gram matrix's eigenvectors are taken.
constexpr double kGramSubspaceTolerance = 1e-10;

// G = X_(n) X_(n)ᵀ [rows, rows] for the mode-n unfolding of x, each entry one multiply-add chain
// over the unfolding's columns in order (so G is exactly symmetric). Read in place: for the last
// mode as one product of the tensor seen as [before, rows] with itself, for a mode followed by
// long runs one slab [rows, after] of the modes before it at a time; otherwise from the
// unfolding `w` written out row by row.
constexpr std::size_t kInPlaceRun = 64;

MatrixXd gram_of_unfolding(const ArrayD& x, const ModeView& v, const MatrixXd& w) {
  const std::size_t rows = v.size, cols = v.before * v.after;
  MatrixXd g(static_cast<Index>(rows), static_cast<Index>(rows));
  if (v.after == 1) {
    gemm_gram(rows, v.before, transposed(x.data.data(), rows), g.data(), rows);
  } else if (v.after >= kInPlaceRun) {
    for (std::size_t a = 0; a < v.before; ++a) {
      const double* slab = &x.data[a * rows * v.after];
      gemm_gram(rows, v.after, rows_of(slab, v.after), g.data(), rows, a > 0);
    }
  } else {
    gemm_gram(rows, cols, rows_of(w.data(), cols), g.data(), rows);
  }
  return g;
}

// Whether eigenvalues λ (ascending) fix the leading `rank`-dimensional eigenspace of their n x n
// matrix to within kGramSubspaceTolerance: its error is about ε·λ_max·n / (λ_rank − λ_rank+1)
// (none at full rank).
bool leading_subspace_is_sharp(const Eigen::VectorXd& lambda, Index k) {
  const Index n = lambda.size();
  if (k == n) return true;
  const double top = std::max(lambda(n - 1), 0.0);
  const double gap = lambda(n - k) - lambda(n - k - 1);
  const double err = std::numeric_limits<double>::epsilon() * top * static_cast<double>(n);
  return gap > 0 && err <= kGramSubspaceTolerance * gap;
}

// x = (T − σI)⁻¹ x for the symmetric tridiagonal T (diagonal d, off-diagonal e), by Gaussian
// elimination with row interchanges; a pivot that vanishes is replaced by `tiny`.
void tridiagonal_solve(const Eigen::VectorXd& d, const Eigen::VectorXd& e, double sigma, double tiny,
                       Eigen::VectorXd& x) {
  const Index n = d.size();
  // Rows of U: diagonal u0, first and second superdiagonal u1, u2; multipliers and swaps.
  Eigen::VectorXd u0(n), u1(n), u2(n), mult(n);
  std::vector<char> swapped(static_cast<std::size_t>(n), 0);
  double a = d(0) - sigma, b = n > 1 ? e(0) : 0.0;  // the current row's leading entries
  for (Index i = 0; i + 1 < n; ++i) {
    const double below = e(i), next_diag = d(i + 1) - sigma, next_off = i + 2 < n ? e(i + 1) : 0.0;
    if (std::fabs(a) >= std::fabs(below)) {
      if (a == 0) a = tiny;
      mult(i) = below / a;
      u0(i) = a;
      u1(i) = b;
      u2(i) = 0.0;
      a = next_diag - mult(i) * b;
      b = next_off;
    } else {
      swapped[static_cast<std::size_t>(i)] = 1;
      mult(i) = a / below;
      u0(i) = below;
      u1(i) = next_diag;
      u2(i) = next_off;
      a = b - mult(i) * next_diag;
      b = -mult(i) * next_off;
    }
  }
  u0(n - 1) = a == 0 ? tiny : a;
  // Forward: apply the interchanges and multipliers to x; then back substitution with U.
  for (Index i = 0; i + 1 < n; ++i) {
    if (swapped[static_cast<std::size_t>(i)]) std::swap(x(i), x(i + 1));
    x(i + 1) -= mult(i) * x(i);
  }
  for (Index i = n; i-- > 0;) {
    double v = x(i);
    if (i + 1 < n) v -= u1(i) * x(i + 1);
    if (i + 2 < n) v -= u2(i) * x(i + 2);
    x(i) = v / u0(i);
  }
}

// The leading k eigenvectors of a symmetric g (largest eigenvalue first), when the leading
// subspace is sharp (leading_subspace_is_sharp); an empty matrix otherwise. A few of many are
// found by inverse iteration on g's tridiagonal form, each vector kept orthogonal to those before
// it (twice, so that close eigenvalues give an orthonormal basis), then carried back by the
// tridiagonalisation's reflections; otherwise from the full eigen-decomposition.
MatrixXd gram_leading_vectors(const MatrixXd& g, std::size_t rank) {
  const Index n = g.rows(), k = static_cast<Index>(rank);
  if (3 * k > n) {
    Eigen::SelfAdjointEigenSolver<MatrixXd> eig(g);
    if (eig.info() != Eigen::Success || !leading_subspace_is_sharp(eig.eigenvalues(), k)) return {};
    MatrixXd u(n, k);
    for (Index j = 0; j < k; ++j) u.col(j) = eig.eigenvectors().col(n - 1 - j);
    return u;
  }
  Eigen::Tridiagonalization<MatrixXd> tri(g);
  const Eigen::VectorXd d = tri.diagonal(), e = tri.subDiagonal();
  Eigen::SelfAdjointEigenSolver<MatrixXd> values;
  values.computeFromTridiagonal(d, e, Eigen::EigenvaluesOnly);
  if (values.info() != Eigen::Success || !leading_subspace_is_sharp(values.eigenvalues(), k)) return {};
  const Eigen::VectorXd& lambda = values.eigenvalues();
  const double norm = std::max({std::fabs(lambda(0)), std::fabs(lambda(n - 1)), std::numeric_limits<double>::min()});
  const double eps = std::numeric_limits<double>::epsilon();
  MatrixXd x(n, k);
  double previous = 0;
  for (Index j = 0; j < k; ++j) {
    // Shifts kept apart by a few rounding units, so that equal eigenvalues give distinct solves.
    double sigma = lambda(n - 1 - j);
    if (j > 0 && sigma > previous - 10 * eps * norm) sigma = previous - 10 * eps * norm;
    previous = sigma;
    Eigen::VectorXd v(n);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(j + 1);
    for (Index i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      v(i) = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
    }
    for (int it = 0; it < 3; ++it) {
      tridiagonal_solve(d, e, sigma, eps * norm, v);
      for (int pass = 0; pass < 2; ++pass)
        for (Index p = 0; p < j; ++p) v -= x.col(p).dot(v) * x.col(p);
      const double len = v.norm();
      if (!(len > 0) || !std::isfinite(len)) return {};
      v /= len;
    }
    x.col(j) = v;
  }
  return tri.matrixQ() * x;
}

}  // namespace

Matrix leading_left_singular_vectors(const ArrayD& x, std::size_t n, std::size_t rank) {
  const ModeView v = mode_view(x.shape, n);
  const std::size_t rows = v.size, cols = v.before * v.after;
  invariant(rank >= 1 && rank <= std::min(rows, cols), "leading_left_singular_vectors: rank within bounds");
  const auto ir = static_cast<Index>(rows), ic = static_cast<Index>(cols), k = static_cast<Index>(rank);
  // A wide unfolding: the eigenvectors of its small Gram matrix, when they are as good as the
  // singular vectors for this rank.
  MatrixXd u, w;
  const auto unfold = [&] {
    // The unfolding written row by row is its transpose in column-major order: W = X_(n)ᵀ [cols, rows].
    w.resize(ic, ir);
    for (std::size_t a = 0; a < v.before; ++a)
      for (std::size_t i = 0; i < rows; ++i)
        std::memcpy(w.data() + i * cols + a * v.after, &x.data[(a * rows + i) * v.after], v.after * sizeof(double));
  };
  if (rows <= cols) {
    if (v.after != 1 && v.after < kInPlaceRun) unfold();
    u = gram_leading_vectors(gram_of_unfolding(x, v, w), rank);
  }
  if (u.size() == 0 && w.size() == 0) unfold();
  if (u.size() == 0 && rows <= cols) {
    // X_(n) = Rᵀ Qᵀ with W = Q R (Householder QR of the tall side): the left singular vectors of
    // X_(n) are those of the small triangular factor Rᵀ [rows, rows].
    Eigen::HouseholderQR<Eigen::Ref<MatrixXd>> qr(w);
    const MatrixXd rt = qr.matrixQR().topRows(ir).triangularView<Eigen::Upper>().transpose();
    Eigen::BDCSVD<MatrixXd> svd(rt, Eigen::ComputeThinU);
    u = svd.matrixU().leftCols(k);
  } else if (u.size() == 0) {
    // A tall unfolding: X_(n) = Q R, and U = Q · (left singular vectors of R [cols, cols]).
    MatrixXd xn = w.transpose();
    Eigen::HouseholderQR<Eigen::Ref<MatrixXd>> qr(xn);
    const MatrixXd r = qr.matrixQR().topRows(ic).triangularView<Eigen::Upper>();
    Eigen::BDCSVD<MatrixXd> svd(r, Eigen::ComputeThinU);
    u = MatrixXd::Zero(ir, k);
    u.topRows(ic) = svd.matrixU().leftCols(k);
    u.applyOnTheLeft(qr.householderQ());
  }
  Matrix out = Matrix::zeros(rows, rank);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < rank; ++j) out(i, j) = u(static_cast<Index>(i), static_cast<Index>(j));
  return out;
}

std::expected<PolyadicTensor, TensorError> PolyadicTensor::create(ArrayD core, std::vector<Matrix> factors) {
  constexpr std::string_view op = "PolyadicTensor::new";
  const std::size_t n_modes = core.ndim();
  if (factors.size() != n_modes)
    return std::unexpected(TensorError::shape_mismatch(op, std::to_string(n_modes) + " factors (matching core ndim)",
                                                       std::to_string(factors.size()) + " factors"));
  for (std::size_t j = 0; j < n_modes; ++j)
    if (factors[j].cols != core.shape[j])
      return std::unexpected(TensorError::shape_mismatch(
          op,
          "factor " + std::to_string(j) + " with " + std::to_string(core.shape[j]) + " columns (core dim " +
              std::to_string(j) + ")",
          std::to_string(factors[j].cols) + " columns"));
  PolyadicTensor out;
  out.core = std::move(core);
  out.factors = std::move(factors);
  return out;
}

ArrayD PolyadicTensor::reconstruct() const {
  ArrayD current = core;
  for (std::size_t j = 0; j < factors.size(); ++j) {
    auto next = mode_n_product(current, factors[j], j);
    invariant(next.has_value(), "dimensions are consistent by construction");
    current = std::move(*next);
  }
  return current;
}

std::expected<PolyadicTensor, TensorError> hosvd(const ArrayD& x, std::optional<std::span<const std::size_t>> ranks) {
  if (auto ok = check_input_tensor(x, kOp); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n_modes = x.ndim();
  if (n_modes < 2) return std::unexpected(TensorError::insufficient_modes(kOp, 2, n_modes));
  if (ranks && ranks->size() != n_modes)
    return std::unexpected(TensorError::shape_mismatch(kOp, std::to_string(n_modes) + " ranks (matching tensor ndim)",
                                                       std::to_string(ranks->size()) + " ranks"));
  std::vector<std::size_t> r(n_modes);
  for (std::size_t j = 0; j < n_modes; ++j) {
    const std::size_t bound = std::min(x.shape[j], x.size() / x.shape[j]);
    r[j] = ranks ? (*ranks)[j] : bound;
    if (r[j] == 0 || r[j] > bound) return std::unexpected(TensorError::invalid_rank(kOp, j, r[j], bound));
  }
  // Each factor from the input's own unfolding; the modes are independent.
  // Each SVD works on its own copy of the tensor; very large inputs go one mode at a time so that
  // at most one copy is alive.
  std::vector<Matrix> factors(n_modes);
  constexpr std::size_t kParallelBytes = std::size_t{1} << 30;
  const bool parallel = x.size() * sizeof(double) <= kParallelBytes / n_modes;
  const auto one = [&](std::size_t j) { factors[j] = leading_left_singular_vectors(x, j, r[j]); };
  if (parallel) {
    // Each mode isolated: a thread waiting inside its mode's own parallel loops helps only them,
    // rather than taking up another whole mode and holding its own back.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_modes, 1), [&](const tbb::blocked_range<std::size_t>& b) {
      for (std::size_t j = b.begin(); j < b.end(); ++j) tbb::this_task_arena::isolate([&] { one(j); });
    });
  } else {
    for (std::size_t j = 0; j < n_modes; ++j) one(j);
  }
  // The core by one product per mode, from the input itself, between two buffers that are reused.
  ArrayD core, next;
  for (std::size_t j = 0; j < n_modes; ++j) {
    mode_n_product_into(j == 0 ? x : core, transpose(factors[j]), j, next);
    std::swap(core, next);
  }
  return PolyadicTensor::create(std::move(core), std::move(factors));
}

}  // namespace velk::tensor
