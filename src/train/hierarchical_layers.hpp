// Trainable layers built on the band networks.
//
// The discrete band layer maps each input row to the initial phases and amplitudes of a discrete
// delta/theta/gamma band network (bands.hpp) through two bias-free projections, runs the network
// `n_steps` steps of size `dt` and returns the final amplitudes:
//   phase     = R(R(x · P_phase) + 2π),  R(a) = ((a fmod 2π) + 2π) fmod 2π   (gradient 1)
//   amplitude = max(|x · P_amplitude|, 1e-6)                    (no gradient where replaced)
// Everything records a gradient graph, so one backward pass over the output gives the gradients
// of the input and of all 15 parameters (the two projections and the network's 13 tensors).
//
//   DiscreteDeltaThetaGammaLayer layer = config.init(seed);
//   Result<ad::Tensor> out = layer.forward(x);        // x [batch, n_dims] -> [batch, n_total]
#pragma once
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>

#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/bands.hpp"
#include "train/error.hpp"

namespace velk::train {

// A bias-free linear layer [n_in, n_out] drawn uniformly from [−b, b), b = 0.5·√(6/(n_in + n_out))
// (the sum converted to float64 first), row-major; a trainable parameter with a fresh identity.
ad::Linear seeded_projection(std::size_t n_in, std::size_t n_out, Seed& seed);

struct DiscreteDeltaThetaGammaLayer;

// The 15 explicit tensors of a layer: the projections in PyTorch's [n_total, n_dims] layout,
// then the network's 13 tensors in its own layouts.
struct DiscreteDeltaThetaGammaLayerParams {
  ad::Tensor proj_phase;
  ad::Tensor proj_amplitude;
  DiscreteDeltaThetaGammaParams network;
};

struct DiscreteDeltaThetaGammaLayerConfig {
  DiscreteDeltaThetaGammaConfig bands;
  std::size_t n_dims = 256;
  std::size_t n_steps = 10;
  double dt = 0.01;

  std::size_t n_total() const { return bands.sizes().n_total(); }

  // In this order: no input width (EmptyBand "input"), no steps (InvalidStepCount "n_steps"), dt
  // not finite and > 0 (InvalidTimestep), then the band checks (empty bands, non-finite
  // coupling strength and depth).
  Result<void> validate() const;
  // Draws the phase projection, then the amplitude projection, then the network.
  DiscreteDeltaThetaGammaLayer init(Seed& seed) const;
  // Both projections against [n_total, n_dims] first ("proj_phase", "proj_amplitude"), then the
  // network's tensors in its declaration order. Every parameter gets a fresh identity.
  Result<DiscreteDeltaThetaGammaLayer> init_from_params(DiscreteDeltaThetaGammaLayerParams params) const;
};

// The layer's record item: each projection as a linear layer's item (weight [n_dims, n_total], an
// absent bias), the network's item, then one constant marker each for n_dims, n_steps and dt.
struct DiscreteDeltaThetaGammaLayer : ad::Module<DiscreteDeltaThetaGammaLayer> {
  static constexpr std::size_t kParams = 15;

  ad::Linear proj_phase;      // weight [n_dims, n_total]
  ad::Linear proj_amplitude;  // weight [n_dims, n_total]
  DiscreteDeltaThetaGamma network;
  std::size_t n_dims = 0;
  std::size_t n_steps = 0;
  double dt = 0.0;

  template <class Self, class V>
  static void fields(Self& m, V& v) {
    const ad::Shape proj{m.n_dims, m.network.n_total()};
    v.param("proj_phase", m.proj_phase.weight, proj);
    v.optional("bias", m.proj_phase.bias, ad::Rank{1});
    v.param("proj_amplitude", m.proj_amplitude.weight, proj);
    v.optional("bias", m.proj_amplitude.bias, ad::Rank{1});
    v.module("network", m.network);
    for (int k = 0; k < 3; ++k) v.constant();
  }

  // x [B, n_dims] -> the amplitudes after n_steps steps [B, n_total]; ShapeMismatch "x" for
  // another width, and any error of a step unchanged.
  Result<ad::Tensor> forward(const ad::Tensor& x) const;
  // The 15 parameter tensors (the leaves themselves) in canonical order, internal layouts:
  // proj_phase, proj_amplitude, then the network's 13.
  std::array<ad::Tensor, kParams> parameter_tensors() const;
};

// ---------------------------------------------------------------- continuous hierarchical layer
//
// Three bands (delta, theta, gamma) driven from the input through their own bias-free
// projections, each a population of phase-amplitude oscillators with sparse nearest-neighbour
// coupling on its phase ring, integrated with classical Runge-Kutta: per macro step one delta step
// of dt, three theta sub-steps of dt/3 and twenty gamma sub-steps of dt/20, the slower band's
// mean phase modulating the next band's amplitudes in between. Returns the final amplitudes and
// wrapped phases, bands concatenated.

struct HierarchicalResonanceLayer;

struct HierarchicalResonanceLayerConfig {
  std::size_t n_delta = 8, n_theta = 16, n_gamma = 64;
  std::size_t n_dims = 256;
  std::size_t n_steps = 10;
  double dt = 0.01;
  double coupling_strength = 2.0;
  double pac_depth = 0.3;
  std::optional<std::size_t> sparse_k;

  // Checks in order: empty delta, theta, gamma bands and input (EmptyBand), n_steps 0
  // (InvalidStepCount), dt (InvalidTimestep), coupling_strength and pac_depth finite
  // (NonFiniteParameter), pac_depth in [0, 1] (InvalidRatio), sparse_k 0 (InvalidTopK).
  static Result<HierarchicalResonanceLayerConfig> with_params(std::size_t n_delta, std::size_t n_theta,
                                                               std::size_t n_gamma, std::size_t n_dims,
                                                               std::size_t n_steps, double dt, double coupling_strength,
                                                               double pac_depth, std::optional<std::size_t> sparse_k);
  std::size_t n_total() const { return n_delta + n_theta + n_gamma; }
  // Draws proj_delta, proj_theta, proj_gamma; the two depths hold pac_depth.
  HierarchicalResonanceLayer init(Seed& seed) const;
};

// One band during a forward pass: phase, amplitude and angular frequency, each [B, n].
struct ContinuousBandState {
  ad::Tensor phase, amplitude, frequency;
};

// (dphase, damplitude, dfrequency).
struct BandDerivatives {
  ad::Tensor phase, amplitude, frequency;
};

// The neighbour count of a band of n oscillators: sparse_k when given, else
// min(bit length of n − 1, n − 1) (0 for one oscillator).
std::size_t band_neighbour_count(std::size_t n, std::optional<std::size_t> sparse_k);

// For phases [B, n] and k in 1..n−1: [B, n, k], the ⌊k/2⌋ oscillators just below each one and the
// k − ⌊k/2⌋ just above it in circular ascending phase order (IEEE total order; equal phases by
// index), below ones first (farthest first), then above ones (nearest first).
ad::IntTensor sparse_neighbor_indices(const ad::Tensor& phase, std::size_t k);

// The coupled derivatives of one band (n = 1: frequency, −0.1·amplitude, zeros):
//   S_i = Σ_j ((K/k') sin(φ_j − φ_i)) A_j, C_i likewise with cos, over the k' = max(1, min(k, n−1))
//   neighbours of i; dphase = clamp(ω + S), damplitude = clamp(−0.1·A + C),
//   dfrequency = clamp((0.01/k')·S), clamps to ±1e4.
// The neighbour sums run as one operation through the angle-difference identity (one sine and
// cosine per oscillator), terms in neighbour order.
BandDerivatives sparse_derivatives(const ContinuousBandState& state, std::size_t k, double coupling_strength);
// phase + h·dφ, max(amplitude + h·dA, 0), frequency + h·dω.
ContinuousBandState intermediate_state(const ContinuousBandState& state, const BandDerivatives& d, double h);
// One classical Runge-Kutta step; the new phase is wrapped twice (r(r(a) + 2π)).
ContinuousBandState rk4_step(const ContinuousBandState& state, std::size_t k, double dt, double coupling_strength);

// Its record item: the three projections as linear items (weight [n_dims, n_band], an absent
// bias), the two depths, seven constant markers (n_delta, n_theta, n_gamma, n_dims, n_steps, dt,
// coupling_strength), then the sparse_k option: 0x00 absent, 0x01 and one constant marker
// present (13 elements). Loading replaces the five parameters; constants and sparse_k stay.
struct HierarchicalResonanceLayer : ad::Module<HierarchicalResonanceLayer> {
  ad::Linear proj_delta, proj_theta, proj_gamma;  // weights [n_dims, n_band]
  ad::Param pac_depth_dt, pac_depth_tg;           // [1]
  std::size_t n_delta = 0, n_theta = 0, n_gamma = 0, n_dims = 0, n_steps = 0;
  double dt = 0.0, coupling_strength = 0.0;
  std::optional<std::size_t> sparse_k;

  template <class Self, class V>
  static void fields(Self& m, V& v) {
    v.param("proj_delta", m.proj_delta.weight, ad::Shape{m.n_dims, m.n_delta});
    v.optional("bias", m.proj_delta.bias, ad::Rank{1});
    v.param("proj_theta", m.proj_theta.weight, ad::Shape{m.n_dims, m.n_theta});
    v.optional("bias", m.proj_theta.bias, ad::Rank{1});
    v.param("proj_gamma", m.proj_gamma.weight, ad::Shape{m.n_dims, m.n_gamma});
    v.optional("bias", m.proj_gamma.bias, ad::Rank{1});
    v.param("pac_depth_dt", m.pac_depth_dt, ad::Shape{1});
    v.param("pac_depth_tg", m.pac_depth_tg, ad::Shape{1});
    for (int k = 0; k < 7; ++k) v.constant();
  }
  // The field list's record, then the sparse_k option, whose byte must be present and 0 or 1.
  void write_record(ad::record::Writer& w) const;
  ad::record::Decoded<ad::ModuleRecord> read_record(ad::record::Reader& r) const;

  // x [B, n_dims] -> (amplitude, phase), each [B, n_total]; ShapeMismatch "x" for another width.
  Result<std::pair<ad::Tensor, ad::Tensor>> forward(const ad::Tensor& x) const;
};

// ---------------------------------------------------------------- phase-amplitude coupling

// clamp(fast · (1 + clamp(depth, 0, 1) · cos(m)), 1e-6, 10) with m the arithmetic row mean of the
// slow phases [B, n_slow] (not a circular mean), for fast amplitudes [B, n_fast] and a depth [1].
// Checks in order: equal row counts (ShapeMismatch "fast_amplitude", expected [B, n_fast]), a
// one-element depth ("modulation_depth"), then EmptyBand "slow" and "fast".
Result<ad::Tensor> phase_amplitude_coupling(const ad::Tensor& slow_phase, const ad::Tensor& fast_amplitude,
                                            const ad::Tensor& modulation_depth);

// The learnable phase-amplitude coupling layer: one trainable modulation depth [1], which is also
// its whole record item.
struct PhaseAmplitudeCouplingLayer : ad::Module<PhaseAmplitudeCouplingLayer> {
  ad::Param modulation_depth;

  template <class Self, class V>
  static void fields(Self& m, V& v) {
    v.param("modulation_depth", m.modulation_depth, ad::Shape{1});
  }

  // NonFiniteParameter "initial_depth" for NaN or an infinity, InvalidRatio "initial_depth"
  // outside [0, 1] (bounds included); draws nothing.
  static Result<PhaseAmplitudeCouplingLayer> make(double initial_depth);

  Result<ad::Tensor> forward(const ad::Tensor& slow_phase, const ad::Tensor& fast_amplitude) const;
};

}  // namespace velk::train
