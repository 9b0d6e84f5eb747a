/*
 * Runs a resonance layer's dynamics with no gradient recorded and estimates the gradient of its
 * energy with respect to the coupling as a central difference between two nudged runs.
 * `run_to_equilibrium` steps the layer and, when given a nudge, pushes the amplitude along a
 * direction after each step. `coupling_gradient` runs it with +beta and -beta and compares the
 * amplitudes' second moments. Both the step counter and the scope's probe can stop a run, and
 * either stop is returned as an interrupted error.
 */
#include "train/hep.hpp"

#include <cmath>

#include "base/interrupt.hpp"

namespace velk::train {

using ad::Tensor;

Result<HolomorphicEp> HolomorphicEp::make(double beta, std::size_t free_steps, std::size_t nudge_steps) {
  if (!std::isfinite(beta) || !(beta > 0.0)) return std::unexpected(TrainError::invalid_beta(beta));
  if (free_steps == 0) return std::unexpected(TrainError::invalid_step_count("free_steps", 0));
  if (nudge_steps == 0) return std::unexpected(TrainError::invalid_step_count("nudge_steps", 0));
  return HolomorphicEp{beta, free_steps, nudge_steps};
}

Result<ResonanceState> HolomorphicEp::run_to_equilibrium(const ResonanceLayer& layer, const Tensor& x, std::size_t n_steps,
                                                         const std::optional<Nudge>& nudge) const {
  ad::NoGrad off;
  // One step of a wide layer over many rows is long by itself: its products and element-wise
  // operations ask the interrupt probe as they go, and once it has said stop the rest is skipped.
  ad::StoppableForward scope;
  auto st = layer.init_state(x);
  if (scope.stopped()) return std::unexpected(TrainError::interrupted());
  if (!st) return st;
  // Work per step is sized by the row count; an input of rank 0 counts as one row.
  const std::uint64_t work = layer.step_work(x.rank() >= 1 ? x.dim(0) : 1);
  InterruptCounter stop;
  for (std::size_t i = 0; i < n_steps; ++i) {
    // Calling `scope.stop()` also makes any later operation inside this scope skip its work.
    if (stop.tick(work) || scope.stopped()) {
      scope.stop();
      return std::unexpected(TrainError::interrupted());
    }
    st = layer.step(std::move(*st));
    if (!st) return st;
    if (nudge) {
      if (nudge->direction.shape() != st->amplitude.shape())
        return std::unexpected(
            TrainError::shape_mismatch("nudge_direction", st->amplitude.shape(), nudge->direction.shape()));
      Tensor amp = ad::add(st->amplitude, ad::mul(nudge->direction, nudge->strength * layer.dt));
      // Rebuilding through `make` rechecks the state after the amplitude changes.
      st = ResonanceState::make(std::move(st->phase), std::move(amp), std::move(st->frequency));
      if (!st) return st;
    }
  }
  // If a stop happens during the last step, its values are skipped zeros, so this check must come
  // after the loop.
  if (scope.stopped()) return std::unexpected(TrainError::interrupted());
  return st;
}

Result<Tensor> HolomorphicEp::coupling_gradient(const ResonanceLayer& layer, const Tensor& x,
                                                const Tensor& target_direction) const {
  ad::NoGrad off;
  auto plus = run_to_equilibrium(layer, x, nudge_steps, Nudge{beta, target_direction});
  if (!plus) return std::unexpected(std::move(plus.error()));
  auto minus = run_to_equilibrium(layer, x, nudge_steps, Nudge{-beta, target_direction});
  if (!minus) return std::unexpected(std::move(minus.error()));
  // The two [N, N] products over the rows ask as the runs' do.
  ad::StoppableForward scope;
  const Tensor& ap = plus->amplitude;
  const Tensor& am = minus->amplitude;
  const Tensor cp = ad::div(ad::matmul_tn(ap, ap), static_cast<double>(ap.dim(0)));
  const Tensor cm = ad::div(ad::matmul_tn(am, am), static_cast<double>(am.dim(0)));
  // Example: with beta = 0.1, the difference cm - cp is divided by 0.2.
  Tensor out = ad::div(ad::sub(cm, cp), beta + beta);
  // Once stopped, the products are zeros, so they must not be returned.
  if (scope.stopped()) return std::unexpected(TrainError::interrupted());
  return out;
}

}  // namespace velk::train
