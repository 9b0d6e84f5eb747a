// The trainable Kuramoto resonance layer.
//
// The input drives the initial phases and amplitudes of N coupled oscillators; `n_steps`
// explicit Euler steps of coupled phase, amplitude and frequency dynamics follow, and the final
// amplitudes are the output. Everything runs on gradient-tracking tensors, so one backward pass
// over the output gives the gradients of the input and of all five parameters.
//
// Each step is one fused operation of the tensor library with its own backward rule: the
// all-pairs sums (sine coupling, cosine coupling, modulation) through the angle-difference
// identity (sin and cos once per oscillator, then one dense product for the three sums and two
// for their gradients), and the Euler update with its wrap and clamp, rounded as the element-wise
// operations would round it. The bits do not depend on the number of threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"

namespace velk::train {

struct ResonanceLayer;

// The five parameter tensors in canonical order.
struct ResonanceLayerParams {
  ad::Tensor coupling;        // [N, N]
  ad::Tensor decay;           // [N]
  ad::Tensor input_proj;      // [D, N]
  ad::Tensor modulation;      // [N, N]
  ad::Tensor base_frequency;  // [N]
};

struct ResonanceLayerConfig {
  std::size_t n_oscillators = 0;
  std::size_t n_dims = 0;
  std::size_t n_steps = 0;
  double dt = 0.01;
  double decay_rate = 0.1;
  double freq_adaptation_rate = 0.01;

  // EmptyBand for no oscillators or no input dimensions, InvalidTimestep unless dt is finite and
  // positive, NonFiniteParameter for a rate that is not finite; throws std::bad_alloc when the
  // parameters and their working copies cannot fit in memory.
  Result<void> validate() const;
  // Seeded weights: N*N draws for coupling, N*N for modulation, D*N for input_proj.
  ResonanceLayer init(Seed& seed) const;
  Result<ResonanceLayer> init_from_params(ResonanceLayerParams params) const;
};

// The evolving state of one forward pass, three tensors of shape [B, N].
struct ResonanceState {
  ad::Tensor phase;
  ad::Tensor amplitude;
  ad::Tensor frequency;

  static Result<ResonanceState> make(ad::Tensor phase, ad::Tensor amplitude, ad::Tensor frequency);
};

// A frozen layer's masked coupling and the packed product operands its steps share.
struct FrozenResonanceWeights;

struct ResonanceLayer : ad::Module<ResonanceLayer> {
  ad::Param coupling;        // [N, N], diagonal masked out of the dynamics
  ad::Param decay;           // [N]
  ad::Param input_proj;      // [D, N]
  ad::Param modulation;      // [N, N]
  ad::Param base_frequency;  // [N]
  std::size_t n_oscillators = 0;
  std::size_t n_dims = 0;
  std::size_t n_steps = 0;
  double dt = 0.0;
  double coupling_norm = 0.0;  // 1 / sqrt(N)
  double freq_adaptation_rate = 0.0;
  // Made by `frozen_with_weights`; used only while the coupling and modulation values are the
  // ones it was made from.
  std::shared_ptr<const FrozenResonanceWeights> frozen_weights;

  // The layer with every parameter a constant (as `inner`) that keeps its masked coupling and
  // packed product operands, so that repeated passes do not form them again.
  ResonanceLayer frozen_with_weights() const;
  Result<ResonanceState> init_state(const ad::Tensor& x) const;
  Result<ResonanceState> step(ResonanceState state) const;
  // n_steps steps with the coupling formed once: the first step's error, or Interrupted when
  // the interrupt probe stops the loop.
  Result<ResonanceState> run(ResonanceState state, std::size_t n_steps) const;
  // Interrupted as `run`.
  Result<ad::Tensor> forward(const ad::Tensor& x) const;
  // The work of one step of a batch of `rows`, in the interrupt counter's units.
  std::uint64_t step_work(std::size_t rows) const;

  // The five parameters in canonical order, then six record constants.
  template <class Self, class V> static void fields(Self& m, V& v) {
    const std::size_t n = m.n_oscillators, d = m.n_dims;
    v.param("coupling", m.coupling, ad::Shape{n, n});
    v.param("decay", m.decay, ad::Shape{n});
    v.param("input_proj", m.input_proj, ad::Shape{d, n});
    v.param("modulation", m.modulation, ad::Shape{n, n});
    v.param("base_frequency", m.base_frequency, ad::Shape{n});
    for (int i = 0; i < 6; ++i) v.constant();
  }
};

// Off-diagonal mask: ones minus the identity, [n, n].
ad::Tensor off_diagonal_mask(std::size_t n);

// The fused all-pairs sums of one step, for theta and amp [B, N], k and m [N, N]:
//   s[b, i] = sum_j (k[i, j] * sin(theta[b, j] - theta[b, i])) * amp[b, j]   (j != i)
//   c[b, i] = sum_j (k[i, j] * cos(theta[b, j] - theta[b, i])) * amp[b, j]   (j != i)
//   q[b, i] = sum_j (m[i, j] * sin(theta[b, j] - theta[b, i])) * amp[b, j]   (all j)
// evaluated as cos(theta_i) * sum_j w_ij a_j sin(theta_j) -/+ sin(theta_i) * sum_j w_ij a_j cos(theta_j)
// (error within n·eps·sum_j |w_ij a_j| of the pair-by-pair sums). The coupling sums skip the
// diagonal whatever k holds there, and its gradient there is zero. `sc` is [2, B, N] (s then c)
// and depends on theta, amp and k; `q` is [B, N] and depends on theta, amp and m, so a gradient
// reaches m only through q.
struct PairSums {
  ad::Tensor sc;
  ad::Tensor q;
};
PairSums resonance_pair_sums(const ad::Tensor& theta, const ad::Tensor& amp, const ad::Tensor& k,
                             const ad::Tensor& m);

}  // namespace velk::train
