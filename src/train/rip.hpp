// Rip (resonance-induced plasticity): a Hebbian update of an oscillator coupling matrix driven
// by phase coherence. Entry (i, j) grows when the mean phases of oscillators i and j agree, in
// proportion to j's mean amplitude and to how far i's mean amplitude lies below the target; it
// shrinks when their phases are opposed. An optional gradient step runs first.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "autodiff/tensor.hpp"
#include "train/error.hpp"
#include "train/scalr.hpp"

namespace velk::train::optim {

struct RipState {
  std::uint64_t n_oscillators = 1;
  double lr = 0.01, target_amplitude = 1.0;
};

class Rip {
 public:
  static std::expected<Rip, TrainError> make(RipState s);

  // coupling and grad are rank 2; the feedback's phase and amplitude (both or neither) rank 2
  // [batch, n]. Nothing of the optimizer changes. Asks `stop` through its passes: nothing in
  // the result's place when it said stop.
  std::expected<std::optional<ad::Tensor>, TrainError> step(const ad::Tensor& coupling, const ad::Tensor* grad,
                                                            const StepFeedback& feedback, InterruptCounter& stop) const;

  const RipState& state() const { return s_; }
  std::optional<std::string> state_dict() const;  // nullopt: interrupted
  std::expected<void, StateError> load_state_dict(std::string_view json);

 private:
  explicit Rip(RipState s) : s_(s) {}
  RipState s_;
};

}  // namespace velk::train::optim
