#include "tensor/utils.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "base/gemm.hpp"
#include "base/interrupt.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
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
  // A copy of any size: the interrupt probe is asked between runs (between tiles of the transpose
  // that the last mode's unfolding is).
  InterruptCounter stop;
  if (v.after == 1) {
    constexpr std::size_t kTile = 64;
    for (std::size_t a0 = 0; a0 < v.before; a0 += kTile)
      for (std::size_t i0 = 0; i0 < v.size; i0 += kTile) {
        const std::size_t a1 = std::min(v.before, a0 + kTile), i1 = std::min(v.size, i0 + kTile);
        if (stop.tick((a1 - a0) * (i1 - i0))) return std::unexpected(TensorError::interrupted("mode_unfold"));
        for (std::size_t i = i0; i < i1; ++i)
          for (std::size_t a = a0; a < a1; ++a) out.data[i * cols + a] = x.data[a * v.size + i];
      }
    return out;
  }
  for (std::size_t a = 0; a < v.before; ++a)
    for (std::size_t i = 0; i < v.size; ++i) {
      if (stop.tick(v.after)) return std::unexpected(TensorError::interrupted("mode_unfold"));
      std::memcpy(&out.data[i * cols + a * v.after], &x.data[(a * v.size + i) * v.after], v.after * sizeof(double));
    }
  return out;
}

// ---------------------------------------------------------------- matrix products

std::expected<ArrayD, TensorError> mode_n_product(const ArrayD& x, const Matrix& m, std::size_t n) {
  invariant(n < x.ndim(), "mode_n_product: mode out of range");
  const ModeView v = mode_view(x.shape, n);
  if (m.cols != v.size)
    return std::unexpected(TensorError::mode_product_dim_mismatch("mode_n_product", n, v.size, m.cols));
  ArrayD y;
  mode_n_product_into(x, m, n, y);
  return y;
}

void mode_n_product_into(const ArrayD& x, const Matrix& m, std::size_t n, ArrayD& y) {
  const ModeView v = mode_view(x.shape, n);
  invariant(n < x.ndim() && m.cols == v.size, "mode_n_product_into: sizes agree");
  y.shape = x.shape;
  y.shape[n] = m.rows;
  y.data.resize(element_count(y.shape));
  const std::size_t j = m.rows;
  if (y.data.empty()) return;
  if (v.size == 0) {
    std::fill(y.data.begin(), y.data.end(), 0.0);
    return;
  }
  if (v.after == 1) {
    // Y [before, J] = X [before, I] · Mᵀ.
    gemm(v.before, j, v.size, rows_of(x.data.data(), v.size), transposed(m.data.data(), m.cols), y.data.data(), j);
    return;
  }
  // Y[a] [J, after] = M · X[a] [I, after] for each leading index a.
  parallel_rows(v.before, j * v.size * v.after, [&](std::size_t a0, std::size_t a1) {
    for (std::size_t a = a0; a < a1; ++a)
      gemm(j, v.after, v.size, rows_of(m.data.data(), m.cols), rows_of(&x.data[a * v.size * v.after], v.after),
           &y.data[a * j * v.after], v.after);
  }, kParallelProductWork);
}

namespace {

// Blocks of `sizeof(V) / 8` values (a vector product each), then the rest one by one.
template <class V, bool kTwo>
[[gnu::always_inline]] inline void scale_blocks(const double* from, double* to, std::size_t n, double first,
                                                double second) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  std::size_t i = 0;
#pragma GCC unroll 4
  for (; i + kLanes <= n; i += kLanes) {
    V b;
    std::memcpy(&b, from + i, sizeof b);
    b = kTwo ? b * first * second : b * first;
    std::memcpy(to + i, &b, sizeof b);
  }
  for (; i < n; ++i) to[i] = kTwo ? from[i] * first * second : from[i] * first;
}

template <class V>
[[gnu::always_inline]] inline void scale_all(const double* from, double* to, std::size_t n, double first,
                                             double second) {
  if (second == 1.0) scale_blocks<V, false>(from, to, n, first, second);
  else scale_blocks<V, true>(from, to, n, first, second);
}

typedef double v2 __attribute__((vector_size(16), aligned(8)));
typedef double v4 __attribute__((vector_size(32), aligned(8)));

[[gnu::target("avx2")]] void scale_avx2(const double* from, double* to, std::size_t n, double first, double second) {
  scale_all<v4>(from, to, n, first, second);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

// (Each product is exact or rounded alone, so the vectors' width changes no bit.)
void PowerOfTwo::scale_values(const double* from, double* to, std::size_t n, double first, double second) {
  if (has_avx2()) scale_avx2(from, to, n, first, second);
  else scale_all<v2>(from, to, n, first, second);
}

int normalising_exponent(double m) { return m > 0 && std::isfinite(m) ? -std::ilogb(m) : 0; }

namespace {

// The largest |v| (NaN left out) and the smallest nonzero |v| of n values folded into hi and lo,
// in vectors of `sizeof(V) / 8` lanes, then the rest one by one. Each lane keeps a maximum and a
// minimum (both exact), so the lanes' number changes neither. A lane's |v| is v with its sign bit
// cleared; a zero is turned into a NaN (all bits set), and a NaN is never taken by the minimum
// (b < lo is false) nor by the maximum (lo < b, likewise).
template <class V, class I>
[[gnu::always_inline]] inline void fold_magnitudes(const double* p, std::size_t n, double& hi, double& lo) {
  static_assert(sizeof(V) == sizeof(I));
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double), kChains = 4;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  I magnitude;
  V vhi[kChains], vlo[kChains];
  for (std::size_t l = 0; l < kLanes; ++l) {
    magnitude[l] = std::numeric_limits<std::int64_t>::max();
    for (std::size_t k = 0; k < kChains; ++k) {
      vhi[k][l] = 0.0;
      vlo[k][l] = kInf;
    }
  }
  std::size_t i = 0;
  for (; i + kChains * kLanes <= n; i += kChains * kLanes)
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kChains; ++k) {
      V v;
      std::memcpy(&v, p + i + k * kLanes, sizeof v);
      const I bits = reinterpret_cast<I>(v) & magnitude;
      const V a = reinterpret_cast<V>(bits);
      vhi[k] = vhi[k] < a ? a : vhi[k];
      const V b = reinterpret_cast<V>(bits | (a == 0));
      vlo[k] = b < vlo[k] ? b : vlo[k];
    }
  for (std::size_t k = 0; k < kChains; ++k)
    for (std::size_t l = 0; l < kLanes; ++l) {
      hi = std::max(hi, static_cast<double>(vhi[k][l]));
      lo = std::min(lo, static_cast<double>(vlo[k][l]));
    }
  for (; i < n; ++i) {
    const double a = std::fabs(p[i]);
    hi = std::max(hi, a);
    lo = std::min(lo, a > 0 ? a : kInf);
  }
}

typedef double mv2 __attribute__((vector_size(16), aligned(8)));
typedef double mv4 __attribute__((vector_size(32), aligned(8)));
typedef std::int64_t mi2 __attribute__((vector_size(16)));
typedef std::int64_t mi4 __attribute__((vector_size(32)));

[[gnu::target("avx2")]] void fold_magnitudes_avx2(const double* p, std::size_t n, double& hi, double& lo) {
  fold_magnitudes<mv4, mi4>(p, n, hi, lo);
}

}  // namespace

std::optional<Magnitudes> magnitudes(std::span<const double> data, InterruptCounter* stop) {
  constexpr std::size_t kRun = std::size_t{1} << 20;
  Magnitudes m;
  for (std::size_t i0 = 0; i0 < data.size(); i0 += kRun) {
    const std::size_t i1 = std::min(data.size(), i0 + kRun);
    if (has_avx2()) fold_magnitudes_avx2(data.data() + i0, i1 - i0, m.largest, m.smallest);
    else fold_magnitudes<mv2, mi2>(data.data() + i0, i1 - i0, m.largest, m.smallest);
    if (stop && stop->tick(i1 - i0)) return std::nullopt;
  }
  return m;
}

namespace {

// Elements per piece of a norm's pass between two asks of the interrupt probe.
constexpr std::size_t kNormPiece = std::size_t{1} << 16;

// Σ v_i² in flat order with v_i = (inner(a_i) − inner(b_i))·outer (b empty: inner(a_i)·outer),
// asking `stop` (when given) between pieces; empty when stopped.
std::optional<double> sum_of_squares(std::span<const double> a, std::span<const double> b, const PowerOfTwo& inner,
                                     const PowerOfTwo& outer, InterruptCounter* stop) {
  double s = 0.0;
  for (std::size_t i0 = 0; i0 < a.size(); i0 += kNormPiece) {
    const std::size_t i1 = std::min(a.size(), i0 + kNormPiece);
    if (b.empty()) {
      for (std::size_t i = i0; i < i1; ++i) {
        const double v = outer(inner(a[i]));
        s += v * v;
      }
    } else {
      for (std::size_t i = i0; i < i1; ++i) {
        const double v = outer(inner(a[i]) - inner(b[i]));
        s += v * v;
      }
    }
    if (stop && stop->tick(i1 - i0)) return std::nullopt;
  }
  return s;
}

// The largest |a_i − b_i| (b empty: |a_i|), NaN left out; empty when stopped.
std::optional<double> largest_difference(std::span<const double> a, std::span<const double> b,
                                         InterruptCounter* stop) {
  if (b.empty()) {
    const std::optional<Magnitudes> m = magnitudes(a, stop);
    return m ? std::optional<double>(m->largest) : std::nullopt;
  }
  double largest = 0.0;
  for (std::size_t i0 = 0; i0 < a.size(); i0 += kNormPiece) {
    const std::size_t i1 = std::min(a.size(), i0 + kNormPiece);
    for (std::size_t i = i0; i < i1; ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
    if (stop && stop->tick(i1 - i0)) return std::nullopt;
  }
  return largest;
}

// The norm whose plain sum of squares is `plain` (see frobenius_norm). The differences are scaled
// by 2^e, e the normalising exponent of the largest of them; where a difference of two finite
// values overflowed, the values themselves are scaled first, by the normalising exponent of the
// largest of them (the largest difference then exceeds the largest value, so no difference that
// counts loses digits).
std::optional<ScaledNorm> norm_of_sum(double plain, std::span<const double> a, std::span<const double> b,
                                      InterruptCounter* stop) {
  if (!needs_scaling(plain)) return ScaledNorm{std::sqrt(plain), 0};
  const std::optional<double> largest = largest_difference(a, b, stop);
  if (!largest) return std::nullopt;
  int e = normalising_exponent(*largest);
  PowerOfTwo inner, outer(e);
  if (std::isinf(*largest)) {
    double values = 0.0;
    for (const std::span<const double> v : {a, b}) {
      const std::optional<Magnitudes> m = magnitudes(v, stop);
      if (!m) return std::nullopt;
      values = std::max(values, m->largest);
    }
    e = normalising_exponent(values);  // 0 when a value is infinite: the plain sum stands
    inner = PowerOfTwo(e);
    outer = PowerOfTwo();
  }
  if (e == 0) return ScaledNorm{std::sqrt(plain), 0};
  const std::optional<double> scaled = sum_of_squares(a, b, inner, outer, stop);
  if (!scaled) return std::nullopt;
  return ScaledNorm{std::sqrt(*scaled), -e};
}

}  // namespace

std::optional<ScaledNorm> frobenius_norm(std::span<const double> a, std::span<const double> b,
                                         InterruptCounter* stop) {
  invariant(b.empty() || b.size() == a.size(), "frobenius_norm: sizes differ");
  const std::optional<double> plain = sum_of_squares(a, b, PowerOfTwo(), PowerOfTwo(), stop);
  if (!plain) return std::nullopt;
  return norm_of_sum(*plain, a, b, stop);
}

double frobenius_norm(const ArrayD& x) { return frobenius_norm(x.data, {}, nullptr)->value(); }

std::expected<double, TensorError> relative_error(const ArrayD& original, const ArrayD& approx) {
  invariant(original.size() == approx.size(), "relative_error: sizes differ");
  const auto interrupted = [] { return std::unexpected(TensorError::interrupted("reconstruction_error")); };
  // Both plain sums in one pass, each in flat order as a pass of its own would add them.
  double sum = 0.0, diff_sum = 0.0;
  InterruptCounter stop;
  for (std::size_t i0 = 0; i0 < original.size(); i0 += kNormPiece) {
    const std::size_t i1 = std::min(original.size(), i0 + kNormPiece);
    for (std::size_t i = i0; i < i1; ++i) {
      const double o = original.data[i], d = o - approx.data[i];
      sum += o * o;
      diff_sum += d * d;
    }
    if (stop.tick(i1 - i0)) return interrupted();
  }
  const std::optional<ScaledNorm> norm = norm_of_sum(sum, original.data, {}, &stop);
  if (!norm) return interrupted();
  if (norm->value() < 1e-12) return 0.0;
  const std::optional<ScaledNorm> diff = norm_of_sum(diff_sum, original.data, approx.data, &stop);
  if (!diff) return interrupted();
  return std::ldexp(diff->root / norm->root, diff->exponent - norm->exponent);
}

std::expected<void, TensorError> check_input_tensor(const ArrayD& x, std::string_view op) {
  if (x.size() == 0) return std::unexpected(TensorError::empty_input(op));
  // ArrayD is always in row-major layout, so the layout check has nothing to refuse.
  for (std::size_t i = 0; i < x.data.size(); ++i)
    if (!std::isfinite(x.data[i])) return std::unexpected(TensorError::non_finite_value(op, i, x.data[i]));
  return {};
}

}  // namespace velk::tensor
