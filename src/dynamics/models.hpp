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

// A model's right-hand side. Implementations are immutable, keep nothing between calls and may
// be evaluated from several threads at once. The state may be raw (unwrapped phases of a stage
// state, band sub-states, finite-difference probes): models never assume it was sanitised.
class Dynamics {
 public:
  virtual ~Dynamics() = default;
  virtual std::expected<StateDerivatives, StateError> compute_derivatives(
      const OscillatorState& state) const = 0;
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
  // Mean field and full without a matrix: coupling K·(mean(z) - z_i).
  static std::expected<StateDerivatives, StateError> compute_mean_field(
      const OscillatorState& state, double coupling_strength, double bifurcation_param);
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
  std::unique_ptr<Dynamics> clone() const override {
    return std::make_unique<HopfOscillator>(*this);
  }
  std::uint64_t evaluation_work(std::size_t n) const override { return coupling_work(coupling_mode, n); }
  std::string repr() const;
};

// The rows of a full-matrix (O(N²)) evaluation run on the worker pool from this many pair
// terms on; every row keeps its sequential arithmetic, so results do not change. All other
// evaluation work stays on the calling thread.
inline constexpr std::size_t FULL_PARALLEL_MIN = 16384;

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
