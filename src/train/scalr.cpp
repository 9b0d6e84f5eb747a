/*
 * Implements the Scalr optimizer: an SGD step, plain or with momentum, whose rate is scaled by an
 * order parameter from the feedback. Each step runs in three stages. First, bookkeeping computes
 * the next r_ema, r_min, decay factor and rate into a Pending without touching the state. Second,
 * the SGD pass runs with that rate. Third, commit writes the Pending back; it is handed to
 * finish_step along with the momentum buffer. The free sgd_step overloads hold the element pass,
 * and the tensor overload writes into the parameter's own storage when nothing else shares it.
 */
#include "train/scalr.hpp"

#include <algorithm>

#include "autodiff/elementwise.hpp"
#include "autodiff/graph.hpp"
#include "base/maths.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train::optim {

namespace {

// Shared by make and load_state_dict; the fields are tested in this order and the first failure is
// reported.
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

// The written state includes the counters and both histories, so a loaded state resumes warmup,
// the oscillation window and the moving average where they stood.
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
  // For alpha 1 the result is exactly c, with no call into the power routine.
  if (alpha == 1.0) return c;
  return maths::pow(c, alpha);
}

}  // namespace

std::expected<Scalr, TrainError> Scalr::make(ScalrState s) {
  if (auto c = check(s); !c) return std::unexpected(c.error());
  return Scalr(std::move(s));
}

// Being const, this only computes; nothing of the state changes until commit receives the returned
// record.
Scalr::Pending Scalr::bookkeeping(std::optional<double> r) const {
  Pending p;
  p.r_ema = s_.r_ema.value_or(0.0);
  p.r_min = s_.r_min;
  p.lr_decay_factor = s_.lr_decay_factor;
  // The number of the step being taken, counting from 1; it is compared with warmup_steps below.
  const std::uint64_t step_count = s_.step_count + 1;
  if (r) {
    p.record.order = *r;
    // A non-finite r is recorded but never enters the moving average.
    if (s_.adaptive_r_min && std::isfinite(*r)) {
      // The first finite r sets the average directly; each later one is blended in with weight
      // r_min_ema_alpha.
      p.r_ema = s_.r_ema ? s_.r_min_ema_alpha * *r + (1.0 - s_.r_min_ema_alpha) * *s_.r_ema : *r;
      p.sets_ema = true;
      // The floor is 0.3 of the average, clamped to [0.01, 0.5]: r_ema 0.5 gives 0.15, r_ema 0.02
      // gives 0.01 and r_ema 2 gives 0.5.
      double floor = 0.3 * p.r_ema;
      if (floor < 0.01) floor = 0.01;
      if (floor > 0.5) floor = 0.5;
      p.r_min = floor;
    }
  }
  // The order history as it will be: the state's, then r when given.
  const std::vector<double>& h = s_.order_history;
  const std::size_t size = h.size() + (r ? 1 : 0);
  // For indices inside the stored history this reads it; the one index past the end yields the new
  // r, so the window covers this step's order without copying. That index is reached only when r
  // is present, because size counts it only then.
  auto at = [&](std::size_t k) { return k < h.size() ? h[k] : *r; };
  const std::size_t w = s_.oscillation_window;
  // A window of 0 turns the check off, and until the history reaches w orders it also does
  // nothing.
  if (w >= 1 && size >= w) {
    const std::size_t first = size - w;
    double sum = 0.0;
    for (std::size_t k = 0; k < w; ++k) sum += at(first + k);
    const double mean = sum / static_cast<double>(w);
    double ss = 0.0;
    for (std::size_t k = 0; k < w; ++k) {
      const double d = at(first + k) - mean;
      ss += d * d;
    }
    // This is the population variance of the window. Orders 0.2, 0.8, 0.2 give mean 0.4 and
    // variance 0.24 / 3 = 0.08; against a threshold of 0.05 that multiplies the decay factor by
    // oscillation_decay, and the factor compounds across steps.
    const double var = ss / static_cast<double>(w);
    if (var > s_.oscillation_threshold) p.lr_decay_factor = s_.oscillation_decay * p.lr_decay_factor;
  }
  double scale = 1.0;
  // A NaN r has no place in [0, 1]: it leaves the rate unscaled.
  if (r && !std::isnan(*r) && step_count > s_.warmup_steps) {
    const double c = std::clamp(*r, 0.0, 1.0);
    // With r_min 0.1, alpha 1 and r 0.5, scale is 0.1 + 0.9 · 0.5 = 0.55; c = 0 gives r_min and c
    // = 1 gives exactly 1.
    scale = p.r_min + (1.0 - p.r_min) * power(c, s_.alpha);
  }
  // Without an order parameter, or during warmup, the scale stays 1 and the rate is lr times the
  // decay factor.
  p.record.rate = (scale * s_.lr) * p.lr_decay_factor;
  p.record.appended = p.record.rate;
  p.record.appends = true;
  return p;
}

// Each call advances the counter and appends exactly one rate to lr_history; the order is appended
// only when one was given, and the average is replaced only when bookkeeping set it.
void Scalr::commit(const Pending& p) {
  s_.step_count += 1;
  if (p.record.order) s_.order_history.push_back(*p.record.order);
  if (p.sets_ema) s_.r_ema = p.r_ema;
  // These two are copied every time; when bookkeeping left them alone they carry the state's own
  // values back.
  s_.r_min = p.r_min;
  s_.lr_decay_factor = p.lr_decay_factor;
  s_.lr_history.push_back(p.record.appended);
}

namespace {

// The step's element pass: o[i] from p[i], g[i] (and the velocity v[i], written to nv[i]) with
// the operations of sgd_update, one element at a time. `o` may be `p` (the parameter updated
// where it lies: each element is read before it is written).
struct SgdPass {
  const double* p;
  const double* g;
  const double* v;  // the old velocity, or null
  double* nv;       // the new velocity, or null (no momentum)
  double* o;
  double weight_decay, momentum, keep, rate;

  void operator()(std::size_t b, std::size_t e) const {
    // Fast path without momentum or weight decay. It runs in place when o is p; otherwise it
    // writes into separate output.
    if (!nv && weight_decay == 0.0) {
      if (o == p) sgd_values_in_place(o + b, g + b, rate, e - b);
      else sgd_values(p + b, g + b, rate, o + b, e - b);
      return;
    }
    for (std::size_t i = b; i < e; ++i) {
      const double pi = p[i];
      double gi = g[i];
      // Weight decay adds p times the coefficient to the gradient, before the momentum blend sees
      // it.
      if (weight_decay != 0.0) gi = gi + pi * weight_decay;
      if (nv) {
        // Without an old velocity the new velocity is the decayed gradient itself; otherwise it is
        // momentum · v + (1 − dampening) · g. The parameter then steps by this velocity rather
        // than by the raw gradient.
        gi = v ? (v[i] * momentum) + (gi * keep) : gi;
        nv[i] = gi;
      }
      o[i] = sgd_value(pi, gi, rate);
    }
  }
};

// Runs the pass in pieces that ask; the result holds `out` as the new parameter.
std::optional<SgdResult> run_pass(std::size_t n, const double* p, const std::span<const double>& grad,
                                  std::shared_ptr<double[]> out, const ad::Tensor* out_tensor,
                                  const std::optional<ad::Tensor>& momentum_buffer, double weight_decay,
                                  double momentum, double dampening, double rate, InterruptCounter& stop) {
  std::shared_ptr<double[]> velocity;
  // A velocity buffer exists only with momentum; with momentum 0 any old buffer is ignored and the
  // result carries none.
  if (momentum != 0.0) velocity = ad::alloc_values(n);
  const SgdPass pass{p,
                     grad.data(),
                     momentum != 0.0 && momentum_buffer ? momentum_buffer->data() : nullptr,
                     velocity.get(),
                     out ? out.get() : const_cast<double*>(p),
                     weight_decay,
                     momentum,
                     1.0 - dampening,
                     rate};
  // After a stop there is no result tensor, and the momentum buffer in the result is never
  // produced.
  if (!ad::detail::parallel_elements_asking(n, stop, pass)) return std::nullopt;
  // The in-place path hands back the caller's own tensor; otherwise `out` becomes a new rank-1
  // tensor of n values.
  SgdResult r{out_tensor ? *out_tensor : ad::Tensor({n}, std::move(out)), std::nullopt};
  if (velocity) r.momentum_buffer = ad::Tensor({n}, std::move(velocity));
  return r;
}

std::expected<void, TrainError> check_lengths(std::size_t n, const std::span<const double>& grad,
                                              const std::optional<ad::Tensor>& momentum_buffer, double momentum) {
  // The gradient must match the parameter's length; the momentum buffer's length is checked only
  // when momentum will read it.
  if (auto c = same_length("grad", n, grad.size()); !c) return std::unexpected(c.error());
  if (momentum != 0.0 && momentum_buffer)
    if (auto c = same_length("param", momentum_buffer->numel(), n); !c) return std::unexpected(c.error());
  return {};
}

}  // namespace

std::expected<std::optional<SgdResult>, TrainError> sgd_step(std::span<const double> param,
                                                             const std::span<const double>* grad,
                                                             const std::optional<ad::Tensor>& momentum_buffer,
                                                             double weight_decay, double momentum, double dampening,
                                                             double rate, InterruptCounter& stop) {
  const std::size_t n = param.size();
  // Without a gradient the step is a plain copy into fresh storage, and the result carries no
  // momentum buffer.
  if (!grad) {
    auto out = ad::alloc_values(n);
    const double* p = param.data();
    double* o = out.get();
    if (!ad::detail::parallel_elements_asking(n, stop, [&](std::size_t b, std::size_t e) {
          std::copy(p + b, p + e, o + b);
        }))
      return std::optional<SgdResult>();
    return SgdResult{ad::Tensor({n}, std::move(out)), std::nullopt};
  }
  if (auto c = check_lengths(n, *grad, momentum_buffer, momentum); !c) return std::unexpected(c.error());
  return run_pass(n, param.data(), *grad, ad::alloc_values(n), nullptr, momentum_buffer, weight_decay, momentum,
                  dampening, rate, stop);
}

std::expected<std::optional<SgdResult>, TrainError> sgd_step(ad::Tensor param, const std::span<const double>* grad,
                                                             const std::optional<ad::Tensor>& momentum_buffer,
                                                             double weight_decay, double momentum, double dampening,
                                                             double rate, InterruptCounter& stop) {
  // Writing directly into the storage is allowed only when the tensor is untracked, rank 1 and the
  // sole owner of its storage.
  const bool own = !param.requires_grad() && param.rank() == 1 && param.storage().use_count() == 1;
  // Owned storage and no gradient: the parameter itself is the result, with no copy made.
  if (own && !grad) return SgdResult{std::move(param), std::nullopt};
  if (!own || !grad)
    return sgd_step(param.values(), grad, momentum_buffer, weight_decay, momentum, dampening, rate, stop);
  const std::size_t n = param.numel();
  if (auto c = check_lengths(n, *grad, momentum_buffer, momentum); !c) return std::unexpected(c.error());
  // Nothing else reads the storage: the step goes into it.
  return run_pass(n, param.data(), *grad, nullptr, &param, momentum_buffer, weight_decay, momentum, dampening, rate,
                  stop);
}

std::expected<std::optional<ad::Tensor>, TrainError> Scalr::step(std::span<const double> param,
                                                                 const std::span<const double>* grad,
                                                                 const StepFeedback& feedback, InterruptCounter& stop) {
  // Bookkeeping must come first because the pass needs the pending rate. Dampening is passed as 0,
  // so the gradient enters the velocity at full weight.
  const Pending pending = bookkeeping(feedback.order_parameter);
  reserve_one(s_.order_history, s_.lr_history);
  auto done = sgd_step(param, grad, momentum_buffer_, s_.weight_decay, s_.momentum, 0.0, pending.record.rate, stop);
  // The optimizer's state changes only through commit, which is given to finish_step together with
  // the momentum buffer.
  return finish_step(std::move(done), momentum_buffer_, [&] { commit(pending); });
}

std::expected<std::optional<ad::Tensor>, TrainError> Scalr::step(ad::Tensor param, const std::span<const double>* grad,
                                                                 const StepFeedback& feedback, InterruptCounter& stop) {
  const Pending pending = bookkeeping(feedback.order_parameter);
  reserve_one(s_.order_history, s_.lr_history);
  auto done = sgd_step(std::move(param), grad, momentum_buffer_, s_.weight_decay, s_.momentum, 0.0,
                       pending.record.rate, stop);
  return finish_step(std::move(done), momentum_buffer_, [&] { commit(pending); });
}

std::optional<std::string> Scalr::state_dict() const { return write_state(kFields, s_); }

// A loaded state passes the same check as make before it can replace s_.
std::expected<void, StateError> Scalr::load_state_dict(std::string_view text) {
  return load_state(text, kFields, "ScalrState", check, s_);
}

}  // namespace velk::train::optim
