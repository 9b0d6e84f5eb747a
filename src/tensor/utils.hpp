// Dense float64 tensors and matrices in row-major order, and what the decompositions share:
// the mode-n unfolding with its column order and the inverse fold, the mode-n product, the
// Frobenius norm and the common input checks.
//
// Sizes derived from caller input are computed with overflow checks: a size that does not fit
// is reported as std::length_error (the same failure as an allocation that cannot be made).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"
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

// ---- exact scaling by powers of two

// Multiplication by an exact power of two 2^e, for any e from -1074 to 1074: one factor where 2^e
// is a double, otherwise two applied in turn (a value this scales by more than 2^1023 is
// subnormal, so its first product is exact).
struct PowerOfTwo {
  double first = 1.0, second = 1.0;
  explicit PowerOfTwo(int e = 0) {
    if (e > 1023) {
      first = std::ldexp(1.0, e - 1023);
      second = std::ldexp(1.0, 1023);
    } else {
      first = std::ldexp(1.0, e);
    }
  }
  bool identity() const { return first == 1.0 && second == 1.0; }
  double operator()(double v) const { return v * first * second; }
  // to[i] = (*this)(from[i]) for n values; `to` may be `from` itself.
  void apply(const double* from, double* to, std::size_t n) const { scale_values(from, to, n, first, second); }

  // to[i] = from[i] · first (then · second where that is not 1) for n values, as wide as the
  // processor's vectors go; `to` may be `from` itself.
  static void scale_values(const double* from, double* to, std::size_t n, double first, double second);
};

// The exponent e for which 2^e times the largest magnitude m lies in [1, 2); 0 for m zero or not
// finite. With the largest value near 1, the squares and products formed from scaled values can
// neither overflow nor fall into the subnormal range where they would lose digits; as the scale
// is a power of two, it changes no digit of any normal value, so what is computed from the scaled
// values is what the unscaled ones give with an unbounded exponent range.
int normalising_exponent(double m);

// The largest magnitude in `data` (NaN left out) and the smallest one that is not zero (infinite
// for none), asking `stop` (when given) between pieces; empty when stopped.
struct Magnitudes {
  double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
};
std::optional<Magnitudes> magnitudes(std::span<const double> data, InterruptCounter* stop);

// ---- Frobenius norms

// A norm held as root · 2^exponent, so that it keeps its digits outside the range of a double.
struct ScaledNorm {
  double root = 0.0;
  int exponent = 0;
  double value() const { return std::ldexp(root, exponent); }
};

// Whether a sum of squares of finite values has to be formed again from scaled values: it
// overflowed, or it fell below the normal range (zero included) where its digits may be lost.
inline bool needs_scaling(double sum_of_squares) {
  return std::isinf(sum_of_squares) || sum_of_squares < std::numeric_limits<double>::min();
}

// ‖a − b‖_F, the differences taken in flat order (b empty: ‖a‖_F), asking `stop` (when given)
// between pieces; empty when stopped. The square root of the plain sum Σ (a_i − b_i)² wherever
// that sum is finite and normal (exponent 0). Where it overflows or falls below the normal range
// and every value is finite, the sum is formed again from the differences times 2^e, e the
// normalising_exponent of the largest difference (or, where a difference overflowed, from the
// values times the normalising power of the largest value, the differences taken after it), and
// the exponent is -e: the norm of the plain formula with an unbounded exponent range, so the same
// bits at every power-of-two scale of the values. A NaN or an infinite value gives the plain sum's
// NaN or infinity.
std::optional<ScaledNorm> frobenius_norm(std::span<const double> a, std::span<const double> b,
                                         InterruptCounter* stop);

// √(Σ x²) in flat order, as above; infinite only where the norm itself exceeds the largest double.
double frobenius_norm(const ArrayD& x);

// The relative error ‖original − approx‖_F / ‖original‖_F of an approximation of the same size,
// both norms as frobenius_norm computes them, or 0.0 when ‖original‖_F < 1e-12; Interrupted
// ("reconstruction_error") when the interrupt probe, asked between pieces, stops it.
std::expected<double, TensorError> relative_error(const ArrayD& original, const ArrayD& approx);

// The checks every decomposition runs first: EmptyInput, then the first non-finite element.
std::expected<void, TensorError> check_input_tensor(const ArrayD& x, std::string_view op);

// ---- kernels shared by the decompositions

// The tensor seen as [before, size, after] around mode n.
struct ModeView {
  std::size_t before = 1, size = 1, after = 1;
};
ModeView mode_view(std::span<const std::size_t> shape, std::size_t n);

}  // namespace velk::tensor
