#include "tensor/utils.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace velk::tensor {

std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
  std::size_t out;
  if (__builtin_mul_overflow(a, b, &out)) throw std::length_error(std::string(what) + ": size overflow");
  return out;
}

std::size_t checked_add(std::size_t a, std::size_t b, const char* what) {
  std::size_t out;
  if (__builtin_add_overflow(a, b, &out)) throw std::length_error(std::string(what) + ": size overflow");
  return out;
}

std::size_t element_count(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n = checked_mul(n, d, "tensor element count");
  // The byte size must be addressable as well.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double))
    throw std::length_error("tensor element count: size overflow");
  return n;
}

ArrayD ArrayD::zeros(Shape shape) {
  ArrayD out;
  out.data.assign(element_count(shape), 0.0);
  out.shape = std::move(shape);
  return out;
}

std::expected<ArrayD, std::string> ArrayD::from_vec(Shape shape, std::vector<double> data) {
  std::size_t n = 1;
  bool overflow = false;
  for (std::size_t d : shape) overflow = overflow || __builtin_mul_overflow(n, d, &n);
  if (overflow || n != data.size())
    return std::unexpected("shape " + text::list(shape) + " does not fit " + std::to_string(data.size()) +
                           " elements");
  ArrayD out;
  out.shape = std::move(shape);
  out.data = std::move(data);
  return out;
}

Matrix Matrix::zeros(std::size_t rows, std::size_t cols) {
  Matrix out;
  out.data.assign(element_count(std::array<std::size_t, 2>{rows, cols}), 0.0);
  out.rows = rows;
  out.cols = cols;
  return out;
}

std::size_t multi_to_flat_excluding(std::span<const std::size_t> idx, std::span<const std::size_t> shape,
                                    std::size_t n) {
  std::size_t flat = 0, stride = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    if (k == n) continue;
    flat += idx[k] * stride;
    stride *= shape[k];
  }
  return flat;
}

ModeView mode_view(std::span<const std::size_t> shape, std::size_t n) {
  ModeView v;
  for (std::size_t k = 0; k < n; ++k) v.before *= shape[k];
  v.size = shape[n];
  for (std::size_t k = n + 1; k < shape.size(); ++k) v.after *= shape[k];
  return v;
}

std::expected<Matrix, TensorError> mode_unfold(const ArrayD& x, std::size_t n) {
  if (n >= x.ndim()) return std::unexpected(TensorError::invalid_mode("mode_unfold", n, x.ndim()));
  const ModeView v = mode_view(x.shape, n);
  // X[a, i, b] goes to row i, column a·B + b: the remaining indices in row-major order.
  Matrix out = Matrix::zeros(v.size, v.before * v.after);
  if (out.data.empty()) return out;
  const std::size_t cols = out.cols;
  for (std::size_t a = 0; a < v.before; ++a)
    for (std::size_t i = 0; i < v.size; ++i)
      std::memcpy(&out.data[i * cols + a * v.after], &x.data[(a * v.size + i) * v.after], v.after * sizeof(double));
  return out;
}

// ---------------------------------------------------------------- matrix products

namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMap = Eigen::Map<const RowMat, 0, Eigen::OuterStride<>>;
using MutMap = Eigen::Map<RowMat, 0, Eigen::OuterStride<>>;

using Idx = Eigen::Index;

ConstMap cmap(const double* p, std::size_t rows, std::size_t cols, std::size_t ld) {
  return ConstMap(p, static_cast<Idx>(rows), static_cast<Idx>(cols), Eigen::OuterStride<>(static_cast<Idx>(ld)));
}

template <class L, class R>
void product_into(MutMap& c, const L& l, const R& r, bool accumulate) {
  if (accumulate)
    c.noalias() += l * r;
  else
    c.noalias() = l * r;
}

// Work (multiply-adds) above which a product is spread over the worker pool. The split is
// fixed by the sizes alone, so the result is the same whether tasks run in parallel or not.
constexpr double kParallelWork = 1 << 20;

template <class F>
void for_tasks(std::size_t count, double work, F&& f) {
  if (count > 1 && work >= kParallelWork) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t t = r.begin(); t < r.end(); ++t) f(t);
    });
  } else {
    for (std::size_t t = 0; t < count; ++t) f(t);
  }
}

}  // namespace

void gemm(const Gemm& g, const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
          std::size_t ldc) {
  if (g.m == 0 || g.n == 0) return;
  MutMap cm(c, static_cast<Idx>(g.m), static_cast<Idx>(g.n), Eigen::OuterStride<>(static_cast<Idx>(ldc)));
  if (g.k == 0) {
    if (!g.accumulate) cm.setZero();
    return;
  }
  const ConstMap am = g.ta ? cmap(a, g.k, g.m, lda) : cmap(a, g.m, g.k, lda);
  const ConstMap bm = g.tb ? cmap(b, g.n, g.k, ldb) : cmap(b, g.k, g.n, ldb);
  if (g.ta && g.tb)
    product_into(cm, am.transpose(), bm.transpose(), g.accumulate);
  else if (g.ta)
    product_into(cm, am.transpose(), bm, g.accumulate);
  else if (g.tb)
    product_into(cm, am, bm.transpose(), g.accumulate);
  else
    product_into(cm, am, bm, g.accumulate);
}

std::expected<ArrayD, TensorError> mode_n_product(const ArrayD& x, const Matrix& m, std::size_t n) {
  invariant(n < x.ndim(), "mode_n_product: mode out of range");
  const ModeView v = mode_view(x.shape, n);
  if (m.cols != v.size)
    return std::unexpected(TensorError::mode_product_dim_mismatch("mode_n_product", n, v.size, m.cols));
  Shape ys = x.shape;
  ys[n] = m.rows;
  ArrayD y = ArrayD::zeros(std::move(ys));
  const std::size_t j = m.rows;
  if (y.data.empty() || v.size == 0) return y;
  const double work = static_cast<double>(y.size()) * static_cast<double>(v.size);
  if (v.after == 1) {
    // Y [before, J] = X [before, I] · Mᵀ, in fixed blocks of rows.
    constexpr std::size_t kRows = 256;
    const std::size_t tasks = (v.before + kRows - 1) / kRows;
    for_tasks(tasks, work, [&](std::size_t t) {
      const std::size_t r0 = t * kRows, rows = std::min(kRows, v.before - r0);
      gemm({rows, v.size, j, false, true, false}, &x.data[r0 * v.size], v.size, m.data.data(), m.cols,
           &y.data[r0 * j], j);
    });
    return y;
  }
  // Y[a] [J, after] = M · X[a] [I, after], in fixed blocks of columns.
  constexpr std::size_t kCols = 512;
  const std::size_t per_a = (v.after + kCols - 1) / kCols;
  for_tasks(v.before * per_a, work, [&](std::size_t t) {
    const std::size_t a = t / per_a, c0 = (t % per_a) * kCols, cols = std::min(kCols, v.after - c0);
    gemm({j, v.size, cols, false, false, false}, m.data.data(), m.cols, &x.data[a * v.size * v.after + c0], v.after,
         &y.data[a * j * v.after + c0], v.after);
  });
  return y;
}

double frobenius_norm(const ArrayD& x) {
  double s = 0.0;
  for (double e : x.data) s += e * e;
  return std::sqrt(s);
}

std::expected<void, TensorError> check_input_tensor(const ArrayD& x, std::string_view op) {
  if (x.size() == 0) return std::unexpected(TensorError::empty_input(op));
  // ArrayD is always in row-major layout, so the layout check has nothing to refuse.
  for (std::size_t i = 0; i < x.data.size(); ++i)
    if (!std::isfinite(x.data[i])) return std::unexpected(TensorError::non_finite_value(op, i, x.data[i]));
  return {};
}

}  // namespace velk::tensor
