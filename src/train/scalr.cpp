#include "train/scalr.hpp"

#include <algorithm>

#include "autodiff/elementwise.hpp"
#include "autodiff/graph.hpp"
#include "base/maths.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train::optim {

namespace {

std::expected<void, TrainError> check(const ScalrState& s) {
  if (!non_negative(s.lr)) return std::unexpected(TrainError::invalid_learning_rate(s.lr));
  if (!non_negative(s.momentum)) return std::unexpected(TrainError::invalid_momentum(s.momentum));
  if (!non_negative(s.weight_decay)) return std::unexpected(TrainError::invalid_weight_decay(s.weight_decay));
  if (!unit_interval(s.r_min)) return std::unexpected(TrainError::invalid_r_min(s.r_min));
  if (!positive(s.alpha)) return std::unexpected(TrainError::invalid_alpha(s.alpha));
  if (!std::isfinite(s.oscillation_threshold))
    return std::unexpected(TrainError::non_finite_parameter("oscillation_threshold", s.oscillation_threshold));
  if (!std::isfinite(s.oscillation_decay))
    return std::unexpected(TrainError::non_finite_parameter("oscillation_decay", s.oscillation_decay));
  if (!std::isfinite(s.r_min_ema_alpha))
    return std::unexpected(TrainError::non_finite_parameter("r_min_ema_alpha", s.r_min_ema_alpha));
  return {};
}

constexpr StateField<ScalrState> kFields[] = {
    {{"lr"}, &ScalrState::lr},
    {{"momentum"}, &ScalrState::momentum},
    {{"weight_decay"}, &ScalrState::weight_decay},
    {{"alpha"}, &ScalrState::alpha},
    {{"warmup_steps"}, &ScalrState::warmup_steps},
    {{"oscillation_window"}, &ScalrState::oscillation_window},
    {{"oscillation_threshold"}, &ScalrState::oscillation_threshold},
    {{"oscillation_decay"}, &ScalrState::oscillation_decay},
    {{"adaptive_r_min"}, &ScalrState::adaptive_r_min},
    {{"r_min_ema_alpha"}, &ScalrState::r_min_ema_alpha},
    {{"r_min"}, &ScalrState::r_min},
    {{"step_count"}, &ScalrState::step_count},
    {{"lr_decay_factor"}, &ScalrState::lr_decay_factor},
    {{"r_ema", true}, &ScalrState::r_ema},
    {{"order_history"}, &ScalrState::order_history},
    {{"lr_history"}, &ScalrState::lr_history},
};

// o[i] = sgd_value(p[i], g[i], rate) two at a time (the same operations per element).
[[gnu::optimize("tree-vectorize")]] void sgd_values(const double* __restrict p, const double* __restrict g, double rate,
                                                    double* __restrict o, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] = sgd_value(p[i], g[i], rate);
}

// The same with the parameter updated where it lies.
[[gnu::optimize("tree-vectorize")]] void sgd_values_in_place(double* __restrict p, const double* __restrict g,
                                                             double rate, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = sgd_value(p[i], g[i], rate);
}

// c^alpha for c in [0, 1] and alpha > 0: c itself for alpha = 1, else the maths layer's power
// (0 at c = 0).
double power(double c, double alpha) {
  if (alpha == 1.0) return c;
  return maths::pow(c, alpha);
}

}  // namespace

std::expected<Scalr, TrainError> Scalr::make(ScalrState s) {
  if (auto c = check(s); !c) return std::unexpected(c.error());
  return Scalr(std::move(s));
}

double Scalr::bookkeeping(std::optional<double> r) {
  s_.step_count += 1;
  if (r) {
    s_.order_history.push_back(*r);
    // A non-finite r is recorded but never enters the moving average.
    if (s_.adaptive_r_min && std::isfinite(*r)) {
      s_.r_ema = s_.r_ema ? s_.r_min_ema_alpha * *r + (1.0 - s_.r_min_ema_alpha) * *s_.r_ema : *r;
      double floor = 0.3 * *s_.r_ema;
      if (floor < 0.01) floor = 0.01;
      if (floor > 0.5) floor = 0.5;
      s_.r_min = floor;
    }
  }
  const std::size_t w = s_.oscillation_window;
  if (w >= 1 && s_.order_history.size() >= w) {
    const double* x = s_.order_history.data() + (s_.order_history.size() - w);
    double sum = 0.0;
    for (std::size_t k = 0; k < w; ++k) sum += x[k];
    const double mean = sum / static_cast<double>(w);
    double ss = 0.0;
    for (std::size_t k = 0; k < w; ++k) {
      const double d = x[k] - mean;
      ss += d * d;
    }
    const double var = ss / static_cast<double>(w);
    if (var > s_.oscillation_threshold) s_.lr_decay_factor = s_.oscillation_decay * s_.lr_decay_factor;
  }
  double scale = 1.0;
  // A NaN r has no place in [0, 1]: it leaves the rate unscaled.
  if (r && !std::isnan(*r) && s_.step_count > s_.warmup_steps) {
    const double c = std::clamp(*r, 0.0, 1.0);
    scale = s_.r_min + (1.0 - s_.r_min) * power(c, s_.alpha);
  }
  const double rate = (scale * s_.lr) * s_.lr_decay_factor;
  s_.lr_history.push_back(rate);
  return rate;
}

std::expected<ad::Tensor, TrainError> sgd_step(std::span<const double> param, const std::span<const double>* grad,
                                               std::optional<ad::Tensor>& momentum_buffer, double weight_decay,
                                               double momentum, double dampening, double rate) {
  const std::size_t n = param.size();
  if (!grad) return ad::Tensor::from_span({n}, param);
  if (auto c = same_length("grad", n, grad->size()); !c) return std::unexpected(c.error());
  if (momentum != 0.0 && momentum_buffer)
    if (auto c = same_length("param", momentum_buffer->numel(), n); !c) return std::unexpected(c.error());
  if (weight_decay != 0.0 || momentum != 0.0)
    return sgd_update(ad::Tensor::from_span({n}, param), ad::Tensor::from_span({n}, *grad), momentum_buffer,
                      weight_decay, momentum, dampening, rate);
  // The plain step: sgd_update's last operation, straight from the given values.
  auto out = ad::alloc_values(n);
  const double *p = param.data(), *g = grad->data();
  double* o = out.get();
  ad::parallel_elements(n, [&](std::size_t b, std::size_t e) { sgd_values(p + b, g + b, rate, o + b, e - b); });
  return ad::Tensor({n}, std::move(out));
}

std::expected<ad::Tensor, TrainError> sgd_step(ad::Tensor param, const std::span<const double>* grad,
                                               std::optional<ad::Tensor>& momentum_buffer, double weight_decay,
                                               double momentum, double dampening, double rate) {
  const bool own = !param.requires_grad() && param.rank() == 1 && param.storage().use_count() == 1;
  if (own && !grad) return param;
  if (!own || weight_decay != 0.0 || momentum != 0.0 || !grad || grad->size() != param.numel())
    return sgd_step(param.values(), grad, momentum_buffer, weight_decay, momentum, dampening, rate);
  // Nothing else reads the storage: the plain step goes into it.
  double* p = const_cast<double*>(param.data());
  const double* g = grad->data();
  ad::parallel_elements(param.numel(), [&](std::size_t b, std::size_t e) { sgd_values_in_place(p + b, g + b, rate, e - b); });
  return param;
}

std::expected<ad::Tensor, TrainError> Scalr::step(std::span<const double> param, const std::span<const double>* grad,
                                                  const StepFeedback& feedback) {
  const double rate = bookkeeping(feedback.order_parameter);
  return sgd_step(param, grad, momentum_buffer_, s_.weight_decay, s_.momentum, 0.0, rate);
}

std::expected<ad::Tensor, TrainError> Scalr::step(ad::Tensor param, const std::span<const double>* grad,
                                                  const StepFeedback& feedback) {
  const double rate = bookkeeping(feedback.order_parameter);
  return sgd_step(std::move(param), grad, momentum_buffer_, s_.weight_decay, s_.momentum, 0.0, rate);
}

std::optional<std::string> Scalr::state_dict() const { return write_state(kFields, s_); }

std::expected<void, StateError> Scalr::load_state_dict(std::string_view text) {
  return load_state(text, kFields, "ScalrState", check, s_);
}

}  // namespace velk::train::optim
