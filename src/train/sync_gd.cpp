#include "train/sync_gd.hpp"

#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train::optim {

namespace {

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

bool read_state(json::RecordReader& r, SyncGdState& s) {
  static constexpr json::Field fields[] = {{"lr"},         {"momentum"},       {"weight_decay"},
                                           {"sync_penalty"}, {"critical_order"}, {"dampening"},
                                           {"order_history"}, {"penalty_history"}};
  return r.record(fields, "SyncGdState", [&](std::size_t k) {
    switch (k) {
      case 0: return read_f64(r, s.lr);
      case 1: return read_f64(r, s.momentum);
      case 2: return read_f64(r, s.weight_decay);
      case 3: return read_f64(r, s.sync_penalty);
      case 4: return read_f64(r, s.critical_order);
      case 5: return read_f64(r, s.dampening);
      case 6: return read_f64_list(r, s.order_history);
      default: return read_f64_list(r, s.penalty_history);
    }
  });
}

}  // namespace

std::expected<SyncGd, TrainError> SyncGd::make(SyncGdState s) {
  if (auto c = check(s); !c) return std::unexpected(c.error());
  return SyncGd(std::move(s));
}

double SyncGd::bookkeeping(std::optional<double> r) {
  if (!r) return s_.lr;
  s_.order_history.push_back(*r);
  const double diff = s_.critical_order - *r;
  const double d = diff > 0.0 ? diff : 0.0;  // also 0 for a NaN difference
  s_.penalty_history.push_back(s_.sync_penalty * (d * d));
  const double k = 2.0 * s_.sync_penalty * d;
  const double scale = k > 0.0 ? std::max(1.0 - k, 0.1) : 1.0;
  return scale * s_.lr;
}

std::expected<ad::Tensor, TrainError> SyncGd::step(const ad::Tensor& param, const ad::Tensor* grad,
                                                   const StepFeedback& feedback) {
  velk::invariant(param.rank() == 1 && (!grad || grad->rank() == 1), "SyncGd works on 1-D tensors");
  const double rate = bookkeeping(feedback.order_parameter);
  if (!grad) return param;
  if (auto c = same_length("grad", param.numel(), grad->numel()); !c) return std::unexpected(c.error());
  if (s_.momentum != 0.0 && momentum_buffer_)
    if (auto c = same_length("param", momentum_buffer_->numel(), param.numel()); !c)
      return std::unexpected(c.error());
  return sgd_update(param, *grad, momentum_buffer_, s_.weight_decay, s_.momentum, s_.dampening, rate);
}

std::string SyncGd::state_dict() const {
  json::RecordWriter w;
  w.begin_object();
  w.key("lr").f64(s_.lr);
  w.key("momentum").f64(s_.momentum);
  w.key("weight_decay").f64(s_.weight_decay);
  w.key("sync_penalty").f64(s_.sync_penalty);
  w.key("critical_order").f64(s_.critical_order);
  w.key("dampening").f64(s_.dampening);
  w.key("order_history").f64_list(s_.order_history);
  w.key("penalty_history").f64_list(s_.penalty_history);
  w.end_object();
  return std::move(w).take();
}

std::expected<void, StateError> SyncGd::load_state_dict(std::string_view text) {
  auto read = json::read_whole<SyncGdState>(text, read_state);
  if (!read) return std::unexpected(StateError{std::move(read.error())});
  if (auto c = check(*read); !c) return std::unexpected(StateError{c.error()});
  s_ = std::move(*read);
  return {};
}

}  // namespace velk::train::optim
