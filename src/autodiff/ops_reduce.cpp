// Reductions of the tensor library: sums, means, extremes and softmax along an axis.
#include <cmath>
#include <cstdint>
#include <vector>

#include "autodiff/graph.hpp"
#include "autodiff/ops_common.hpp"
#include "autodiff/tensor.hpp"
#include "base/maths.hpp"
#include "base/panic.hpp"

namespace velk::ad {

using namespace detail;

// ---- reductions --------------------------------------------------------------------------------

namespace {
// The sum of a's values in index order, asking the interrupt probe between pieces (rows_asking);
// false when it said stop.
bool sum_in_order(const Tensor& a, double& s) {
  // The pieces must run one after another in index order: every piece adds into the same `s`
  // without a guard, and the order of additions fixes the bits of the result.
  const double* x = a.data();
  return rows_asking(a.numel(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) s += x[i];
  }, SIZE_MAX);
}
}  // namespace

// A stop during the sum returns a skipped result of shape {1}. An empty tensor sums to 0. The
// derivative of a sum by each element is 1, so the backward step adds the single output gradient
// g[0] onto every input gradient.
Tensor sum(const Tensor& a) {
  const std::size_t n = a.numel();
  double s = 0.0;
  if (!sum_in_order(a, s)) return skipped_result(Shape{1});
  auto out = alloc_values(1);
  out[0] = s;
  return make_result(Shape{1}, std::move(out), {&a}, [n](const double* g, double* const* gin) {
    (void)rows_asking(n, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) gin[0][i] += g[0];
    }, SIZE_MAX);
  });
}

// For an empty tensor, s is 0 and dn is 0, so the value is the IEEE quotient 0/0 (NaN).
Tensor mean(const Tensor& a) {
  const std::size_t n = a.numel();
  double s = 0.0;
  if (!sum_in_order(a, s)) return skipped_result(Shape{1});
  const double dn = static_cast<double>(n);
  auto out = alloc_values(1);
  out[0] = s / dn;
  return make_result(Shape{1}, std::move(out), {&a}, [n, dn](const double* g, double* const* gin) {
    // The quotient is formed once and added to all n elements. For example, with n = 4 and g[0] =
    // 1, each element gets 0.25.
    const double v = g[0] / dn;
    (void)rows_asking(n, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) gin[0][i] += v;
    }, SIZE_MAX);
  });
}

namespace {
// Sum along an axis, divided by `div` when div != 0 (a mean).
Tensor sum_axis(const Tensor& a, int axis_in, bool keepdim, bool is_mean, const char* name) {
  // The flat index (o * sp.n + k) * sp.inner + j addresses element k of column (o, j). For
  // example, with n = 3 and inner = 4, (o, k, j) = (1, 2, 3) sits at 23. Output column (o, j) is
  // at o * inner + j whether or not keepdim is set.
  const std::size_t axis = norm_axis(axis_in, a.rank(), name);
  const AxisSplit sp = split_axis(a.shape(), axis);
  // The buffer starts at zero because the inner > 1 path adds whole rows into it. The inner == 1
  // path overwrites its outputs.
  auto out = zeros_buf(sp.outer * sp.inner);
  const double* x = a.data();
  double* res = out.get();
  // grain is the number of outer rows per piece, so that a piece holds about kElementGrain
  // elements. It never drops below 1, and the inner max keeps a zero-sized column from dividing by
  // zero.
  const std::size_t grain = std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(1, sp.n * sp.inner));
  auto outer_loop = [&](std::size_t ob, std::size_t oe) {
    // Both paths add a column in ascending k, so the bits do not depend on the path. The second
    // path reads contiguous rows of length inner instead of striding through memory.
    if (sp.inner == 1)
      for (std::size_t o = ob; o < oe; ++o) {
        double acc = 0.0;
        for (std::size_t k = 0; k < sp.n; ++k) acc += x[o * sp.n + k];
        res[o] = acc;
      }
    else
      for (std::size_t o = ob; o < oe; ++o)
        for (std::size_t k = 0; k < sp.n; ++k) {
          const double* row = x + (o * sp.n + k) * sp.inner;
          double* dst = res + o * sp.inner;
          for (std::size_t j = 0; j < sp.inner; ++j) dst[j] += row[j];
        }
  };
  // On a stop, the partial sums are dropped and only the reduced shape is returned.
  if (!rows_asking(sp.outer, sp.n * sp.inner, outer_loop, parallel_min_elements(), grain))
    return skipped_result(reduced_shape(a.shape(), axis, keepdim));
  const double dn = static_cast<double>(sp.n);
  // The division comes after the whole sum. An empty axis (n = 0) gives 0 for a sum and 0/0 for a
  // mean.
  if (is_mean)
    for (std::size_t i = 0; i < sp.outer * sp.inner; ++i) out[i] = out[i] / dn;
  // The backward step spreads the gradient back along the axis: each of the n elements of column
  // (o, j) gets g[o * inner + j], divided by n for a mean.
  return make_result(reduced_shape(a.shape(), axis, keepdim), std::move(out), {&a},
                     [sp, dn, is_mean, grain](const double* g, double* const* gin) {
                       auto outer_loop = [&](std::size_t ob, std::size_t oe) {
                         for (std::size_t o = ob; o < oe; ++o)
                           for (std::size_t k = 0; k < sp.n; ++k) {
                             double* dst = gin[0] + (o * sp.n + k) * sp.inner;
                             const double* src = g + o * sp.inner;
                             if (is_mean)
                               for (std::size_t j = 0; j < sp.inner; ++j) dst[j] += src[j] / dn;
                             else
                               for (std::size_t j = 0; j < sp.inner; ++j) dst[j] += src[j];
                           }
                       };
                       (void)rows_asking(sp.outer, sp.n * sp.inner, outer_loop, parallel_min_elements(), grain);
                     });
}

// A NaN anywhere in a column makes that column's result NaN. Ties keep the earliest value because
// `better` is strict. The result is built without make_result, so it never joins the graph and
// carries no gradient.
template <class Better>
Tensor extreme_axis(const Tensor& a, int axis_in, bool keepdim, const char* name, Better better) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), name);
  const AxisSplit sp = split_axis(a.shape(), axis);
  // An empty axis is only accepted when the output is empty too, since then no element is read.
  if (sp.n == 0 && sp.outer * sp.inner != 0) panic(std::string(name) + ": reduction over an empty axis of shape " + shape_text(a.shape()));
  Shape shape = reduced_shape(a.shape(), axis, keepdim);
  // In a stopped forward, a skipped result of the reduced shape is returned before any allocation.
  if (skipped_in_stopped_forward(0)) return skipped_result(std::move(shape));
  auto out = alloc_values(sp.outer * sp.inner);
  const double* x = a.data();
  // Outer rows in order, in pieces that ask the interrupt probe inside a stoppable forward scope
  // or an interruptible backward pass (each output element its own).
  if (!rows_asking(sp.outer, sp.n * sp.inner, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t o = lo; o < hi; ++o)
          for (std::size_t j = 0; j < sp.inner; ++j) {
            double best = x[o * sp.n * sp.inner + j];
            for (std::size_t k = 1; k < sp.n; ++k) {
              const double v = x[(o * sp.n + k) * sp.inner + j];
              // If best is already NaN, the scan ends. A NaN in v replaces best. For example, the
              // column [1, NaN, 5] gives 1, then NaN, then stops, so the result is NaN.
              if (std::isnan(best)) break;
              if (std::isnan(v) || better(v, best)) best = v;
            }
            out[o * sp.inner + j] = best;
          }
      }, SIZE_MAX))
    return skipped_result(std::move(shape));
  return Tensor(std::move(shape), std::move(out));
}

}  // namespace

Tensor sum_dim(const Tensor& a, int axis, bool keepdim) { return sum_axis(a, axis, keepdim, false, "sum_dim"); }
Tensor mean_dim(const Tensor& a, int axis, bool keepdim) { return sum_axis(a, axis, keepdim, true, "mean_dim"); }

// This is the population variance: the sum of squared deviations divided by n, not n − 1. The mean
// keeps its axis so it lines up with a. For example, [1, 3] has mean 2, deviations [−1, 1], and
// variance 2 / 2 = 1. Its gradient comes from the composed operations.
Tensor var_dim(const Tensor& a, int axis, bool keepdim) {
  const std::size_t ax = norm_axis(axis, a.rank(), "var_dim");
  const double n = static_cast<double>(a.shape()[ax]);
  Tensor d = a - mean_dim(a, axis, true);
  return div(sum_dim(d * d, axis, keepdim), n);
}

Tensor max_dim(const Tensor& a, int axis, bool keepdim) {
  return extreme_axis(a, axis, keepdim, "max_dim", [](double v, double best) { return v > best; });
}
Tensor min_dim(const Tensor& a, int axis, bool keepdim) {
  return extreme_axis(a, axis, keepdim, "min_dim", [](double v, double best) { return v < best; });
}

// argmax runs serially, without the interrupt probe, and has no gradient. Ties give the first
// index. A NaN never compares greater, so it is never chosen after the first element, and a NaN
// first element keeps index 0. For example, [1, NaN, 3] gives 2 and [NaN, 2] gives 0.
IntTensor argmax(const Tensor& a, int axis_in, bool keepdim) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "argmax");
  const AxisSplit sp = split_axis(a.shape(), axis);
  if (sp.n == 0 && sp.outer * sp.inner != 0) panic("argmax: empty axis in shape " + shape_text(a.shape()));
  std::vector<std::int64_t> out(sp.outer * sp.inner);
  const double* x = a.data();
  for (std::size_t o = 0; o < sp.outer; ++o)
    for (std::size_t j = 0; j < sp.inner; ++j) {
      double best = x[o * sp.n * sp.inner + j];
      std::int64_t bi = 0;
      for (std::size_t k = 1; k < sp.n; ++k) {
        const double v = x[(o * sp.n + k) * sp.inner + j];
        if (v > best) {
          best = v;
          bi = static_cast<std::int64_t>(k);
        }
      }
      out[o * sp.inner + j] = bi;
    }
  return IntTensor::from_vec(reduced_shape(a.shape(), axis, keepdim), std::move(out));
}

// ---- softmax -----------------------------------------------------------------------------------

namespace {

// out[k] = exp(x[k * stride] - m), k < n, through the maths layer's array form.
void exp_shifted(const double* x, std::size_t stride, std::size_t n, double m, double* out) {
  // The shifted values are gathered contiguously from the strided input, then exponentiated in
  // place as one array.
  for (std::size_t k = 0; k < n; ++k) out[k] = x[k * stride] - m;
  maths::exp({out, n}, {out, n});
}

// The maximum of x[k * stride], 0 < k < n (n >= 1); a NaN, once met, is the result.
double column_max(const double* x, std::size_t stride, std::size_t n) {
  // If m becomes NaN, the loop stops. A NaN in v replaces m, so any NaN in the column is returned.
  double m = x[0];
  for (std::size_t k = 1; k < n; ++k) {
    const double v = x[k * stride];
    if (std::isnan(m)) break;
    if (std::isnan(v) || v > m) m = v;
  }
  return m;
}

// Calls body(c, base, scratch) for every column of a reduction along the axis split `sp`: c =
// o * inner + j indexes the reduced output, the column's elements sit at base + k * inner
// (k < n), scratch holds n doubles. Blocks of outer rows go to the worker pool.
template <class F>
void for_columns(const AxisSplit& sp, F&& body) {
  const std::size_t grain = std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(1, sp.n * sp.inner));
  parallel_rows(sp.outer, sp.n * sp.inner, [&](std::size_t ob, std::size_t oe) {
    // Each block of outer rows gets one scratch vector, which is shared by all its columns in
    // turn.
    std::vector<double> scratch(sp.n);
    for (std::size_t o = ob; o < oe; ++o)
      for (std::size_t j = 0; j < sp.inner; ++j) body(o * sp.inner + j, o * sp.n * sp.inner + j, scratch.data());
  }, parallel_min_elements(), grain);
}

// Each column is shifted by its maximum m, so the largest exponent is exp(0) = 1 and s ≥ 1 when m
// is finite. The log form is computed as (x − m) − log s, not as the log of a quotient. For
// example, the column [1, 1] gives m = 1, e = [1, 1], s = 2, softmax [0.5, 0.5] and log_softmax
// −log 2 for each element.
Tensor softmax_impl(const Tensor& a, int axis_in, bool log_form) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), log_form ? "log_softmax" : "softmax");
  const AxisSplit sp = split_axis(a.shape(), axis);
  auto out = alloc_values(a.numel());
  const double* x = a.data();
  double* y = out.get();
  const std::size_t grain = std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(1, sp.n * sp.inner));
  // An element's work: an exponential besides the maximum, the sum and the division.
  const std::size_t row_work = interrupt_work({sp.n, sp.inner, kArrayFunctionWork});
  auto outer_range = [&](auto&& body) { return rows_asking(sp.outer, row_work, body, parallel_min_elements(), grain); };
  const bool done = outer_range([&](std::size_t ob, std::size_t oe) {
  std::vector<double> e(sp.n);
  for (std::size_t o = ob; o < oe; ++o)
    for (std::size_t j = 0; j < sp.inner; ++j) {
      const std::size_t base = o * sp.n * sp.inner + j;
      // An empty column has no maximum and writes nothing.
      if (sp.n == 0) continue;
      const double m = column_max(x + base, sp.inner, sp.n);
      exp_shifted(x + base, sp.inner, sp.n, m, e.data());
      double s = 0.0;
      for (std::size_t k = 0; k < sp.n; ++k) s += e[k];
      if (log_form) {
        const double ls = maths::log(s);
        for (std::size_t k = 0; k < sp.n; ++k) y[base + k * sp.inner] = (x[base + k * sp.inner] - m) - ls;
      } else {
        for (std::size_t k = 0; k < sp.n; ++k) y[base + k * sp.inner] = e[k] / s;
      }
    }
  });
  if (!done) return skipped_result(a.shape());
  if (!needs_graph({&a})) return Tensor(a.shape(), std::move(out));
  // `ys` shares the output storage before `out` is moved into the result, so the backward step can
  // still read the outputs y.
  std::shared_ptr<const double[]> ys = out;
  return make_result(a.shape(), std::move(out), {&a}, [ys, sp, log_form, grain](const double* g, double* const* gin) {
    const double* y = ys.get();
    auto body = [&](std::size_t ob, std::size_t oe) {
    std::vector<double> e(log_form ? sp.n : 0);
    for (std::size_t o = ob; o < oe; ++o)
      for (std::size_t j = 0; j < sp.inner; ++j) {
        const std::size_t base = o * sp.n * sp.inner + j;
        double acc = 0.0;
        // Here y is log p, so exp(y − 0) gives p back. The gradient is g − p · Σg.
        if (log_form) {
          for (std::size_t k = 0; k < sp.n; ++k) acc += g[base + k * sp.inner];
          exp_shifted(y + base, sp.inner, sp.n, 0.0, e.data());
          for (std::size_t k = 0; k < sp.n; ++k) {
            const std::size_t i = base + k * sp.inner;
            gin[0][i] += g[i] - e[k] * acc;
          }
        } else {
          // For the plain softmax, the gradient of element i is (g_i − Σ g_k y_k) · y_i.
          for (std::size_t k = 0; k < sp.n; ++k) acc += g[base + k * sp.inner] * y[base + k * sp.inner];
          for (std::size_t k = 0; k < sp.n; ++k) {
            const std::size_t i = base + k * sp.inner;
            gin[0][i] += (g[i] - acc) * y[i];
          }
        }
      }
    };
    (void)rows_asking(sp.outer, interrupt_work({sp.n, sp.inner, log_form ? kArrayFunctionWork : kUnaryWork}), body,
                      parallel_min_elements(), grain);
  });
}

}  // namespace

Tensor softmax(const Tensor& a, int axis) { return softmax_impl(a, axis, false); }
Tensor log_softmax(const Tensor& a, int axis) { return softmax_impl(a, axis, true); }

// This is the Euclidean norm of each column, computed without the interrupt probe. Its gradient is
// x · g / ‖x‖. A column whose norm is 0 receives nothing.
Tensor norm_dim(const Tensor& a, int axis_in, bool keepdim) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "norm_dim");
  const AxisSplit sp = split_axis(a.shape(), axis);
  auto out = alloc_values(sp.outer * sp.inner);
  const double* x = a.data();
  double* res = out.get();
  for_columns(sp, [&](std::size_t c, std::size_t base, double*) {
    double acc = 0.0;
    for (std::size_t k = 0; k < sp.n; ++k) acc += x[base + k * sp.inner] * x[base + k * sp.inner];
    res[c] = std::sqrt(acc);
  });
  Shape shape = reduced_shape(a.shape(), axis, keepdim);
  if (!needs_graph({&a})) return Tensor(std::move(shape), std::move(out));
  std::shared_ptr<const double[]> norms = out;
  return make_result(std::move(shape), std::move(out), {&a}, [xs = a.storage(), norms, sp](const double* g, double* const* gin) {
    const double* x = xs.get();
    for_columns(sp, [&](std::size_t c, std::size_t base, double*) {
      if (norms[c] == 0.0) return;  // no direction: gradient 0
      const double scale = g[c] / norms[c];
      for (std::size_t k = 0; k < sp.n; ++k) gin[0][base + k * sp.inner] += x[base + k * sp.inner] * scale;
    });
  });
}

Tensor logsumexp(const Tensor& a, int axis_in, bool keepdim) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "logsumexp");
  const AxisSplit sp = split_axis(a.shape(), axis);
  auto out = alloc_values(sp.outer * sp.inner);
  const double* x = a.data();
  double* res = out.get();
  for_columns(sp, [&](std::size_t c, std::size_t base, double* e) {
    // column_max needs n ≥ 1, so an empty column uses the shift 0, which gives s = 0.
    double m = sp.n > 0 ? column_max(x + base, sp.inner, sp.n) : 0.0;
    // Shifting by an infinite m would make x − m NaN for −inf − (−inf) and for +inf − (+inf), so
    // infinite maxima use no shift.
    if (std::isinf(m)) m = 0.0;  // all -inf (or a +inf): shift by nothing
    exp_shifted(x + base, sp.inner, sp.n, m, e);
    double s = 0.0;
    for (std::size_t k = 0; k < sp.n; ++k) s += e[k];
    res[c] = maths::log(s) + m;
  });
  Shape shape = reduced_shape(a.shape(), axis, keepdim);
  if (!needs_graph({&a})) return Tensor(std::move(shape), std::move(out));
  std::shared_ptr<const double[]> lse = out;
  return make_result(std::move(shape), std::move(out), {&a}, [xs = a.storage(), lse, sp](const double* g, double* const* gin) {
    const double* x = xs.get();
    for_columns(sp, [&](std::size_t c, std::size_t base, double* e) {
      // exp(x − lse) is the softmax of the column, so each element's gradient is g[c] times its
      // softmax weight.
      exp_shifted(x + base, sp.inner, sp.n, lse[c], e);
      for (std::size_t k = 0; k < sp.n; ++k) gin[0][base + k * sp.inner] += g[c] * e[k];
    });
  });
}

}  // namespace velk::ad
