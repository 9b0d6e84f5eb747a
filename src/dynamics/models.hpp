// The Dynamics interface (the right-hand side every integrator evaluates) and the Kuramoto,
// Stuart-Landau and Hopf oscillator models, plus the finite-difference VJP over any Dynamics.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dynamics/coupling.hpp"
#include "dynamics/state.hpp"

namespace velk {

// Working storage of model evaluations, owned by whoever evaluates models again and again (an
// integrator) and handed to every evaluation. It grows to the largest state seen and carries
// nothing from one evaluation to the next. Each evaluation takes every slot at most once.
class EvalScratch {
 public:
  static constexpr std::size_t kSlots = 6;
  EvalScratch() = default;
  // A copy starts empty: there is nothing in a scratch worth copying.
  EvalScratch(const EvalScratch&) {}
  EvalScratch& operator=(const EvalScratch&) { return *this; }
  EvalScratch(EvalScratch&&) = default;
  EvalScratch& operator=(EvalScratch&&) = default;
  // Slot `slot` as n values (contents unspecified).
  std::span<double> f64(std::size_t slot, std::size_t n);
  KnnScratch& knn() { return knn_; }
  // A list of indices (contents unspecified until written).
  std::vector<std::size_t>& indices() { return indices_; }
  // The scratch of part i of a model made of models (a band of a band network), and a state
  // that such a model may fill for its parts.
  EvalScratch& part(std::size_t i);
  OscillatorState& sub_state() { return sub_state_; }

 private:
  std::vector<double> f64_[kSlots];
  KnnScratch knn_;
  std::vector<std::size_t> indices_;
  std::vector<std::unique_ptr<EvalScratch>> parts_;
  OscillatorState sub_state_;
};

// Where an evaluation writes its three derivative sequences (the state's length each).
struct DerivativeSpans {
  std::span<double> dphase, damplitude, dfrequency;
};

// A model's right-hand side. Implementations are immutable, keep nothing between calls and may
// be evaluated from several threads at once. The state may be raw (unwrapped phases of a stage
// state, band sub-states, finite-difference probes): models never assume it was sanitised.
class Dynamics {
 public:
  virtual ~Dynamics() = default;
  virtual std::expected<StateDerivatives, StateError> compute_derivatives(
      const OscillatorState& state) const = 0;
  // The same derivatives, guarded, written into `out` (three spans of the state's length) with
  // `scratch` as working storage: what an integrator calls at every stage. Called inside an entry
  // point (dynamics/asking.hpp; a step, an evaluation of owned derivatives): its passes ask
  // through that entry point's counter, and a stop unwinds to it. After a failure the contents of
  // `out` are unspecified.
  virtual std::expected<void, StateError> derivatives_into(const OscillatorState& state, DerivativeSpans out,
                                                           EvalScratch& scratch) const;
  virtual std::unique_ptr<Dynamics> clone() const = 0;
  // The work of one evaluation for a state of n oscillators, in the units of the interrupt
  // counter (base/interrupt.hpp); integration loops tick with it.
  virtual std::uint64_t evaluation_work(std::size_t n) const { return coupling_work(CouplingMode::mean_field(), n); }
};

class KuramotoOscillator final : public Dynamics {
 public:
  CouplingMode coupling_mode;
  std::uint64_t n_oscillators = 0;
  double coupling_strength = 0;     // K
  double decay_rate = 0;            // λ
  double freq_adaptation_rate = 0;  // γ

  static std::expected<KuramotoOscillator, StateError> make(std::uint64_t n_oscillators,
                                                            CouplingMode coupling_mode,
                                                            double coupling_strength,
                                                            double decay_rate,
                                                            double freq_adaptation_rate);
  std::expected<StateDerivatives, StateError> compute_derivatives(
      const OscillatorState& state) const override;
  std::expected<void, StateError> derivatives_into(const OscillatorState& state, DerivativeSpans out,
                                                   EvalScratch& scratch) const override;
  std::unique_ptr<Dynamics> clone() const override {
    return std::make_unique<KuramotoOscillator>(*this);
  }
  std::uint64_t evaluation_work(std::size_t n) const override { return coupling_work(coupling_mode, n); }
  std::string repr() const;
};

class StuartLandauOscillator final : public Dynamics {
 public:
  CouplingMode coupling_mode;
  std::uint64_t n_oscillators = 0;
  double coupling_strength = 0;  // K
  double bifurcation_param = 0;  // μ

  static std::expected<StuartLandauOscillator, StateError> make(std::uint64_t n_oscillators,
                                                                CouplingMode coupling_mode,
                                                                double coupling_strength,
                                                                double bifurcation_param);
  std::expected<StateDerivatives, StateError> compute_derivatives(
      const OscillatorState& state) const override;
  std::expected<void, StateError> derivatives_into(const OscillatorState& state, DerivativeSpans out,
                                                   EvalScratch& scratch) const override;
  // Mean field and full without a matrix: coupling K·(mean(z) - z_i).
  static void mean_field_into(const OscillatorState& state, double coupling_strength,
                              double bifurcation_param, DerivativeSpans out, EvalScratch& scratch);
  std::unique_ptr<Dynamics> clone() const override {
    return std::make_unique<StuartLandauOscillator>(*this);
  }
  std::uint64_t evaluation_work(std::size_t n) const override { return coupling_work(coupling_mode, n); }
  std::string repr() const;
};

class HopfOscillator final : public Dynamics {
 public:
  CouplingMode coupling_mode;
  std::uint64_t n_oscillators = 0;
  double coupling_strength = 0;     // K
  double bifurcation_param = 0;     // μ
  double freq_adaptation_rate = 0;  // γ

  static std::expected<HopfOscillator, StateError> make(std::uint64_t n_oscillators,
                                                        CouplingMode coupling_mode,
                                                        double coupling_strength,
                                                        double bifurcation_param,
                                                        double freq_adaptation_rate);
  std::expected<StateDerivatives, StateError> compute_derivatives(
      const OscillatorState& state) const override;
  std::expected<void, StateError> derivatives_into(const OscillatorState& state, DerivativeSpans out,
                                                   EvalScratch& scratch) const override;
  std::unique_ptr<Dynamics> clone() const override {
    return std::make_unique<HopfOscillator>(*this);
  }
  std::uint64_t evaluation_work(std::size_t n) const override { return coupling_work(coupling_mode, n); }
  std::string repr() const;
};

// The rows of a full-matrix (O(N²)) evaluation run on the worker pool from this many pair
// terms on; every row keeps its sequential arithmetic, so results do not change.
inline constexpr std::size_t FULL_PARALLEL_MIN = 16384;

// From this many oscillators on, the per-oscillator passes of an evaluation (the sines and
// cosines, the coordinates, the derivative terms) run on the worker pool, in pieces that each
// write their own oscillators; the sums over all oscillators (order parameter, mean of z_i, the
// uniform full coupling) stay sequential passes in a fixed order, so results do not change.
inline constexpr std::size_t MEAN_FIELD_PARALLEL_MIN = 8192;

struct VjpResult {
  std::vector<double> gradient_phase, gradient_amplitude, gradient_frequency;
};

// Gradient of L(s) = g_φ·dθ(s) + g_A·dA(s) + g_ω·dω(s) by central differences (h = 1e-6).
std::expected<VjpResult, StateError> dynamics_vjp(const Dynamics& model,
                                                  const OscillatorState& state,
                                                  std::span<const double> grad_dphase,
                                                  std::span<const double> grad_damplitude,
                                                  std::span<const double> grad_dfrequency);

}  // namespace velk
