// Element-wise activations of phase-valued layers and the split-complex value type of the
// holomorphic components. All of them take rank-2 tensors [batch, features] and are
// differentiable through the tensor library (no hand-written backward rules).
#pragma once
#include <cmath>
#include <cstddef>
#include <expected>
#include <span>

#include "autodiff/module.hpp"
#include "autodiff/tensor.hpp"
#include "train/error.hpp"

namespace velk::train {

inline constexpr double kTau = 6.283185307179586;
// Upper bound of a phase activation: 2*pi - 1e-7.
inline constexpr double kPhaseMax = 6.283185207179586;

// fmod(x, 2*pi) without the library call where it is not needed: for |x| < 2 * 2*pi the exact
// remainder is x itself or x -/+ 2*pi, which is exact in floating point (Sterbenz), with the sign
// of the dividend as fmod gives it.
inline double fmod_tau(double x) {
  const double ax = std::fabs(x);
  if (ax < 2.0 * kTau) return std::copysign(ax < kTau ? ax : ax - kTau, x);
  return std::fmod(x, kTau);
}
// Floor-modulo by 2*pi: fmod(fmod(x, 2*pi) + 2*pi, 2*pi), the same bits as the two library calls.
inline double wrap_tau(double x) { return fmod_tau(fmod_tau(x) + kTau); }

// The exact SiLU derivative s * (1 + z * (1 - s)), s = sigmoid(z) in single precision, computed
// as s + (z * (1 - s)) * s.
ad::Tensor d_silu(const ad::Tensor& z);
// d_silu folded into [0, 2*pi - 1e-7]: clamp(wrap(wrap(d) + 2*pi), 0, 2*pi - 1e-7).
ad::Tensor phase_activation(const ad::Tensor& z);

// The gradient with respect to z that back-propagating the output gradient g (of z's shape)
// through d_silu (phase_activation) yields, to the bit, without forming the output or a graph:
// for bridges that return only the input gradient.
ad::Tensor d_silu_input_grad(const ad::Tensor& z, const ad::Tensor& g);
ad::Tensor phase_activation_input_grad(const ad::Tensor& z, const ad::Tensor& g);

// A pair of real tensors of equal shape [batch, n]: real and imaginary parts.
struct ComplexTensor {
  ad::Tensor re;
  ad::Tensor im;
  static Result<ComplexTensor> make(ad::Tensor re, ad::Tensor im);
};

// scale * tanh applied to each part separately.
struct HolomorphicActivation {
  double scale = 1.0;
  static Result<HolomorphicActivation> make(double scale);
  ComplexTensor forward(ComplexTensor z) const;
  // One part's output, tanh(x) * scale, without a graph, and tanh(x), which the gradient reads.
  struct Part {
    ad::Tensor out, tanh;
  };
  Part forward_part(const ad::Tensor& x) const;
  // The gradient with respect to one part x that back-propagating that part's output cotangent g
  // through forward yields, to the bit, from that part's tanh as forward_part keeps it (each part
  // depends on its own input only).
  ad::Tensor input_grad(const ad::Tensor& tanh_x, std::span<const double> g) const;
};

// sigmoid(W * z + b) * phase_activation(z), with one learnable gate weight and bias per feature.
struct GatedPhaseActivation : ad::Module<GatedPhaseActivation> {
  ad::Param gate_weight;  // [n_dims]
  ad::Param gate_bias;    // [n_dims]
  std::size_t n_dims = 0;

  // Zero gates (every gate starts at sigmoid(0) = 0.5); n_dims 0 is EmptyBand("dims"); throws
  // MemoryRefusal (a std::bad_alloc) when the gates cannot fit in memory.
  static Result<GatedPhaseActivation> make(std::size_t n_dims);
  // Through the composed operations when a gradient is wanted, else in one pass (same values).
  Result<ad::Tensor> forward(const ad::Tensor& z) const;
  // The gradient with respect to z [batch, n_dims] (already checked) that back-propagating g
  // through forward yields, to the bit, with the gate parameters held fixed.
  ad::Tensor input_grad(const ad::Tensor& z, const ad::Tensor& g) const;

  // Gate weight and bias, both [n_dims], then one record constant.
  template <class Self, class V> static void fields(Self& m, V& v) {
    v.param("gate_weight", m.gate_weight, ad::Shape{m.n_dims});
    v.param("gate_bias", m.gate_bias, ad::Shape{m.n_dims});
    v.constant();
  }

 private:
  ad::Tensor gated_values(const ad::Tensor& z) const;
};

}  // namespace velk::train
