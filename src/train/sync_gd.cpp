/*
 * Implements SyncGd, an SGD optimiser whose learning rate is scaled down by how far the reported
 * order parameter falls below critical_order. make validates a state through check before
 * constructing it. Each step first computes a StepRecord from the feedback without touching the
 * state. It then reserves room in both histories, runs the shared sgd_step with the scaled rate
 * and the momentum buffer, and hands commit to finish_step as the callback that appends the
 * histories. state_dict and load_state_dict use the same kFields table, and a loaded state is
 * validated by the same check.
 */
#include "train/sync_gd.hpp"

#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train::optim {

namespace {

// The checks run in this order, so a state with several bad fields reports the first of lr,
// momentum, weight_decay, sync_penalty, critical_order and dampening; load_state_dict validates
// through this same function.
std::expected<void, TrainError> check(const SyncGdState& s) {
  if (!non_negative(s.lr)) return std::unexpected(TrainError::invalid_learning_rate(s.lr));
  if (!non_negative(s.momentum)) return std::unexpected(TrainError::invalid_momentum(s.momentum));
  if (!non_negative(s.weight_decay)) return std::unexpected(TrainError::invalid_weight_decay(s.weight_decay));
  if (!non_negative(s.sync_penalty)) return std::unexpected(TrainError::invalid_sync_penalty(s.sync_penalty));
  if (!unit_interval(s.critical_order)) return std::unexpected(TrainError::invalid_critical_order(s.critical_order));
  if (!std::isfinite(s.dampening))
    return std::unexpected(TrainError::non_finite_parameter("dampening", s.dampening));
  return {};
}

// One field table serves both state_dict and load_state_dict, so a written state carries exactly
// the names a load expects, the two histories included.
constexpr StateField<SyncGdState> kFields[] = {
    {{"lr"}, &SyncGdState::lr},
    {{"momentum"}, &SyncGdState::momentum},
    {{"weight_decay"}, &SyncGdState::weight_decay},
    {{"sync_penalty"}, &SyncGdState::sync_penalty},
    {{"critical_order"}, &SyncGdState::critical_order},
    {{"dampening"}, &SyncGdState::dampening},
    {{"order_history"}, &SyncGdState::order_history},
    {{"penalty_history"}, &SyncGdState::penalty_history},
};

}  // namespace

std::expected<SyncGd, TrainError> SyncGd::make(SyncGdState s) {
  if (auto c = check(s); !c) return std::unexpected(c.error());
  return SyncGd(std::move(s));
}

StepRecord SyncGd::bookkeeping(std::optional<double> r) const {
  StepRecord p;
  p.rate = s_.lr;
  if (!r) return p;
  p.order = *r;
  // Example: sync_penalty 0.1, critical_order 0.5 and r 0.2 give d 0.3, a penalty of 0.009 and k
  // 0.06, so the rate is 0.94 * lr; an r at or above critical_order still records the order and
  // appends a penalty of 0, keeping lr.
  const double diff = s_.critical_order - *r;
  const double d = diff > 0.0 ? diff : 0.0;  // also 0 for a NaN difference
  p.appended = s_.sync_penalty * (d * d);
  p.appends = true;
  const double k = 2.0 * s_.sync_penalty * d;
  // The scale has a floor of 0.1, so with sync_penalty 1 and d 0.5 (k = 1) the rate is 0.1 * lr
  // rather than zero.
  const double scale = k > 0.0 ? std::max(1.0 - k, 0.1) : 1.0;
  p.rate = scale * s_.lr;
  return p;
}

void SyncGd::commit(const StepRecord& p) {
  if (p.order) s_.order_history.push_back(*p.order);
  if (p.appends) s_.penalty_history.push_back(p.appended);
}

std::expected<std::optional<ad::Tensor>, TrainError> SyncGd::step(std::span<const double> param,
                                                                  const std::span<const double>* grad,
                                                                  const StepFeedback& feedback, InterruptCounter& stop) {
  // This is computed from the unchanged state before the update; the histories change only when
  // finish_step invokes the commit callback.
  const StepRecord pending = bookkeeping(feedback.order_parameter);
  reserve_one(s_.order_history, s_.penalty_history);
  auto done = sgd_step(param, grad, momentum_buffer_, s_.weight_decay, s_.momentum, s_.dampening, pending.rate, stop);
  return finish_step(std::move(done), momentum_buffer_, [&] { commit(pending); });
}

std::expected<std::optional<ad::Tensor>, TrainError> SyncGd::step(ad::Tensor param, const std::span<const double>* grad,
                                                                  const StepFeedback& feedback, InterruptCounter& stop) {
  const StepRecord pending = bookkeeping(feedback.order_parameter);
  reserve_one(s_.order_history, s_.penalty_history);
  auto done = sgd_step(std::move(param), grad, momentum_buffer_, s_.weight_decay, s_.momentum, s_.dampening,
                       pending.rate, stop);
  return finish_step(std::move(done), momentum_buffer_, [&] { commit(pending); });
}

std::optional<std::string> SyncGd::state_dict() const { return write_state(kFields, s_); }

std::expected<void, StateError> SyncGd::load_state_dict(std::string_view text) {
  return load_state(text, kFields, "SyncGdState", check, s_);
}

}  // namespace velk::train::optim
