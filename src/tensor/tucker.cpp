#include "tensor/tucker.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Core>
#include <Eigen/Householder>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <cstring>
#include <string>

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

}  // namespace

Matrix leading_left_singular_vectors(const ArrayD& x, std::size_t n, std::size_t rank) {
  const ModeView v = mode_view(x.shape, n);
  const std::size_t rows = v.size, cols = v.before * v.after;
  invariant(rank >= 1 && rank <= std::min(rows, cols), "leading_left_singular_vectors: rank within bounds");
  const auto ir = static_cast<Index>(rows), ic = static_cast<Index>(cols), k = static_cast<Index>(rank);
  // The unfolding written row by row is its transpose in column-major order: W = X_(n)ᵀ [cols, rows].
  MatrixXd w(ic, ir);
  for (std::size_t a = 0; a < v.before; ++a)
    for (std::size_t i = 0; i < rows; ++i)
      std::memcpy(w.data() + i * cols + a * v.after, &x.data[(a * rows + i) * v.after], v.after * sizeof(double));
  MatrixXd u;
  if (rows <= cols) {
    // X_(n) = Rᵀ Qᵀ with W = Q R (Householder QR of the tall side): the left singular vectors of
    // X_(n) are those of the small triangular factor Rᵀ [rows, rows].
    Eigen::HouseholderQR<Eigen::Ref<MatrixXd>> qr(w);
    const MatrixXd rt = qr.matrixQR().topRows(ir).triangularView<Eigen::Upper>().transpose();
    Eigen::BDCSVD<MatrixXd> svd(rt, Eigen::ComputeThinU);
    u = svd.matrixU().leftCols(k);
  } else {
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
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_modes, 1), [&](const tbb::blocked_range<std::size_t>& b) {
      for (std::size_t j = b.begin(); j < b.end(); ++j) one(j);
    });
  } else {
    for (std::size_t j = 0; j < n_modes; ++j) one(j);
  }
  ArrayD core = x;
  for (std::size_t j = 0; j < n_modes; ++j) {
    auto next = mode_n_product(core, transpose(factors[j]), j);
    if (!next) return std::unexpected(std::move(next.error()));
    core = std::move(*next);
  }
  return PolyadicTensor::create(std::move(core), std::move(factors));
}

}  // namespace velk::tensor
