#include "dynamics/integrate.hpp"

#include <array>
#include <cmath>

#include "dynamics/panic.hpp"
#include "dynamics/text.hpp"

namespace velk {

std::string IntegrateError::message() const {
  using text::num;
  switch (kind) {
    case Kind::InvalidTimestep:
      return "invalid timestep: dt=" + num(value);
    case Kind::InvalidTolerance:
      return "invalid tolerance: " + name + "=" + num(value);
    case Kind::ZeroSteps:
      return "number of steps must be positive, got 0";
    case Kind::Dynamics:
      return "dynamics evaluation failed: " + state.message();
    case Kind::StepBudgetExhausted:
      return "adaptive integration did not meet tolerance within " + std::to_string(count) +
             " steps";
    case Kind::StepSizeTooSmall:
      return "adaptive step size dropped below minimum " + num(value);
    case Kind::NonFinite:
      return "non-finite value in `" + name + "` at index " + std::to_string(count) + ": " +
             num(value);
    case Kind::BadDimension:
      return "system dimension must be positive, got " + std::to_string(count);
    case Kind::BadKrylovRank:
      return "krylov_rank must be >= 2, got " + std::to_string(count);
    case Kind::SingularMatrix:
      return "LU decomposition failed: singular matrix";
  }
  return {};
}

OscillatorState make_intermediate_state(const OscillatorState& base,
                                        std::span<const double> dp,
                                        std::span<const double> da,
                                        std::span<const double> df, double scale,
                                        StageScratch& scratch) {
  const std::size_t n = base.phase.size();
  invariant(dp.size() >= n && da.size() >= n && df.size() >= n,
            "stage derivatives shorter than the state");
  scratch.phase.resize(n);
  scratch.amplitude.resize(n);
  scratch.frequency.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    scratch.phase[i] = base.phase[i] + scale * dp[i];
    scratch.amplitude[i] = sanitize_amplitude(base.amplitude[i] + scale * da[i]);
    scratch.frequency[i] = base.frequency[i] + scale * df[i];
  }
  return OscillatorState{scratch.phase, scratch.amplitude, scratch.frequency, base.freq_band};
}

std::expected<OscillatorState, IntegrateError> make_final_state(const OscillatorState& source,
                                                                std::vector<double> phase,
                                                                std::vector<double> amplitude,
                                                                std::vector<double> frequency) {
  for (std::size_t i = 0; i < phase.size(); ++i)
    if (!std::isfinite(phase[i])) return std::unexpected(IntegrateError::non_finite("phase", i, phase[i]));
  for (std::size_t i = 0; i < frequency.size(); ++i)
    if (!std::isfinite(frequency[i]))
      return std::unexpected(IntegrateError::non_finite("frequency", i, frequency[i]));
  for (double& p : phase) p = wrap_phase(p);
  for (double& a : amplitude) a = sanitize_amplitude(a);
  return OscillatorState{std::move(phase), std::move(amplitude), std::move(frequency),
                         source.freq_band};
}

std::vector<double> state_to_vec(const OscillatorState& s) {
  std::vector<double> v;
  v.reserve(3 * s.n());
  v.insert(v.end(), s.phase.begin(), s.phase.end());
  v.insert(v.end(), s.amplitude.begin(), s.amplitude.end());
  v.insert(v.end(), s.frequency.begin(), s.frequency.end());
  return v;
}

void derivatives_to_vec(const StateDerivatives& d, std::vector<double>& out) {
  out.clear();
  out.reserve(3 * d.dphase.size());
  out.insert(out.end(), d.dphase.begin(), d.dphase.end());
  out.insert(out.end(), d.damplitude.begin(), d.damplitude.end());
  out.insert(out.end(), d.dfrequency.begin(), d.dfrequency.end());
}

std::expected<FixedRun, IntegrateError> integrate_fixed(Integrator& integrator,
                                                        const Dynamics& model,
                                                        const OscillatorState& state,
                                                        std::uint64_t n_steps,
                                                        bool record_trajectory, double dt) {
  if (n_steps == 0) return std::unexpected(IntegrateError::zero_steps());
  if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
  FixedRun run{state, std::nullopt};
  if (record_trajectory) {
    run.trajectory.emplace();
    run.trajectory->reserve(n_steps);
  }
  for (std::uint64_t s = 0; s < n_steps; ++s) {
    auto next = integrator.step(model, run.final_state, dt);
    if (!next) return std::unexpected(next.error());
    run.final_state = std::move(*next);
    if (record_trajectory) run.trajectory->push_back(run.final_state);
  }
  return run;
}

namespace {

// Evaluates the model into a state vector; a model error becomes the dynamics case.
std::expected<void, IntegrateError> eval_into(const Dynamics& model, const OscillatorState& s,
                                              std::vector<double>& out) {
  auto d = model.compute_derivatives(s);
  if (!d) return std::unexpected(IntegrateError::dynamics(d.error()));
  invariant(d->dphase.size() == s.n(), "model returned derivatives of the wrong length");
  derivatives_to_vec(*d, out);
  return {};
}

}  // namespace

std::expected<OscillatorState, IntegrateError> EulerIntegrator::step(const Dynamics& model,
                                                                     const OscillatorState& y,
                                                                     double dt) {
  if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
  if (auto ok = eval_into(model, y, k_); !ok) return std::unexpected(ok.error());
  const std::size_t n = y.n();
  std::vector<double> ph(n), am(n), fr(n);
  for (std::size_t i = 0; i < n; ++i) {
    ph[i] = y.phase[i] + dt * k_[i];
    am[i] = y.amplitude[i] + dt * k_[n + i];
    fr[i] = y.frequency[i] + dt * k_[2 * n + i];
  }
  return make_final_state(y, std::move(ph), std::move(am), std::move(fr));
}

RK4Integrator RK4Integrator::with_capacity(std::size_t n) {
  RK4Integrator r;
  for (auto* k : {&r.k1_, &r.k2_, &r.k3_, &r.k4_}) k->reserve(3 * n);
  r.scratch_.phase.reserve(n);
  r.scratch_.amplitude.reserve(n);
  r.scratch_.frequency.reserve(n);
  return r;
}

std::expected<OscillatorState, IntegrateError> RK4Integrator::step(const Dynamics& model,
                                                                   const OscillatorState& y,
                                                                   double dt) {
  if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
  const std::size_t n = y.n();
  auto thirds = [n](const std::vector<double>& k) {
    const std::span<const double> s(k);
    return std::array<std::span<const double>, 3>{s.subspan(0, n), s.subspan(n, n),
                                                  s.subspan(2 * n, n)};
  };
  if (auto ok = eval_into(model, y, k1_); !ok) return std::unexpected(ok.error());
  const double half = dt / 2;
  {
    auto [p, a, f] = thirds(k1_);
    const OscillatorState y2 = make_intermediate_state(y, p, a, f, half, scratch_);
    if (auto ok = eval_into(model, y2, k2_); !ok) return std::unexpected(ok.error());
  }
  {
    auto [p, a, f] = thirds(k2_);
    const OscillatorState y3 = make_intermediate_state(y, p, a, f, half, scratch_);
    if (auto ok = eval_into(model, y3, k3_); !ok) return std::unexpected(ok.error());
  }
  {
    auto [p, a, f] = thirds(k3_);
    const OscillatorState y4 = make_intermediate_state(y, p, a, f, dt, scratch_);
    if (auto ok = eval_into(model, y4, k4_); !ok) return std::unexpected(ok.error());
  }
  const double sixth = dt / 6;
  auto combine = [&](std::size_t j) {
    return sixth * (((k1_[j] + 2 * k2_[j]) + 2 * k3_[j]) + k4_[j]);
  };
  std::vector<double> ph(n), am(n), fr(n);
  for (std::size_t i = 0; i < n; ++i) {
    ph[i] = y.phase[i] + combine(i);
    am[i] = y.amplitude[i] + combine(n + i);
    fr[i] = y.frequency[i] + combine(2 * n + i);
  }
  return make_final_state(y, std::move(ph), std::move(am), std::move(fr));
}

}  // namespace velk

// ---------------------------------------------------------------- multi-rate integration

#include <algorithm>
#include <limits>
#include <utility>

namespace velk {

const char* debug_text(MultiRateMethod m) { return m == MultiRateMethod::RK4 ? "RK4" : "Euler"; }

std::expected<MultiRateIntegrator, IntegrateError> MultiRateIntegrator::make(
    std::uint64_t sub_steps, MultiRateMethod method) {
  if (sub_steps == 0) return std::unexpected(IntegrateError::zero_steps());
  return MultiRateIntegrator(sub_steps, method);
}

std::expected<OscillatorState, IntegrateError> MultiRateIntegrator::step(
    const Dynamics& model, const OscillatorState& state, double dt) {
  return outer_step(model, state, dt);
}

std::expected<OscillatorState, IntegrateError> MultiRateIntegrator::outer_step(
    const Dynamics& model, const OscillatorState& state, double dt) const {
  if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
  OscillatorState current = state;
  const double inner = dt / static_cast<double>(sub_steps_);
  auto run = [&](Integrator& stepper) -> std::expected<void, IntegrateError> {
    for (std::uint64_t s = 0; s < sub_steps_; ++s) {
      auto next = stepper.step(model, current, inner);
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
    }
    return {};
  };
  std::expected<void, IntegrateError> ok;
  if (method_ == MultiRateMethod::Euler) {
    EulerIntegrator euler;
    ok = run(euler);
  } else {
    RK4Integrator rk4 = RK4Integrator::with_capacity(state.n());
    ok = run(rk4);
  }
  if (!ok) return std::unexpected(ok.error());
  return current;
}

std::expected<FixedRun, IntegrateError> MultiRateIntegrator::integrate(
    const Dynamics& model, const OscillatorState& state, std::uint64_t n_steps,
    bool record_trajectory, double dt) const {
  MultiRateIntegrator copy = *this;
  return integrate_fixed(copy, model, state, n_steps, record_trajectory, dt);
}

namespace {

// The signed angle from b to a, in [−π, π].
double circular_diff(double a, double b) {
  const double d = a - b;
  return std::atan2(std::sin(d), std::cos(d));
}

}  // namespace

std::expected<StateDerivatives, IntegrateError> MultiRateIntegrator::step_vjp(
    const Dynamics& model, const OscillatorState& state, double dt,
    std::span<const double> g_phase, std::span<const double> g_amp,
    std::span<const double> g_freq) const {
  if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
  const std::size_t n = state.n();
  const std::pair<const char*, std::size_t> lengths[3] = {
      {"grad_phase", g_phase.size()}, {"grad_amplitude", g_amp.size()},
      {"grad_frequency", g_freq.size()}};
  for (const auto& [name, len] : lengths)
    if (len != n) return std::unexpected(IntegrateError::dynamics(StateError::length_mismatch(name, n, len)));

  static const double h0 = std::cbrt(std::numeric_limits<double>::epsilon());

  // Amplitude and frequency terms of the cotangent-weighted output, one running sum.
  auto linear_part = [&](const OscillatorState& out) {
    double l = -0.0;
    for (std::size_t i = 0; i < n; ++i) l += g_amp[i] * out.amplitude[i];
    for (std::size_t i = 0; i < n; ++i) l += g_freq[i] * out.frequency[i];
    return l;
  };

  StateDerivatives grad{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
                        std::vector<double>(n, 0.0)};
  std::vector<double> OscillatorState::*fields[3] = {
      &OscillatorState::phase, &OscillatorState::amplitude, &OscillatorState::frequency};
  std::vector<double>* results[3] = {&grad.dphase, &grad.damplitude, &grad.dfrequency};
  for (int f = 0; f < 3; ++f) {
    for (std::size_t k = 0; k < n; ++k) {
      const double x = (state.*fields[f])[k];
      const double h = std::isnan(x) ? h0 : h0 * std::max(std::fabs(x), 1.0);
      OscillatorState plus = state, minus = state;
      (plus.*fields[f])[k] = x + h;
      (minus.*fields[f])[k] = x - h;
      auto out_p = outer_step(model, plus, dt);
      if (!out_p) return std::unexpected(out_p.error());
      auto out_m = outer_step(model, minus, dt);
      if (!out_m) return std::unexpected(out_m.error());
      // Result phases live on the circle: their difference is taken as the shorter arc.
      double dphase = -0.0;
      for (std::size_t i = 0; i < n; ++i)
        dphase += g_phase[i] * circular_diff(out_p->phase[i], out_m->phase[i]);
      (*results[f])[k] = (dphase + (linear_part(*out_p) - linear_part(*out_m))) / (h + h);
    }
  }

  const char* names[3] = {"gradient_phase", "gradient_amplitude", "gradient_frequency"};
  for (int f = 0; f < 3; ++f)
    for (std::size_t k = 0; k < n; ++k)
      if (!std::isfinite((*results[f])[k]))
        return std::unexpected(
            IntegrateError::dynamics(StateError::non_finite(names[f], k, (*results[f])[k])));
  return grad;
}

}  // namespace velk
