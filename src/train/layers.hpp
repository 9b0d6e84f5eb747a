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

#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"

namespace velk::train {

template <class T>
using Result = std::expected<T, TrainError>;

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

// Checkpoint item: five parameters, then six constant markers.
struct ResonanceLayerRecordItem {
  ad::record::ParamRecord coupling, decay, input_proj, modulation, base_frequency;
  friend bool operator==(const ResonanceLayerRecordItem&, const ResonanceLayerRecordItem&) = default;

  void write(ad::record::Writer& w) const;
  static ad::record::Decoded<ResonanceLayerRecordItem> read(ad::record::Reader& r);
};

struct ResonanceLayer {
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

  Result<ResonanceState> init_state(const ad::Tensor& x) const;
  Result<ResonanceState> step(ResonanceState state) const;
  Result<ad::Tensor> forward(const ad::Tensor& x) const;
  ResonanceLayerParams parameter_tensors() const;
  Result<void> validate_shapes() const;

  // Parameters keep identities and share values; constants copied.
  ResonanceLayer clone() const { return *this; }
  ResonanceLayerRecordItem record() const;
  // Parameters (values and identities) from the record, constants kept; no shape check.
  ResonanceLayer load_record(const ResonanceLayerRecordItem& item) const;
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
