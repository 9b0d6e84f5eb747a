// Dense float64 tensors and matrices in row-major order, and what the decompositions share:
// the mode-n unfolding with its column order and the inverse fold, the mode-n product, the
// Frobenius norm and the common input checks.
//
// Sizes derived from caller input are computed with overflow checks: a size that does not fit
// is reported as std::length_error (the same failure as an allocation that cannot be made).
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.hpp"

namespace velk::tensor {

using Shape = std::vector<std::size_t>;

// a * b, or std::length_error naming `what` when the product does not fit.
std::size_t checked_mul(std::size_t a, std::size_t b, const char* what);
// a + b, or std::length_error naming `what`.
std::size_t checked_add(std::size_t a, std::size_t b, const char* what);
// The product of the sizes (1 for no sizes), or std::length_error; also guarantees that the
// elements' byte size fits.
std::size_t element_count(std::span<const std::size_t> shape);

// An N-way array; the flat index of (i_0, ..., i_{N-1}) is Σ i_k s_k with s_{N-1} = 1.
// Invariant: data.size() is the product of the shape.
struct ArrayD {
  Shape shape;
  std::vector<double> data;

  ArrayD() : data(1, 0.0) {}  // the 0-way tensor holding 0
  static ArrayD zeros(Shape shape);
  // The tensor of this shape over `data` (row-major), or the description of the mismatch.
  static std::expected<ArrayD, std::string> from_vec(Shape shape, std::vector<double> data);

  std::size_t ndim() const { return shape.size(); }
  std::size_t size() const { return data.size(); }
};

// A [rows, cols] matrix in row-major order.
struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<double> data;

  static Matrix zeros(std::size_t rows, std::size_t cols);
  double& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};

// Column index of the multi-index `idx` in the mode-n unfolding: the row-major flat index of the
// remaining indices in their order in the shape (0 for a 1-way shape).
std::size_t multi_to_flat_excluding(std::span<const std::size_t> idx, std::span<const std::size_t> shape,
                                    std::size_t n);

// The mode-n unfolding [I_n, Π_{k≠n} I_k]; InvalidMode when n >= N; Interrupted ("mode_unfold")
// when the interrupt probe stops the copy.
std::expected<Matrix, TensorError> mode_unfold(const ArrayD& x, std::size_t n);

// X ×_n M for M [J, I_n]: X's shape with mode n of size J. The caller guarantees n < N.
std::expected<ArrayD, TensorError> mode_n_product(const ArrayD& x, const Matrix& m, std::size_t n);
// The same written into y (its buffer reused when large enough); n < N and M's columns equal I_n,
// and y is not x.
void mode_n_product_into(const ArrayD& x, const Matrix& m, std::size_t n, ArrayD& y);

// √(Σ x²), summed in flat order.
double frobenius_norm(const ArrayD& x);

// The checks every decomposition runs first: EmptyInput, then the first non-finite element.
std::expected<void, TensorError> check_input_tensor(const ArrayD& x, std::string_view op);

// ---- kernels shared by the decompositions

// The tensor seen as [before, size, after] around mode n.
struct ModeView {
  std::size_t before = 1, size = 1, after = 1;
};
ModeView mode_view(std::span<const std::size_t> shape, std::size_t n);

}  // namespace velk::tensor
