// SyncGd: stochastic gradient descent with a synchronisation barrier. While the Kuramoto order
// parameter r stays below a critical order, the learning rate shrinks in proportion to the
// shortfall, and the squared shortfall is recorded as a penalty.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autodiff/tensor.hpp"
#include "train/error.hpp"
#include "train/scalr.hpp"

namespace velk::train::optim {

struct SyncGdState {
  double lr = 0.01, momentum = 0.0, weight_decay = 0.0, sync_penalty = 0.1, critical_order = 0.5,
         dampening = 0.0;
  std::vector<double> order_history, penalty_history;
};

class SyncGd {
 public:
  static std::expected<SyncGd, TrainError> make(SyncGdState s);

  // One step over the values of a 1-D parameter and gradient, as Scalr::step.
  std::expected<std::optional<ad::Tensor>, TrainError> step(std::span<const double> param,
                                                             const std::span<const double>* grad,
                                                             const StepFeedback& feedback, InterruptCounter& stop);
  std::expected<std::optional<ad::Tensor>, TrainError> step(ad::Tensor param, const std::span<const double>* grad,
                                                            const StepFeedback& feedback, InterruptCounter& stop);

  const SyncGdState& state() const { return s_; }
  std::optional<std::string> state_dict() const;  // nullopt: interrupted
  std::expected<void, StateError> load_state_dict(std::string_view json);

 private:
  explicit SyncGd(SyncGdState s) : s_(std::move(s)) {}
  // The step's bookkeeping as it would change the state (nothing is written), and its commit.
  StepRecord bookkeeping(std::optional<double> r) const;
  void commit(const StepRecord& p);

  SyncGdState s_;
  std::optional<ad::Tensor> momentum_buffer_;
};

}  // namespace velk::train::optim
