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
