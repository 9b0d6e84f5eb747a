// Dentate-gyrus style sparse coding: a feed-forward inhibition gate over oscillator phases and
// amplitudes, a moving-average integration over phase-advanced steps, and top-k feedback
// competition (FeedbackInhibition). DentateGyrusConverter runs the pipeline with fixed settings;
// DgLayer is its trainable module form with a learnable amplitude gain and competition
// temperature. Every tensor is [batch, n]; gradients come from the tensor library's graph.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>

#include "autodiff/module.hpp"
#include "autodiff/tensor.hpp"
#include "train/error.hpp"
#include "train/inhibition.hpp"

namespace velk::train {

// The phase advance of one integration step: a tenth of a turn.
inline constexpr double kDgPhaseAdvance = 0.6283185307179586;

struct FeedforwardInhibition {
  std::size_t delay_steps = 1;  // reported only
  double tau = 0.05;
  double delay_fraction = 0.1;

  // amplitude * ((cos(phase) + 1) / 2) * exp((cos(delayed - phase) - 1) / max(tau, 1e-8)),
  // delayed = (phase + delay_fraction * 2pi) wrapped into [0, 2pi). ShapeMismatch "amplitude"
  // when the two shapes differ. tau and delay_fraction are not validated here.
  static Result<ad::Tensor> gate(const ad::Tensor& phase, const ad::Tensor& amplitude, double tau,
                                 double delay_fraction);
};

// The validated arguments of a converter (see with_params for the checks and their order).
struct DentateGyrusConverterConfig {
  std::size_t n_oscillators = 0;
  std::optional<std::size_t> k;
  double target_sparsity = 0.1;
  std::size_t ffi_delay = 1;
  double ffi_tau = 0.05;
  std::size_t fbi_delay = 20;
  double fbi_temperature = 1.0;
  double integration_alpha = 0.95;

  static Result<DentateGyrusConverterConfig> with_params(std::size_t n_oscillators, std::optional<std::size_t> k,
                                                         double target_sparsity, std::size_t ffi_delay, double ffi_tau,
                                                         std::size_t fbi_delay, double fbi_temperature,
                                                         double integration_alpha);
};

struct DentateGyrusConverter {
  std::size_t n_oscillators = 0;
  FeedforwardInhibition ffi;
  FeedbackInhibition fbi;
  std::size_t fbi_delay = 0;  // reported only
  double integration_alpha = 0.95;

  // Effective k (the given one, else max(1, floor(target_sparsity * n)), capped at n) and the
  // competition temperature floored at 1e-8; the gate's delay fraction is fixed at 0.1.
  explicit DentateGyrusConverter(const DentateGyrusConverterConfig& c);
  DentateGyrusConverter() = default;

  // InvalidStepCount for no step, then ShapeMismatch "phase" (width), then "amplitude".
  Result<ad::Tensor> convert(const ad::Tensor& phase, const ad::Tensor& amplitude,
                             std::size_t n_integration_steps) const;
};

struct DgLayer : ad::Module<DgLayer> {
  ad::Param ffi_scale;        // [1], amplitude gain, acts as at least 0.01
  ad::Param fbi_temperature;  // [1], competition temperature, acts as at least 1e-8
  std::size_t n_input = 0;
  std::size_t top_k = 0;      // min(n_input, the requested k)
  std::size_t ffi_delay = 0;  // reported only
  std::size_t fbi_delay = 0;  // reported only
  std::size_t n_integration_steps = 1;
  double integration = 0.95;

  // Both parameters 1.0 with fresh identities. The caller has checked n_input, top_k and
  // n_integration_steps >= 1.
  static DgLayer make(std::size_t n_input, std::size_t top_k, std::size_t ffi_delay, std::size_t fbi_delay,
                      std::size_t n_integration_steps);

  // ShapeMismatch "phase" (width), then "amplitude".
  Result<ad::Tensor> forward(const ad::Tensor& phase, const ad::Tensor& amplitude) const;

  // Loaded parameters of one element each, else ShapeMismatch "ffi_scale" / "fbi_temperature"
  // with expected [1] and the element count.
  Result<void> check_loaded() const;

  // The two parameters, then six record constants (the sizes and the integration coefficient).
  template <class Self, class V> static void fields(Self& m, V& v) {
    v.param("ffi_scale", m.ffi_scale, ad::Rank{1});
    v.param("fbi_temperature", m.fbi_temperature, ad::Rank{1});
    for (int i = 0; i < 6; ++i) v.constant();
  }
};

}  // namespace velk::train
