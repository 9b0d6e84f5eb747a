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

// Checkpoint item: the two linear items (weight, absent bias), the network's 16-element item,
// then one constant marker each for n_dims, n_steps and dt.
struct DiscreteDeltaThetaGammaLayerRecordItem {
  ad::record::LinearRecord proj_phase;
  ad::record::LinearRecord proj_amplitude;
  DiscreteDeltaThetaGammaRecordItem network;
  friend bool operator==(const DiscreteDeltaThetaGammaLayerRecordItem&,
                         const DiscreteDeltaThetaGammaLayerRecordItem&) = default;

  void write(ad::record::Writer& w) const;
  static ad::record::Decoded<DiscreteDeltaThetaGammaLayerRecordItem> read(ad::record::Reader& r);
};

struct DiscreteDeltaThetaGammaLayer {
  static constexpr std::size_t kParams = 15;

  ad::Linear proj_phase;      // weight [n_dims, n_total]
  ad::Linear proj_amplitude;  // weight [n_dims, n_total]
  DiscreteDeltaThetaGamma network;
  std::size_t n_dims = 0;
  std::size_t n_steps = 0;
  double dt = 0.0;

  // x [B, n_dims] -> the amplitudes after n_steps steps [B, n_total]; ShapeMismatch "x" for
  // another width, and any error of a step unchanged.
  Result<ad::Tensor> forward(const ad::Tensor& x) const;
  // The 15 parameter tensors (the leaves themselves) in canonical order, internal layouts:
  // proj_phase, proj_amplitude, then the network's 13.
  std::array<ad::Tensor, kParams> parameter_tensors() const;
  // Every tensor against the configuration, in canonical order (internal layouts).
  Result<void> validate_shapes(const DiscreteDeltaThetaGammaLayerConfig& config) const;

  DiscreteDeltaThetaGammaLayer clone() const { return *this; }
  DiscreteDeltaThetaGammaLayerRecordItem record() const;
  // The 15 parameters from the record (values and identities, trainable settings kept); the
  // sizes, n_dims, n_steps and dt stay. A bias in a projection's item is ShapeMismatch.
  Result<DiscreteDeltaThetaGammaLayer> load_record(const DiscreteDeltaThetaGammaLayerRecordItem& item) const;
};

// ---------------------------------------------------------------- phase-amplitude coupling

// clamp(fast · (1 + clamp(depth, 0, 1) · cos(m)), 1e-6, 10) with m the arithmetic row mean of the
// slow phases [B, n_slow] (not a circular mean), for fast amplitudes [B, n_fast] and a depth [1].
// Checks in order: equal row counts (ShapeMismatch "fast_amplitude", expected [B, n_fast]), a
// one-element depth ("modulation_depth"), then EmptyBand "slow" and "fast".
Result<ad::Tensor> phase_amplitude_coupling(const ad::Tensor& slow_phase, const ad::Tensor& fast_amplitude,
                                            const ad::Tensor& modulation_depth);

// Checkpoint item of the PAC layer: the depth parameter alone.
struct PhaseAmplitudeCouplingLayerRecordItem {
  ad::record::ParamRecord modulation_depth;
  friend bool operator==(const PhaseAmplitudeCouplingLayerRecordItem&,
                         const PhaseAmplitudeCouplingLayerRecordItem&) = default;

  void write(ad::record::Writer& w) const;
  static ad::record::Decoded<PhaseAmplitudeCouplingLayerRecordItem> read(ad::record::Reader& r);
};

// The learnable phase-amplitude coupling layer: one trainable modulation depth [1].
struct PhaseAmplitudeCouplingLayer {
  ad::Param modulation_depth;

  // NonFiniteParameter "initial_depth" for NaN or an infinity, InvalidRatio "initial_depth"
  // outside [0, 1] (bounds included); draws nothing.
  static Result<PhaseAmplitudeCouplingLayer> make(double initial_depth);

  Result<ad::Tensor> forward(const ad::Tensor& slow_phase, const ad::Tensor& fast_amplitude) const;
  // ShapeMismatch "modulation_depth" unless the depth holds exactly one element.
  Result<void> validate_shapes() const;

  PhaseAmplitudeCouplingLayer clone() const { return *this; }
  PhaseAmplitudeCouplingLayerRecordItem record() const;
  // The depth's value and identity from the record, trainable setting kept; no shape check.
  PhaseAmplitudeCouplingLayer load_record(const PhaseAmplitudeCouplingLayerRecordItem& item) const;
};

}  // namespace velk::train
