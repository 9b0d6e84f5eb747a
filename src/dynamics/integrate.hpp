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

#include "base/interrupt.hpp"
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
    BadKrylovStiff,
    Interrupted,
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
  // A model's error; an interrupted evaluation stays an interrupted run.
  static IntegrateError dynamics(StateError e) {
    if (e.is_interrupted()) return interrupted();
    return {Kind::Dynamics, 0, {}, 0, std::move(e)};
  }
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
  static IntegrateError bad_krylov_stiff(std::uint64_t m) { return {Kind::BadKrylovStiff, 0, {}, m, {}}; }
  // The interrupt probe stopped the run: "interrupted".
  static IntegrateError interrupted() { return {Kind::Interrupted, 0, {}, 0, {}}; }
  bool is_interrupted() const { return kind == Kind::Interrupted; }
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
  // The same step written into `out`, a state other than `state` whose storage is reused (after
  // a failure its contents are unspecified). integrate_fixed alternates two states through it,
  // so a run allocates nothing per step.
  virtual std::expected<void, IntegrateError> step_into(const Dynamics& model, const OscillatorState& state,
                                                        double dt, OscillatorState& out);
  // The work of one step of n oscillators, in the interrupt counter's units (base/interrupt.hpp).
  virtual std::uint64_t step_work(const Dynamics& model, std::size_t n) const {
    return interrupt_work({4, model.evaluation_work(n)});
  }
};

// dt finite and > 0.
inline bool valid_timestep(double dt) { return std::isfinite(dt) && dt > 0.0; }

// Integrator-owned stage state, rebuilt in place for every stage.
struct StageScratch {
  OscillatorState state;
};

// base + scale·d: phases left unwrapped, amplitudes sanitised and clamped, frequencies as they
// come; freq_band copied from base. Each derivative slice holds at least N entries. The result
// lives in `scratch` until its next use.
const OscillatorState& make_intermediate_state(const OscillatorState& base,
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

// make_final_state on a state that already holds the new values (its vectors reused).
std::expected<void, IntegrateError> finish_state(const OscillatorState& source, OscillatorState& out);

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
  std::expected<void, IntegrateError> step_into(const Dynamics& model, const OscillatorState& state, double dt,
                                                OscillatorState& out) override;
  std::uint64_t step_work(const Dynamics& model, std::size_t n) const override { return model.evaluation_work(n); }

 private:
  std::vector<double> k_;
  EvalScratch eval_;
};

class RK4Integrator final : public Integrator {
 public:
  RK4Integrator() = default;
  static RK4Integrator with_capacity(std::size_t n);
  std::expected<OscillatorState, IntegrateError> step(const Dynamics& model,
                                                      const OscillatorState& state,
                                                      double dt) override;
  std::expected<void, IntegrateError> step_into(const Dynamics& model, const OscillatorState& state, double dt,
                                                OscillatorState& out) override;

 private:
  std::vector<double> k1_, k2_, k3_, k4_;
  StageScratch scratch_;
  EvalScratch eval_;
};

// ---------------------------------------------------------------- Dormand-Prince 5(4)

// Result of an adaptive run.
struct AdaptiveResult {
  OscillatorState final_state;
  std::optional<std::vector<OscillatorState>> trajectory;  // one state per accepted step
  std::uint64_t accepted_steps = 0;
  std::uint64_t rejected_steps = 0;
  double final_dt = 0;  // the step size proposed after the last update
  std::string repr() const;
};

// The Dormand-Prince 5(4) embedded pair. `step` is one uncontrolled fifth-order step;
// `integrate_adaptive` controls the local error against rtol/atol and reuses the last stage
// of an accepted step as the first of the next.
class RK45Integrator final : public Integrator {
 public:
  // Smallest step size an adaptive run may propose.
  static constexpr double MIN_DT = 1e-14;

  static std::expected<RK45Integrator, IntegrateError> make(double rtol, double atol,
                                                            std::uint64_t max_steps);
  std::expected<OscillatorState, IntegrateError> step(const Dynamics& model,
                                                      const OscillatorState& state,
                                                      double dt) override;
  std::expected<void, IntegrateError> step_into(const Dynamics& model, const OscillatorState& state, double dt,
                                                OscillatorState& out) override;
  std::uint64_t step_work(const Dynamics& model, std::size_t n) const override {
    return interrupt_work({7, model.evaluation_work(n)});
  }
  // Integrates over [0, t_span], starting with the step size dt_init.
  std::expected<AdaptiveResult, IntegrateError> integrate_adaptive(const Dynamics& model,
                                                                   const OscillatorState& state,
                                                                   bool record_trajectory,
                                                                   double t_span, double dt_init);
  double rtol() const { return rtol_; }
  double atol() const { return atol_; }
  std::uint64_t max_steps() const { return max_steps_; }

 private:
  RK45Integrator() = default;
  // Stage s (2..7) evaluated at y + Σ (h·a_si)·k_i over the row's non-zero coefficients.
  std::expected<void, IntegrateError> eval_stage(const Dynamics& model,
                                                 const OscillatorState& state, int s, double h);

  std::vector<double> k_[7];
  OscillatorState stage_;  // stage state, rebuilt in place
  OscillatorState next_;   // the state after an accepted step, built in place
  EvalScratch eval_;
  double rtol_ = 1e-6, atol_ = 1e-8;
  std::uint64_t max_steps_ = 100000;
  bool fsal_ = false;
};

// ---------------------------------------------------------------- exponential Euler

struct Matrix;

// Exponential Euler for stiff systems: y' = exp(dt·J)·y + dt·φ1(dt·J)·(f(y) − J·y) with J the
// finite-difference Jacobian at the step's start, through dense matrix functions up to
// max_direct_dim and Krylov approximations above it (or always, in stiff mode).
class ExponentialIntegrator final : public Integrator {
 public:
  static std::expected<ExponentialIntegrator, IntegrateError> make(
      std::uint64_t dim, std::uint64_t krylov_rank, std::uint64_t max_direct_dim, bool stiff_mode,
      double stiff_cond_threshold, std::uint64_t max_krylov_stiff);

  std::expected<OscillatorState, IntegrateError> step(const Dynamics& model,
                                                      const OscillatorState& state,
                                                      double dt) override;
  // The finite-difference Jacobian's evaluations and the matrix functions of one step.
  std::uint64_t step_work(const Dynamics& model, std::size_t n) const override;
  // One step with a given D × D Jacobian.
  std::expected<OscillatorState, IntegrateError> exp_step(const Dynamics& model,
                                                          const OscillatorState& state,
                                                          const Matrix& jacobian, double dt) const;
  // n_steps steps, the Jacobian rebuilt every `every` steps (0 counts as 1).
  std::expected<FixedRun, IntegrateError> integrate(const Dynamics& model,
                                                    const OscillatorState& state,
                                                    std::uint64_t n_steps, bool record_trajectory,
                                                    std::uint64_t every, double dt) const;
  // Krylov dimension of the stiff path for this Jacobian.
  std::uint64_t stiff_krylov_dim(const Matrix& jacobian) const;
  // The same, or the interrupted error when the interrupt probe stopped its solve.
  std::expected<std::uint64_t, IntegrateError> stiff_krylov_dim_or_stop(const Matrix& jacobian) const;

  std::uint64_t dim() const { return dim_; }
  std::uint64_t krylov_rank() const { return krylov_rank_; }
  std::uint64_t max_direct_dim() const { return max_direct_dim_; }
  bool use_krylov() const { return max_direct_dim_ < dim_; }
  // Throws MemoryRefusal when a step's matrices cannot be held.
  void require_step_memory() const;
  bool stiff_mode() const { return stiff_mode_; }
  double stiff_cond_threshold() const { return stiff_cond_threshold_; }
  std::uint64_t max_krylov_stiff() const { return max_krylov_stiff_; }
  std::string repr() const;

 private:
  ExponentialIntegrator() = default;
  std::expected<void, IntegrateError> check_dim(const OscillatorState& state) const;

  std::uint64_t dim_ = 0;
  std::uint64_t krylov_rank_ = 0;
  std::uint64_t max_direct_dim_ = 0;
  double stiff_cond_threshold_ = 20.0;
  std::uint64_t max_krylov_stiff_ = 48;
  bool stiff_mode_ = false;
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
  std::uint64_t step_work(const Dynamics& model, std::size_t n) const override {
    return interrupt_work({sub_steps_, method_ == MultiRateMethod::Euler ? 1u : 4u, model.evaluation_work(n)});
  }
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
