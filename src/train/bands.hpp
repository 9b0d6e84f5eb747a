// The discrete delta/theta/gamma band network: a trainable three-band oscillator model.
//
// A batch of phase oscillators is split into three bands (delta, theta, gamma; columns in that
// order). One `step` advances every band by one explicit step of length dt:
//   phase      φ' = wrap((φ + f · 2π·dt) + dt · Σ_j W[i, j] · sin(φ_j − φ_i))   (old phases)
//   gates      g_θ = σ([cos φ'_δ, sin φ'_δ] · w_pac_dt + b_pac_dt), g_γ likewise from φ'_θ
//   amplitude  A' = clamp(A + (A · (μ − A·A)) · dt, 1e-6, 10), theta and gamma after gating
// with σ the tensor library's single-precision logistic function. Every parameter is a gradient
// leaf, so a loss after any number of steps differentiates to all 13 parameters and the state.
//
//   Seed seed(counter, key);
//   DiscreteDeltaThetaGamma net = config.init(seed);
//   auto st = DiscreteBandState::make(phase, amplitude);      // [batch, n_total] each
//   st = net.step(std::move(*st), 0.01);                       // Result<DiscreteBandState>
//
// The coupling sum runs through the angle-difference identity
//   Σ_j W[i, j] sin(φ_j − φ_i) = cos φ_i · Σ_j W[i, j] sin φ_j − sin φ_i · Σ_j W[i, j] cos φ_j
// (j ≠ i): one sine and cosine per oscillator and two matrix-vector products per batch row,
// each sum accumulated in increasing j, so the value does not depend on the thread count. A band
// of one oscillator has an exactly zero coupling term.
//
// `step`, and all the steps of one `run`, are one operation of the tensor library over the state
// and the 13 parameters, computed for eight batch rows side by side with the same element-wise
// formulas (and bits) as `phase_coupling`, `pac_gate` and `amplitude_update` composed step after
// step; when it records a graph, it keeps per step a few intermediate values per oscillator and
// row for the backward rule, whose values and gradients are those of the steps taken one by one.
// Without a graph it allocates only its output and two states per block of rows.
//
// The 13 tensors are listed once, in `DiscreteDeltaThetaGammaTensors::each`; the module's field
// list (and so its record, record loading, parameter iteration and shape checks), the explicit
// bundle of `init_from_params` and the checks against a configuration follow that list.
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <expected>
#include <string_view>

#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"

namespace velk::train {

// The three band sizes; the expected shape of every tensor follows from them.
struct BandSizes {
  std::size_t n_delta = 0, n_theta = 0, n_gamma = 0;
  std::size_t n_total() const { return n_delta + n_theta + n_gamma; }
  // Element count of the network's 13 tensors; MemoryRefusal (a std::bad_alloc) when it
  // overflows.
  std::size_t parameter_count() const;
  // Values one step recorded for the backward pass keeps per row of the state: its state's sines,
  // cosines and amplitudes, and its coupling sums, amplitudes fed to the update and their results
  // (7 per oscillator), and its gates (one per theta and gamma oscillator).
  std::size_t recorded_step_values() const;
};

// The network's 13 tensors in declaration order (also record, checkpoint and import order).
// T is ad::Tensor for the explicit bundle, ad::Param for the module and a parameter record for
// the checkpoint item.
template <class T>
struct DiscreteDeltaThetaGammaTensors {
  T delta_freq;  // [n_delta]   natural frequencies, cycles per unit time
  T theta_freq;  // [n_theta]
  T gamma_freq;  // [n_gamma]
  T w_delta;     // [n_delta, n_delta]  w[i, j]: pull of oscillator j on oscillator i
  T w_theta;     // [n_theta, n_theta]
  T w_gamma;     // [n_gamma, n_gamma]
  T w_pac_dt;    // [2 n_delta, n_theta]  rows: cos of delta phase k, then sin of delta phase k
  T b_pac_dt;    // [n_theta]
  T w_pac_tg;    // [2 n_theta, n_gamma]
  T b_pac_tg;    // [n_gamma]
  T mu_delta;    // [1, 1]  Stuart-Landau μ of each band
  T mu_theta;    // [1, 1]
  T mu_gamma;    // [1, 1]

  static constexpr std::size_t kCount = 13;

  // The one list of the tensors: f(name, member, shape for the band sizes), in declaration order.
  template <class Self, class F>
  static void each(Self& s, const BandSizes& z, F&& f) {
    const std::size_t d = z.n_delta, t = z.n_theta, g = z.n_gamma;
    f("delta_freq", s.delta_freq, ad::Shape{d});
    f("theta_freq", s.theta_freq, ad::Shape{t});
    f("gamma_freq", s.gamma_freq, ad::Shape{g});
    f("w_delta", s.w_delta, ad::Shape{d, d});
    f("w_theta", s.w_theta, ad::Shape{t, t});
    f("w_gamma", s.w_gamma, ad::Shape{g, g});
    f("w_pac_dt", s.w_pac_dt, ad::Shape{2 * d, t});
    f("b_pac_dt", s.b_pac_dt, ad::Shape{t});
    f("w_pac_tg", s.w_pac_tg, ad::Shape{2 * t, g});
    f("b_pac_tg", s.b_pac_tg, ad::Shape{g});
    f("mu_delta", s.mu_delta, ad::Shape{1, 1});
    f("mu_theta", s.mu_theta, ad::Shape{1, 1});
    f("mu_gamma", s.mu_gamma, ad::Shape{1, 1});
  }
  template <class F>
  void for_each(const BandSizes& z, F&& f) const { each(*this, z, f); }
  template <class F>
  void for_each(const BandSizes& z, F&& f) { each(*this, z, f); }
};

// The explicit tensors of `init_from_params`.
using DiscreteDeltaThetaGammaParams = DiscreteDeltaThetaGammaTensors<ad::Tensor>;

struct DiscreteDeltaThetaGamma;

// A plain copyable configuration; it checks nothing itself (see `validate`).
struct DiscreteDeltaThetaGammaConfig {
  std::size_t n_delta = 8;
  std::size_t n_theta = 16;
  std::size_t n_gamma = 64;
  double coupling_strength = 2.0;  // c: intra-band weights drawn from [−c/n, c/n)
  double pac_depth = 0.3;          // initial bias of both gates
  double delta_freq = 2.0;
  double theta_freq = 6.0;
  double gamma_freq = 40.0;

  BandSizes sizes() const { return {n_delta, n_theta, n_gamma}; }

  // Every count at least 1 (EmptyBand "delta", "theta", "gamma"), then the five floats finite
  // (NonFiniteParameter), in field order.
  Result<void> validate() const;
  // Seeded weights: only the five weight matrices draw, in declaration order, row-major.
  DiscreteDeltaThetaGamma init(Seed& seed) const;
  // Shapes compared in declaration order; the first difference is ShapeMismatch named after
  // the field. Each tensor becomes a trainable parameter with a fresh identity.
  Result<DiscreteDeltaThetaGamma> init_from_params(DiscreteDeltaThetaGammaParams params) const;
};

// The state of a batch: phase and amplitude of one shape [batch, n_total].
struct DiscreteBandState {
  ad::Tensor phase;
  ad::Tensor amplitude;

  // ShapeMismatch "amplitude" (expected the phase's shape) when the shapes differ.
  static Result<DiscreteBandState> make(ad::Tensor phase, ad::Tensor amplitude);
};

// The network: 13 trainable parameters and the three band sizes (record constants). Its record
// item holds the 13 parameter items in declaration order, then one constant marker each for
// n_delta, n_theta and n_gamma; loading a record replaces the 13 parameters (values and
// identities, trainable settings kept) and keeps the sizes.
struct DiscreteDeltaThetaGamma : ad::Module<DiscreteDeltaThetaGamma>, DiscreteDeltaThetaGammaTensors<ad::Param> {
  std::size_t n_delta = 0;
  std::size_t n_theta = 0;
  std::size_t n_gamma = 0;

  BandSizes sizes() const { return {n_delta, n_theta, n_gamma}; }
  std::size_t n_total() const { return n_delta + n_theta + n_gamma; }

  template <class Self, class V>
  static void fields(Self& m, V& v) {
    each(m, m.sizes(), [&](std::string_view name, auto& p, const ad::Shape& shape) { v.param(name, p, shape); });
    for (int k = 0; k < 3; ++k) v.constant();
  }

  // One explicit step. InvalidTimestep unless dt is finite and > 0 (checked first); then
  // ShapeMismatch "phase" unless the phase is [batch, n_total]; Interrupted when the interrupt
  // probe, asked between groups of rows of a long step, says stop.
  Result<DiscreteBandState> step(DiscreteBandState state, double dt) const;
  // n_steps steps (the state as it is for none) as one operation: the checks of `step`, or
  // Interrupted when the interrupt probe, asked between pieces of steps, stops the loop.
  Result<DiscreteBandState> run(DiscreteBandState state, double dt, std::size_t n_steps) const;
  // The phases of `run` alone (they never read the gates or amplitudes, so any amplitude gives
  // them): the same checks and bits, without computing a gate or an amplitude. A recorded graph
  // gives the gate and μ parameters zero gradients.
  Result<ad::Tensor> run_phases(const ad::Tensor& phase, double dt, std::size_t n_steps) const;

  // The current values, in declaration order.
  DiscreteDeltaThetaGammaParams parameter_tensors() const;
  // Every tensor's shape against the sizes of `config`, in declaration order; the first
  // difference is ShapeMismatch named after the field.
  Result<void> validate_shapes(const DiscreteDeltaThetaGammaConfig& config) const;
};

// out[b, i] = Σ_j W[i, j] · sin(φ[b, j] − φ[b, i]) for phases [batch, n] and W [n, n]: the dense
// band coupling as one operation, differentiable in φ and W (see the header note on its form).
ad::Tensor phase_coupling(const ad::Tensor& phase, const ad::Tensor& w);

// The phase-amplitude gate σ([cos φ, sin φ] · w + b) for the slower band's phases φ [batch, n_slow],
// w [2 n_slow, n_fast] and b [n_fast], as one operation differentiable in φ, w and b; the product
// sums in increasing row order of w, and σ is the tensor library's single-precision logistic.
ad::Tensor pac_gate(const ad::Tensor& slow, const ad::Tensor& w, const ad::Tensor& bias);

// The phase wrap ((x fmod 2π) + 2π) fmod 2π of one value (the tensor library's wrap_phase), with
// the same bits; values in (−2π, 4π) skip both divisions. For |x| < 2π the first remainder is x
// itself and the second is y or y − 2π for y = x + 2π in (0, 4π]; for x in [2π, 4π) the first is
// x − 2π and the second y − 2π for y = (x − 2π) + 2π in [2π, 4π], or 0 at 4π (every difference
// exact by Sterbenz's lemma).
inline double wrap_phase_value(double x) {
  constexpr double t = ad::kTwoPi;
  if (x > -t && x < t) {
    const double y = x + t;
    if (y < t) return y;
    if (y < 2 * t) return y - t;
  } else if (x >= t && x < 2 * t) {
    const double y = (x - t) + t;
    return y < 2 * t ? y - t : 0.0;
  }
  return std::fmod(std::fmod(x, t) + t, t);
}
// wrap_phase_value of x in [0, 4π), as selects without a branch: the first remainder is x or
// x − 2π, the second y − 2π for y below 4π, else 0.
inline double wrap_below_two_turns(double x) {
  constexpr double t = ad::kTwoPi;
  const double y = (x < t ? x : x - t) + t;
  return y < 2 * t ? y - t : 0.0;
}

// clamp(A + (A · (μ − A²)) · dt, 1e-6, 10) with μ [1, 1] broadcast and both bounds inclusive; A²
// is the correctly rounded product A · A.
ad::Tensor amplitude_update(const ad::Tensor& amplitude, const ad::Tensor& mu, double dt);

}  // namespace velk::train
