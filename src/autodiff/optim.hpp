// Optimizers of the tensor library.
//
// Adam with bias correction and per-tensor gradient clipping by norm, in the mixed precision the
// trainers fix: β1, β2 and ε are single-precision constants (widened to float64 where used), the
// clipping test and factor and the bias-correction factors are single-precision values, the
// moments and the update are float64.
//
//   Adam opt(AdamConfig{.grad_clip = 1.0});
//   Gradients g = backward(loss);
//   module.for_each_param([&](Param& p) { opt.step(p, g, lr); });   // replaces p's value
//
// State (first and second moments and the step count) is kept per parameter identity
// (`Param::id`), created at the parameter's first step. A parameter without a gradient is not
// stepped: its value and its state stay as they are.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "autodiff/module.hpp"
#include "autodiff/tensor.hpp"

namespace velk::ad {

struct AdamConfig {
  float beta1 = 0.9f;
  float beta2 = 0.999f;
  float eps = 1e-5f;
  // Limit of each parameter tensor's gradient norm; +inf: no clipping. Must be > 0.
  double grad_clip = 1.0;
};

// The moments and step count of one parameter.
struct AdamState {
  std::vector<double> m, v;
  std::uint64_t t = 0;
};

class Adam {
 public:
  // The configuration is checked by the caller's own configuration (a violated limit panics).
  explicit Adam(AdamConfig config = {});

  // One step of `param` with gradient `grad` (of the parameter's shape) and learning rate lr:
  //   nf = (float)‖g‖; if nf > (float)clip: g ← g · (double)((float)clip / nf)
  //   m ← β1·m + (1 − β1)·g,  v ← β2·v + (1 − β2)·g²   (first step: m = (1 − β1)·g, v = (1 − β2)·g²)
  //   m̂ = m / (1 − β1^t),  v̂ = v / (1 − β2^t)
  //   p ← p − lr · m̂ / (√v̂ + ε)
  // with 1 − β and 1 − β^t single-precision values, β^t the single-precision rounding of the
  // float64 power. Returns the parameter with its new value (same identity and trainable flag).
  Param step(const Param& param, std::span<const double> grad, double lr);
  // The step of a module's parameter from a backward pass: replaces `param` when the pass
  // recorded a gradient for it; returns whether it did.
  bool step(Param& param, const Gradients& grads, double lr);

  // The state of a parameter identity, or nullptr before its first step.
  const AdamState* state(std::uint64_t id) const;
  const AdamConfig& config() const { return config_; }

 private:
  AdamConfig config_;
  std::unordered_map<std::uint64_t, AdamState> state_;
};

}  // namespace velk::ad
