// The integrator frame: the Integrator interface, the one error type of every integrator, the
// stage and result state rules, the state vector layout and the fixed-step driver; plus the
// Euler and classical RK4 integrators.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dynamics/models.hpp"
#include "dynamics/state.hpp"

namespace velk {

struct IntegrateError {
  enum class Kind {
    InvalidTimestep,
    InvalidTolerance,
    ZeroSteps,
    Dynamics,
    StepBudgetExhausted,
    StepSizeTooSmall,
    NonFinite,
    BadDimension,
    BadKrylovRank,
    SingularMatrix,
  };
  Kind kind = Kind::InvalidTimestep;
  double value = 0;         // dt, tolerance value, minimum step, non-finite value
  std::string name;         // tolerance name, non-finite field
  std::uint64_t count = 0;  // steps, index, dimension, rank
  StateError state;         // Dynamics

  static IntegrateError invalid_timestep(double dt) { return {Kind::InvalidTimestep, dt, {}, 0, {}}; }
  static IntegrateError invalid_tolerance(std::string name, double v) {
    return {Kind::InvalidTolerance, v, std::move(name), 0, {}};
  }
  static IntegrateError zero_steps() { return {Kind::ZeroSteps, 0, {}, 0, {}}; }
  static IntegrateError dynamics(StateError e) { return {Kind::Dynamics, 0, {}, 0, std::move(e)}; }
  static IntegrateError step_budget_exhausted(std::uint64_t steps) {
    return {Kind::StepBudgetExhausted, 0, {}, steps, {}};
  }
  static IntegrateError step_size_too_small(double minimum) {
    return {Kind::StepSizeTooSmall, minimum, {}, 0, {}};
  }
  static IntegrateError non_finite(std::string name, std::uint64_t index, double v) {
    return {Kind::NonFinite, v, std::move(name), index, {}};
  }
  static IntegrateError bad_dimension(std::uint64_t d) { return {Kind::BadDimension, 0, {}, d, {}}; }
  static IntegrateError bad_krylov_rank(std::uint64_t r) { return {Kind::BadKrylovRank, 0, {}, r, {}}; }
  static IntegrateError singular_matrix() { return {Kind::SingularMatrix, 0, {}, 0, {}}; }
  std::string message() const;
};

// Advances a state by one step of a model. Scratch storage lives in the integrator; a step's
// result depends only on its arguments.
class Integrator {
 public:
  virtual ~Integrator() = default;
  virtual std::expected<OscillatorState, IntegrateError> step(const Dynamics& model,
                                                              const OscillatorState& state,
                                                              double dt) = 0;
};

// dt finite and > 0.
inline bool valid_timestep(double dt) { return std::isfinite(dt) && dt > 0.0; }

// Integrator-owned buffers that receive a stage state's values first.
struct StageScratch {
  std::vector<double> phase, amplitude, frequency;
};

// base + scale·d: phases left unwrapped, amplitudes sanitised and clamped, frequencies as they
// come; freq_band copied from base. Each derivative slice holds at least N entries.
OscillatorState make_intermediate_state(const OscillatorState& base,
                                        std::span<const double> d_phase,
                                        std::span<const double> d_amplitude,
                                        std::span<const double> d_frequency, double scale,
                                        StageScratch& scratch);

// The state a step returns: phases wrapped into [0, 2π), amplitudes sanitised and clamped,
// frequencies unchanged, freq_band copied from `source`. A non-finite phase or frequency (an
// overflowing step) is refused with the non-finite error rather than stored.
std::expected<OscillatorState, IntegrateError> make_final_state(const OscillatorState& source,
                                                                std::vector<double> phase,
                                                                std::vector<double> amplitude,
                                                                std::vector<double> frequency);

// Phases, then amplitudes, then frequencies: 3N values.
std::vector<double> state_to_vec(const OscillatorState& state);
// Writes the derivatives into `out` (cleared, 3N values) in the state vector layout.
void derivatives_to_vec(const StateDerivatives& d, std::vector<double>& out);

struct FixedRun {
  OscillatorState final_state;
  std::optional<std::vector<OscillatorState>> trajectory;  // states after steps 1..n_steps
};

std::expected<FixedRun, IntegrateError> integrate_fixed(Integrator& integrator,
                                                        const Dynamics& model,
                                                        const OscillatorState& state,
                                                        std::uint64_t n_steps,
                                                        bool record_trajectory, double dt);

class EulerIntegrator final : public Integrator {
 public:
  std::expected<OscillatorState, IntegrateError> step(const Dynamics& model,
                                                      const OscillatorState& state,
                                                      double dt) override;

 private:
  std::vector<double> k_;
};

class RK4Integrator final : public Integrator {
 public:
  RK4Integrator() = default;
  static RK4Integrator with_capacity(std::size_t n);
  std::expected<OscillatorState, IntegrateError> step(const Dynamics& model,
                                                      const OscillatorState& state,
                                                      double dt) override;

 private:
  std::vector<double> k1_, k2_, k3_, k4_;
  StageScratch scratch_;
};


// ---------------------------------------------------------------- multi-rate integration
//
// Every outer step is split into `sub_steps` equal inner steps of the Euler or RK4 integrator,
// so fast oscillators are resolved more finely than the caller's step.

enum class MultiRateMethod { RK4, Euler };

// "RK4" / "Euler".
const char* debug_text(MultiRateMethod m);

class MultiRateIntegrator final : public Integrator {
 public:
  // The zero-steps error when `sub_steps` is 0.
  static std::expected<MultiRateIntegrator, IntegrateError> make(std::uint64_t sub_steps,
                                                                 MultiRateMethod method);

  std::uint64_t sub_steps() const { return sub_steps_; }
  MultiRateMethod method() const { return method_; }

  // One outer step of dt: sub_steps inner steps of dt / sub_steps each.
  std::expected<OscillatorState, IntegrateError> step(const Dynamics& model,
                                                      const OscillatorState& state,
                                                      double dt) override;
  std::expected<OscillatorState, IntegrateError> outer_step(const Dynamics& model,
                                                            const OscillatorState& state,
                                                            double dt) const;

  // n_steps outer steps; the trajectory holds the states after each of them.
  std::expected<FixedRun, IntegrateError> integrate(const Dynamics& model,
                                                    const OscillatorState& state,
                                                    std::uint64_t n_steps,
                                                    bool record_trajectory, double dt) const;

  // vᵀ·∂step/∂x at the start state x, v = (g_phase, g_amplitude, g_frequency), by central
  // differences with h = ∛ε·max(|x|, 1). Output phases are differenced on the circle, so a
  // result phase that crosses the 0/2π seam between the two probes carries no 2π jump. The
  // gradients are returned unguarded.
  std::expected<StateDerivatives, IntegrateError> step_vjp(const Dynamics& model,
                                                           const OscillatorState& state,
                                                           double dt,
                                                           std::span<const double> g_phase,
                                                           std::span<const double> g_amplitude,
                                                           std::span<const double> g_frequency) const;

 private:
  MultiRateIntegrator(std::uint64_t sub_steps, MultiRateMethod method)
      : sub_steps_(sub_steps), method_(method) {}

  std::uint64_t sub_steps_;
  MultiRateMethod method_;
};

}  // namespace velk
