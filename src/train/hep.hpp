// Holomorphic equilibrium propagation: an estimate of the gradient of a resonance layer's
// energy with respect to its coupling, from two runs of the layer's dynamics whose amplitudes
// are nudged towards a target direction with strengths +beta and -beta. No graph is recorded.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>

#include "autodiff/tensor.hpp"
#include "train/error.hpp"
#include "train/layers.hpp"

namespace velk::train {

struct Nudge {
  double strength = 0.0;
  ad::Tensor direction;  // the amplitude's shape [B, N]
};

struct HolomorphicEp {
  double beta = 0.1;
  std::size_t free_steps = 50;
  std::size_t nudge_steps = 20;

  // beta finite and > 0, then free_steps >= 1, then nudge_steps >= 1.
  static Result<HolomorphicEp> make(double beta, std::size_t free_steps, std::size_t nudge_steps);

  // init_state, then n_steps steps of the layer, each followed by the nudge (when given):
  // amplitude + direction * (strength * dt), left unclamped.
  Result<ResonanceState> run_to_equilibrium(const ResonanceLayer& layer, const ad::Tensor& x, std::size_t n_steps,
                                            const std::optional<Nudge>& nudge) const;

  // (C- - C+) / (beta + beta) with C = A^T A / B over the amplitudes of the +beta and -beta runs
  // of nudge_steps steps each; [N, N]. The caller guarantees at least one row.
  Result<ad::Tensor> coupling_gradient(const ResonanceLayer& layer, const ad::Tensor& x,
                                       const ad::Tensor& target_direction) const;
};

}  // namespace velk::train
