#include "train/activations.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "autodiff/graph.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

// Element-wise pieces run in blocks on the worker pool for large inputs; every element is
// computed by the same scalar code, so the split does not change a bit. Inside a stoppable forward
// scope or an interruptible backward pass the blocks go in pieces that ask the interrupt probe;
// after a stop the rest is not run (the pass drops what it made).
template <class F>
void for_elements(std::size_t n, F&& body) {
  constexpr std::size_t kBlock = 16384;
  constexpr std::uint64_t kElementWork = 16;  // a logistic or a tangent and a few products
  auto range = [&](std::size_t lo, std::size_t hi) {
    if (hi - lo <= kBlock) {
      if (hi > lo || n == 0) body(lo, hi);
      return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(lo, hi, kBlock),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  };
  auto pieces = [&](InterruptCounter& stop) { return sequence_asking(stop, n, kElementWork, range); };
  if (ad::StoppableForward::current()) {
    if (!ad::forward_stopped()) (void)ad::forward_elements(pieces, [] {});
  } else {
    ad::backward_elements(pieces, [&] { range(0, n); });
  }
}

// s + (z * (1 - s)) * s, rounded step by step as the composed operations are.
inline double d_silu_value(double z, double s) {
  const double t = 1.0 - s;
  const double u = z * t;
  const double v = u * s;
  return s + v;
}

// Reverse mode through s = sigmoid(z), t = 1 - s, u = z * t, v = u * s, r = s + v.
inline double d_silu_grad(double z, double s, double g) {
  const double t = 1.0 - s;
  const double u = z * t;
  const double gs = (g + g * u) - (g * s) * z;
  return (g * s) * t + gs * (s * (1.0 - s));
}

// The logistic function of the tensor library (single precision), as a plain value.
Tensor sigmoid_values(const Tensor& z) {
  ad::NoGrad off;
  return ad::sigmoid(z);
}

// clamp(wrap(wrap(d) + 2*pi), 0, 2*pi - 1e-7) of a d_silu value, and whether the clamp passes the
// gradient there.
inline double fold_phase(double d, bool* pass) {
  const double w2 = wrap_tau(wrap_tau(d) + kTau);
  *pass = w2 >= 0.0 && w2 <= kPhaseMax;
  return w2 < 0.0 ? 0.0 : (w2 > kPhaseMax ? kPhaseMax : w2);
}

// Runs body(b, m, s) over [lo, hi) in chunks [b, b + m) of at most ad::kScratchBlock elements,
// s[k] holding the tensor library's logistic function of x[b + k].
template <class F>
void with_logistic(const double* x, std::size_t lo, std::size_t hi, F&& body) {
  double s[ad::kScratchBlock];
  for (std::size_t b = lo; b < hi; b += ad::kScratchBlock) {
    const std::size_t m = std::min(ad::kScratchBlock, hi - b);
    maths::logistic_f32({x + b, m}, {s, m});
    body(b, m, s);
  }
}

// A new tensor of z's shape holding f(i, s) for every element i, s the logistic of z[i].
template <class F>
Tensor map_with_logistic(const Tensor& z, F&& f) {
  const std::size_t n = z.numel();
  auto out = ad::alloc_values(n);
  const double* zz = z.data();
  double* o = out.get();
  for_elements(n, [&](std::size_t lo, std::size_t hi) {
    with_logistic(zz, lo, hi, [&](std::size_t b, std::size_t m, const double* s) {
      for (std::size_t k = 0; k < m; ++k) o[b + k] = f(b + k, s[k]);
    });
  });
  return Tensor(z.shape(), std::shared_ptr<const double[]>(std::move(out)));
}

}  // namespace

// One operation of the tensor library: its value is that of the composed steps (same bits), its
// gradient the chain rule through them.
Tensor d_silu(const Tensor& z) {
  const double* zz = z.data();
  if (!ad::needs_graph({&z}))  // the logistic in chunks, kept nowhere
    return map_with_logistic(z, [zz](std::size_t i, double s) { return d_silu_value(zz[i], s); });
  const std::size_t n = z.numel();
  auto out = ad::alloc_values(n);
  double* o = out.get();
  const Tensor s = sigmoid_values(z);
  const double* ss = s.data();
  for_elements(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) o[i] = d_silu_value(zz[i], ss[i]);
  });
  return ad::make_result(z.shape(), std::move(out), {&z}, [zs = z.storage(), sv = s.storage(), n](const double* g, double* const* gin) {
    double* gz = gin[0];
    const double* zz = zs.get();
    const double* ss = sv.get();
    for_elements(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) gz[i] += d_silu_grad(zz[i], ss[i], g[i]);
    });
  });
}

Tensor phase_activation(const Tensor& z) {
  const double* zz = z.data();
  if (!ad::needs_graph({&z})) {  // the logistic in chunks, kept nowhere
    return map_with_logistic(z, [zz](std::size_t i, double s) {
      bool through;
      return fold_phase(d_silu_value(zz[i], s), &through);
    });
  }
  const std::size_t n = z.numel();
  auto out = ad::alloc_values(n);
  double* o = out.get();
  const Tensor s = sigmoid_values(z);
  const double* ss = s.data();
  std::shared_ptr<double[]> pass = ad::alloc_values(n);  // 1 where the clamp lets the gradient through
  double* ps = pass.get();
  for_elements(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      bool through;
      o[i] = fold_phase(d_silu_value(zz[i], ss[i]), &through);
      ps[i] = through ? 1.0 : 0.0;
    }
  });
  return ad::make_result(z.shape(), std::move(out), {&z},
                         [zs = z.storage(), sv = s.storage(), pv = std::shared_ptr<const double[]>(pass), n](
                             const double* g, double* const* gin) {
                           double* gz = gin[0];
                           const double* zz = zs.get();
                           const double* ss = sv.get();
                           const double* p = pv.get();
                           for_elements(n, [&](std::size_t lo, std::size_t hi) {
                             for (std::size_t i = lo; i < hi; ++i)
                               gz[i] += d_silu_grad(zz[i], ss[i], p[i] != 0.0 ? g[i] : 0.0);
                           });
                         });
}

// The gradient buffers of a backward pass start at zero and receive each contribution once
// (0 + v: a negative zero becomes a positive one); the direct forms below add the same way.
Tensor d_silu_input_grad(const Tensor& z, const Tensor& g) {
  const double* zz = z.data();
  const double* gg = g.data();
  return map_with_logistic(z, [zz, gg](std::size_t i, double s) { return 0.0 + d_silu_grad(zz[i], s, gg[i]); });
}

Tensor phase_activation_input_grad(const Tensor& z, const Tensor& g) {
  const double* zz = z.data();
  const double* gg = g.data();
  return map_with_logistic(z, [zz, gg](std::size_t i, double s) {
    bool pass;
    fold_phase(d_silu_value(zz[i], s), &pass);
    return 0.0 + d_silu_grad(zz[i], s, pass ? gg[i] : 0.0);
  });
}

Result<ComplexTensor> ComplexTensor::make(Tensor re, Tensor im) {
  if (im.shape() != re.shape()) return std::unexpected(TrainError::shape_mismatch("im", re.shape(), im.shape()));
  return ComplexTensor{std::move(re), std::move(im)};
}

Result<HolomorphicActivation> HolomorphicActivation::make(double scale) {
  if (!std::isfinite(scale)) return std::unexpected(TrainError::non_finite_parameter("scale", scale));
  return HolomorphicActivation{scale};
}

namespace {

// tanh(x) into y and tanh(x) * scale into out (the maths layer's tanh, array form); y may be out.
void fill_scaled_tanh(const double* x, double* y, double* out, std::size_t n, double scale) {
  for_elements(n, [&](std::size_t lo, std::size_t hi) {
    maths::tanh(std::span<const double>(x + lo, hi - lo), std::span<double>(y + lo, hi - lo));
    for (std::size_t i = lo; i < hi; ++i) out[i] = y[i] * scale;
  });
}

// tanh(x) * scale as one operation, and the gradient g * scale through tanh's (1 - y * y).
Tensor scaled_tanh(const Tensor& x, double scale) {
  const std::size_t n = x.numel();
  auto out = ad::alloc_values(n);
  if (!ad::needs_graph({&x})) {
    fill_scaled_tanh(x.data(), out.get(), out.get(), n, scale);
    return Tensor(x.shape(), std::shared_ptr<const double[]>(std::move(out)));
  }
  std::shared_ptr<double[]> th = ad::alloc_values(n);
  fill_scaled_tanh(x.data(), th.get(), out.get(), n, scale);
  return ad::make_result(x.shape(), std::move(out), {&x},
                         [tv = std::shared_ptr<const double[]>(th), scale, n](const double* g, double* const* gin) {
                           double* gx = gin[0];
                           const double* y = tv.get();
                           for_elements(n, [&](std::size_t lo, std::size_t hi) {
                             for (std::size_t i = lo; i < hi; ++i) gx[i] += (g[i] * scale) * (1.0 - y[i] * y[i]);
                           });
                         });
}

}  // namespace

ComplexTensor HolomorphicActivation::forward(ComplexTensor z) const {
  return {scaled_tanh(z.re, scale), scaled_tanh(z.im, scale)};
}

HolomorphicActivation::Part HolomorphicActivation::forward_part(const Tensor& x) const {
  const std::size_t n = x.numel();
  auto out = ad::alloc_values(n), th = ad::alloc_values(n);
  fill_scaled_tanh(x.data(), th.get(), out.get(), n, scale);
  return {Tensor(x.shape(), std::shared_ptr<const double[]>(std::move(out))),
          Tensor(x.shape(), std::shared_ptr<const double[]>(std::move(th)))};
}

// As scaled_tanh's backward adds into a zeroed buffer (see d_silu_input_grad).
Tensor HolomorphicActivation::input_grad(const Tensor& tanh_x, std::span<const double> g) const {
  const std::size_t n = tanh_x.numel();
  auto out = ad::alloc_values(n);
  const double* y = tanh_x.data();
  const double* gg = g.data();
  double* o = out.get();
  const double s = scale;
  for_elements(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) o[i] = 0.0 + (gg[i] * s) * (1.0 - y[i] * y[i]);
  });
  return Tensor(tanh_x.shape(), std::shared_ptr<const double[]>(std::move(out)));
}

Result<GatedPhaseActivation> GatedPhaseActivation::make(std::size_t n_dims) {
  if (n_dims == 0) return std::unexpected(TrainError::empty_band("dims"));
  velk::require_memory(n_dims, 2 * sizeof(double));  // the gate's weight and bias
  // Zeros filled in pieces that ask the interrupt probe inside a StoppableForward scope (a stopped
  // scope's result is dropped by its caller).
  auto zeros = [n_dims] {
    if (ad::forward_stopped()) return ad::StoppableForward::current()->skipped({n_dims});
    std::shared_ptr<double[]> values = ad::alloc_values(n_dims);
    constant_fill(std::span<double>(values.get(), n_dims), 0.0);
    if (ad::forward_stopped()) return ad::StoppableForward::current()->skipped({n_dims});
    return Tensor({n_dims}, std::move(values));
  };
  GatedPhaseActivation g;
  g.gate_weight = ad::Param(zeros());
  g.gate_bias = ad::Param(zeros());
  g.n_dims = n_dims;
  if (auto v = check_shapes(g); !v)
    invariant_failed("zero-initialized parameter shapes are constructed from `self` and always valid", v.error());
  return g;
}

Result<Tensor> GatedPhaseActivation::forward(const Tensor& z) const {
  const std::size_t b = z.rank() >= 1 ? z.dim(0) : 0;
  const std::size_t d = z.rank() >= 2 ? z.dim(1) : 0;
  if (z.rank() != 2 || d != n_dims) return std::unexpected(TrainError::shape_mismatch("z", {b, n_dims}, {b, d}));
  if (!ad::needs_graph({&z, &gate_weight.val(), &gate_bias.val()})) return gated_values(z);
  const Tensor w = ad::reshape(gate_weight.val(), {1, n_dims});
  const Tensor bias = ad::reshape(gate_bias.val(), {1, n_dims});
  const Tensor g = ad::sigmoid(ad::add(ad::mul(w, z), bias));
  return ad::mul(g, phase_activation(z));
}

namespace {

// Runs body(b, m, gate, s) over z [batch, n] in chunks [b, b + m): gate[k] = σ(w_j·z + b_j) for
// element b + k in column j (the product formed first, then the bias added) and s[k] = σ(z), both
// the tensor library's logistic.
template <class F>
void gated_chunks(const Tensor& z, const double* w, const double* bias, std::size_t n, F&& body) {
  const double* zz = z.data();
  for_elements(z.numel(), [&](std::size_t lo, std::size_t hi) {
    double x[ad::kScratchBlock], gate[ad::kScratchBlock];
    with_logistic(zz, lo, hi, [&](std::size_t b, std::size_t m, const double* s) {
      for (std::size_t k = 0, j = b % n; k < m; ++k, j = j + 1 == n ? 0 : j + 1) x[k] = w[j] * zz[b + k] + bias[j];
      maths::logistic_f32({x, m}, {gate, m});
      body(b, m, gate, s);
    });
  });
}

}  // namespace

Tensor GatedPhaseActivation::gated_values(const Tensor& z) const {
  auto out = ad::alloc_values(z.numel());
  const double* zz = z.data();
  double* o = out.get();
  gated_chunks(z, gate_weight.val().data(), gate_bias.val().data(), n_dims,
               [o, zz](std::size_t b, std::size_t m, const double* gate, const double* s) {
                 const double* zb = zz + b;
                 double* ob = o + b;
                 for (std::size_t k = 0; k < m; ++k) {
                   bool through;
                   ob[k] = gate[k] * fold_phase(d_silu_value(zb[k], s[k]), &through);
                 }
               });
  return Tensor(z.shape(), std::shared_ptr<const double[]>(std::move(out)));
}

Tensor GatedPhaseActivation::input_grad(const Tensor& z, const Tensor& g) const {
  auto out = ad::alloc_values(z.numel());
  const double* zz = z.data();
  const double* gg = g.data();
  const double* w = gate_weight.val().data();
  const std::size_t n = n_dims;
  double* o = out.get();
  gated_chunks(z, w, gate_bias.val().data(), n, [o, zz, gg, w, n](std::size_t b, std::size_t m, const double* gate, const double* s) {
    for (std::size_t k = 0, j = b % n; k < m; ++k, j = j + 1 == n ? 0 : j + 1) {
      const std::size_t i = b + k;
      bool pass;
      const double p = fold_phase(d_silu_value(zz[i], s[k]), &pass);
      // Backward through out = gate · p, then p = phase_activation(z) (the later operation, so its
      // contribution arrives first), then gate = σ(x), x = w·z + b.
      const double g_gate = 0.0 + gg[i] * p;
      const double g_p = 0.0 + gg[i] * gate[k];
      const double from_p = 0.0 + d_silu_grad(zz[i], s[k], pass ? g_p : 0.0);
      const double g_x = 0.0 + (0.0 + g_gate * (gate[k] * (1.0 - gate[k])));
      o[i] = from_p + g_x * w[j];
    }
  });
  return Tensor(z.shape(), std::shared_ptr<const double[]>(std::move(out)));
}

}  // namespace velk::train
