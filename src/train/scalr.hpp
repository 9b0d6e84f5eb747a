// The oscillator-aware optimizers' shared frame (step feedback, validation rules, state-load
// error, JSON helpers), and Scalr: stochastic gradient descent on one 1-D parameter whose
// learning rate is scaled by the Kuramoto order parameter r of the oscillator population, with
// an optional warm-up, an optional adaptive floor of the scale, and a damping of the rate
// whenever r oscillates.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autodiff/tensor.hpp"
#include "train/error.hpp"
#include "base/json_record.hpp"

namespace velk::train::optim {

// The feedback of one step: the order parameter (Scalr, SyncGd), or phase and amplitude
// batches [batch, n] given together (Rip).
struct StepFeedback {
  std::optional<double> order_parameter;
  std::optional<ad::Tensor> phase;
  std::optional<ad::Tensor> amplitude;
};

// Finite and not below zero (both zeros and subnormals pass).
inline bool non_negative(double x) { return std::isfinite(x) && !(x < 0.0); }
// Finite and above zero.
inline bool positive(double x) { return std::isfinite(x) && x > 0.0; }
inline bool unit_interval(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }

// A failed load_state_dict: the JSON text could not be read (the reader's description), or the
// values read failed the constructor's tests.
struct StateError {
  std::variant<std::string, TrainError> cause;
  std::string message() const {
    if (const auto* text = std::get_if<std::string>(&cause))
      return "optimizer state deserialization failed: " + *text;
    return std::get<TrainError>(cause).message();
  }
};

// A double of a state: any JSON number, null reading as NaN (the writer's form of a non-finite
// value), so that every written state reads back.
inline bool read_f64(json::RecordReader& r, double& out) {
  std::optional<double> v;
  if (!r.optional_f64(v)) return false;
  out = v.value_or(std::numeric_limits<double>::quiet_NaN());
  return true;
}
inline bool read_f64_list(json::RecordReader& r, std::vector<double>& out) {
  return r.list(out, [&](double& v) { return read_f64(r, v); });
}

// The "grad" (or "param") length check of the step frame.
inline std::expected<void, TrainError> same_length(std::string_view name, std::size_t expected, std::size_t got) {
  if (expected == got) return {};
  return std::unexpected(TrainError::shape_mismatch(name, {expected}, {got}));
}

// ---------------------------------------------------------------- Scalr


// The serialised state, in field order.
struct ScalrState {
  double lr = 0.01, momentum = 0.0, weight_decay = 0.0, alpha = 1.0;
  std::uint64_t warmup_steps = 0, oscillation_window = 20;
  double oscillation_threshold = 0.01, oscillation_decay = 0.95;
  bool adaptive_r_min = false;
  double r_min_ema_alpha = 0.1, r_min = 0.1;
  std::uint64_t step_count = 0;
  double lr_decay_factor = 1.0;
  std::optional<double> r_ema;
  std::vector<double> order_history, lr_history;
};

class Scalr {
 public:
  // The hyperparameters of `s` (its counters and histories as given) after the constructor's
  // tests, in the constructor's order.
  static std::expected<Scalr, TrainError> make(ScalrState s);

  // One step: the bookkeeping (always), then, with a gradient of the parameter's length, the
  // update. Without a gradient the parameter comes back unchanged.
  std::expected<ad::Tensor, TrainError> step(const ad::Tensor& param, const ad::Tensor* grad,
                                             const StepFeedback& feedback);

  const ScalrState& state() const { return s_; }
  std::string state_dict() const;
  // Replaces the serialised fields at once; the momentum buffer stays.
  std::expected<void, StateError> load_state_dict(std::string_view json);

 private:
  explicit Scalr(ScalrState s) : s_(std::move(s)) {}
  double bookkeeping(std::optional<double> r);

  ScalrState s_;
  std::optional<ad::Tensor> momentum_buffer_;
};

}  // namespace velk::train::optim
