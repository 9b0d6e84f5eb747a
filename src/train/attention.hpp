// Oscillatory multi-head attention: scaled dot-product self-attention whose scores carry an
// additive bias alpha_h * cos(phi_i - phi_j) that favours token pairs whose per-head oscillator
// phases agree. The phases come with the call or are projected from the input.
//
// The heart of the layer (scores, phase bias, mask, softmax and the weighted sum of the values,
// for every batch item and head) is one fused operation of the tensor library with its own
// backward rule. The pairwise bias is evaluated through the angle-difference identity,
// cos(a - b) = cos a cos b + sin a sin b, as a rank-2 product of the phases' cosines and sines,
// so the phases need one sine and cosine each instead of one per pair.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "autodiff/module.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"

namespace velk::train {

struct OscillatoryAttention;

struct OscillatoryAttentionConfig {
  std::size_t d_model = 0;
  std::size_t n_heads = 0;
  double dropout = 0.0;

  // Seeded weights drawn in the order w_q, w_k, w_v, w_o (D -> D), phase_proj (D -> H), each
  // weight then bias; alpha starts at zeros. The caller guarantees n_heads >= 1, d_model a
  // multiple of n_heads and 0 <= dropout < 1.
  OscillatoryAttention init(Seed& seed) const;
};

struct OscillatoryAttention : ad::Module<OscillatoryAttention> {
  ad::Linear w_q, w_k, w_v, w_o;  // [D, D] weights, [D] biases
  ad::Linear phase_proj;          // [D, H] weight, [H] bias
  ad::Param alpha;                // [H]
  ad::Dropout dropout;
  std::size_t d_model = 0;
  std::size_t n_heads = 0;
  std::size_t d_head = 0;

  // x [B, S, D]; phase [B, S, H] or absent (then phase_proj(x)); mask [S, S] or absent, whose
  // exact zeros hide key j from query i. Returns [B, S, D]. ShapeMismatch named "x", "phase" or
  // "mask" (checked in that order) when a shape does not fit.
  std::expected<ad::Tensor, TrainError> forward_masked(const ad::Tensor& x, const std::optional<ad::Tensor>& phase,
                                                       const std::optional<ad::Tensor>& mask) const;
  // forward_masked without the output projection: the heads' outputs [B, S, D] (w_o's input).
  std::expected<ad::Tensor, TrainError> attend(const ad::Tensor& x, const std::optional<ad::Tensor>& phase,
                                               const std::optional<ad::Tensor>& mask) const;
  // The gradients of Σ forward_masked(x, phase, mask) ⊙ g with respect to x and, when given, the
  // phase, with the parameters as constants (their gradients are not formed) and no dropout: the
  // values of differentiating forward_masked, bit for bit, computed without a graph. Neither the
  // heads' outputs nor the output projection are formed, and each head's softmax weights exist
  // only while that head's gradient is taken. The shape errors of forward_masked.
  std::expected<std::pair<ad::Tensor, std::optional<ad::Tensor>>, TrainError> input_gradients(
      const ad::Tensor& x, const std::optional<ad::Tensor>& phase, const std::optional<ad::Tensor>& mask,
      const ad::Tensor& g) const;

  // The configured shapes of the loaded tensors: the four D x D weights, the phase projection's
  // weight, alpha, then the biases of w_q, w_k, w_v, w_o ([D]) and phase_proj ([H]).
  std::optional<ad::ShapeMismatch> shape_mismatch() const;
  std::expected<void, TrainError> validate_shapes() const;

  // Record: the five linear items (weight, bias option), alpha, then four constants
  // (dropout, d_model, n_heads, d_head).
  template <class Self, class V> static void fields(Self& m, V& v) {
    const std::size_t d = m.d_model, h = m.n_heads;
    linear(v, "w_q.weight", "w_q.bias", m.w_q, d, d);
    linear(v, "w_k.weight", "w_k.bias", m.w_k, d, d);
    linear(v, "w_v.weight", "w_v.bias", m.w_v, d, d);
    linear(v, "w_o.weight", "w_o.bias", m.w_o, d, d);
    linear(v, "phase_proj.weight", "phase_proj.bias", m.phase_proj, d, h);
    v.param("alpha", m.alpha, ad::Shape{h});
    for (int i = 0; i < 4; ++i) v.constant();
  }

 private:
  // The shape error of forward_masked's inputs, if any.
  std::optional<TrainError> check_inputs(const ad::Tensor& x, const std::optional<ad::Tensor>& phase,
                                         const std::optional<ad::Tensor>& mask) const;

  template <class L, class V>
  static void linear(V& v, const char* weight, const char* bias, L& l, std::size_t d_in, std::size_t d_out) {
    v.param(weight, l.weight, ad::Shape{d_in, d_out});
    v.optional(bias, l.bias, ad::Rank{1});
  }
};

// The fused core of the layer. q, k, v [B, S, D] (head h owns features h*dh .. h*dh + dh - 1),
// phase [B, S, H], alpha [H]; keep[i * S + j] == 0 hides key j from query i (empty: no mask).
// For every batch item b and head h:
//   scores = (Q_h K_h^T) * scale + alpha_h * (c c^T + s s^T)   with c, s = cos, sin of phase[b, :, h]
//   scores[i, j] = -inf where hidden;  P = softmax over j (max-shifted);  out_h = P V_h.
// With dropout p != 0, P is multiplied by a fresh Bernoulli(1 - p) mask from the tensor library's
// own generator and by 1 / (1 - p) before the values are summed.
// Returns [B, S, D]; differentiable in q, k, v, phase and alpha. A query row with every key
// hidden gives NaN.
ad::Tensor oscillatory_attention_heads(const ad::Tensor& q, const ad::Tensor& k, const ad::Tensor& v,
                                       const ad::Tensor& phase, const ad::Tensor& alpha,
                                       std::span<const std::uint8_t> keep, double scale, double dropout = 0.0);

// y = x . w + b over the last axis of x [..., n_in] with w [n_in, n_out] and b [n_out]: one
// product per call whose sums start from the bias. Differentiable in all three.
ad::Tensor linear_with_bias(const ad::Tensor& x, const ad::Tensor& w, const ad::Tensor& b);
// A linear layer of the tensor library through linear_with_bias (plain product without a bias).
ad::Tensor apply_linear(const ad::Linear& l, const ad::Tensor& x);

}  // namespace velk::train
