// Reductions of the tensor library: sums, means, extremes and softmax along an axis.
#include <cmath>
#include <cstdint>

#include "autodiff/graph.hpp"
#include "autodiff/ops_common.hpp"
#include "autodiff/tensor.hpp"
#include "base/panic.hpp"

namespace velk::ad {

using namespace detail;

// ---- reductions --------------------------------------------------------------------------------

Tensor sum(const Tensor& a) {
  const std::size_t n = a.numel();
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a.data()[i];
  auto out = alloc_values(1);
  out[0] = s;
  return make_result(Shape{1}, std::move(out), {&a}, [n](const double* g, double* const* gin) {
    for (std::size_t i = 0; i < n; ++i) gin[0][i] += g[0];
  });
}

Tensor mean(const Tensor& a) {
  const std::size_t n = a.numel();
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a.data()[i];
  const double dn = static_cast<double>(n);
  auto out = alloc_values(1);
  out[0] = s / dn;
  return make_result(Shape{1}, std::move(out), {&a}, [n, dn](const double* g, double* const* gin) {
    const double v = g[0] / dn;
    for (std::size_t i = 0; i < n; ++i) gin[0][i] += v;
  });
}

namespace {
// Sum along an axis, divided by `div` when div != 0 (a mean).
Tensor sum_axis(const Tensor& a, int axis_in, bool keepdim, bool is_mean, const char* name) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), name);
  const AxisSplit sp = split_axis(a.shape(), axis);
  auto out = zeros_buf(sp.outer * sp.inner);
  const double* x = a.data();
  double* res = out.get();
  const std::size_t grain = std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(1, sp.n * sp.inner));
  auto outer_loop = [&](std::size_t ob, std::size_t oe) {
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
  parallel_rows(sp.outer, sp.n * sp.inner, outer_loop, parallel_min_elements(), grain);
  const double dn = static_cast<double>(sp.n);
  if (is_mean)
    for (std::size_t i = 0; i < sp.outer * sp.inner; ++i) out[i] = out[i] / dn;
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
                       parallel_rows(sp.outer, sp.n * sp.inner, outer_loop, parallel_min_elements(), grain);
                     });
}

template <class Better>
Tensor extreme_axis(const Tensor& a, int axis_in, bool keepdim, const char* name, Better better) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), name);
  const AxisSplit sp = split_axis(a.shape(), axis);
  if (sp.n == 0 && sp.outer * sp.inner != 0) panic(std::string(name) + ": reduction over an empty axis of shape " + shape_text(a.shape()));
  auto out = alloc_values(sp.outer * sp.inner);
  const double* x = a.data();
  for (std::size_t o = 0; o < sp.outer; ++o)
    for (std::size_t j = 0; j < sp.inner; ++j) {
      double best = x[o * sp.n * sp.inner + j];
      for (std::size_t k = 1; k < sp.n; ++k) {
        const double v = x[(o * sp.n + k) * sp.inner + j];
        if (std::isnan(best)) break;
        if (std::isnan(v) || better(v, best)) best = v;
      }
      out[o * sp.inner + j] = best;
    }
  return Tensor(reduced_shape(a.shape(), axis, keepdim), std::move(out));
}

}  // namespace

Tensor sum_dim(const Tensor& a, int axis, bool keepdim) { return sum_axis(a, axis, keepdim, false, "sum_dim"); }
Tensor mean_dim(const Tensor& a, int axis, bool keepdim) { return sum_axis(a, axis, keepdim, true, "mean_dim"); }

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

Tensor softmax_impl(const Tensor& a, int axis_in, bool log_form) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), log_form ? "log_softmax" : "softmax");
  const AxisSplit sp = split_axis(a.shape(), axis);
  auto out = alloc_values(a.numel());
  const double* x = a.data();
  double* y = out.get();
  const std::size_t grain = std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(1, sp.n * sp.inner));
  auto outer_range = [&](auto&& body) { parallel_rows(sp.outer, sp.n * sp.inner, body, parallel_min_elements(), grain); };
  outer_range([&](std::size_t ob, std::size_t oe) {
  for (std::size_t o = ob; o < oe; ++o)
    for (std::size_t j = 0; j < sp.inner; ++j) {
      const std::size_t base = o * sp.n * sp.inner + j;
      if (sp.n == 0) continue;
      double m = x[base];
      for (std::size_t k = 1; k < sp.n; ++k) {
        const double v = x[base + k * sp.inner];
        if (std::isnan(m)) break;
        if (std::isnan(v) || v > m) m = v;
      }
      double s = 0.0;
      if (log_form) {
        for (std::size_t k = 0; k < sp.n; ++k) s += std::exp(x[base + k * sp.inner] - m);
        const double ls = std::log(s);
        for (std::size_t k = 0; k < sp.n; ++k) y[base + k * sp.inner] = (x[base + k * sp.inner] - m) - ls;
      } else {
        for (std::size_t k = 0; k < sp.n; ++k) {
          const double e = std::exp(x[base + k * sp.inner] - m);
          y[base + k * sp.inner] = e;
          s += e;
        }
        for (std::size_t k = 0; k < sp.n; ++k) y[base + k * sp.inner] = y[base + k * sp.inner] / s;
      }
    }
  });
  if (!needs_graph({&a})) return Tensor(a.shape(), std::move(out));
  std::shared_ptr<const double[]> ys = out;
  return make_result(a.shape(), std::move(out), {&a}, [ys, sp, log_form, grain](const double* g, double* const* gin) {
    const double* y = ys.get();
    auto body = [&](std::size_t ob, std::size_t oe) {
    for (std::size_t o = ob; o < oe; ++o)
      for (std::size_t j = 0; j < sp.inner; ++j) {
        const std::size_t base = o * sp.n * sp.inner + j;
        double acc = 0.0;
        if (log_form) {
          for (std::size_t k = 0; k < sp.n; ++k) acc += g[base + k * sp.inner];
          for (std::size_t k = 0; k < sp.n; ++k) {
            const std::size_t i = base + k * sp.inner;
            gin[0][i] += g[i] - std::exp(y[i]) * acc;
          }
        } else {
          for (std::size_t k = 0; k < sp.n; ++k) acc += g[base + k * sp.inner] * y[base + k * sp.inner];
          for (std::size_t k = 0; k < sp.n; ++k) {
            const std::size_t i = base + k * sp.inner;
            gin[0][i] += (g[i] - acc) * y[i];
          }
        }
      }
    };
    parallel_rows(sp.outer, sp.n * sp.inner, body, parallel_min_elements(), grain);
  });
}

}  // namespace

Tensor softmax(const Tensor& a, int axis) { return softmax_impl(a, axis, false); }
Tensor log_softmax(const Tensor& a, int axis) { return softmax_impl(a, axis, true); }

}  // namespace velk::ad
