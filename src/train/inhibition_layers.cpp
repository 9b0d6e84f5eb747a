#include "train/inhibition_layers.hpp"

#include <algorithm>
#include <cmath>


namespace velk::train {

using ad::Tensor;

Result<Tensor> FeedforwardInhibition::gate(const Tensor& phase, const Tensor& amplitude, double tau,
                                           double delay_fraction) {
  if (amplitude.shape() != phase.shape())
    return std::unexpected(TrainError::shape_mismatch("amplitude", phase.shape(), amplitude.shape()));
  const Tensor rate = ad::mul(amplitude, ad::div(ad::add(ad::cos(phase), 1.0), 2.0));
  const Tensor delayed = ad::remainder(ad::add(phase, delay_fraction * ad::kTwoPi), ad::kTwoPi);
  const double divisor = std::fmax(tau, 1e-8);  // a NaN tau counts as absent
  const Tensor factor = ad::exp(ad::div(ad::sub(ad::cos(ad::sub(delayed, phase)), 1.0), divisor));
  return ad::mul(rate, factor);
}

Result<DentateGyrusConverterConfig> DentateGyrusConverterConfig::with_params(
    std::size_t n_oscillators, std::optional<std::size_t> k, double target_sparsity, std::size_t ffi_delay,
    double ffi_tau, std::size_t fbi_delay, double fbi_temperature, double integration_alpha) {
  if (n_oscillators == 0) return std::unexpected(TrainError::empty_band("oscillators"));
  if (!std::isfinite(ffi_tau)) return std::unexpected(TrainError::non_finite_parameter("tau", ffi_tau));
  if (ffi_tau <= 0.0) return std::unexpected(TrainError::invalid_positive_parameter("tau", ffi_tau));
  if (k && *k == 0) return std::unexpected(TrainError::invalid_top_k(0));
  if (!(target_sparsity > 0.0 && target_sparsity <= 1.0))
    return std::unexpected(TrainError::invalid_sparsity(target_sparsity));
  if (!std::isfinite(fbi_temperature))
    return std::unexpected(TrainError::non_finite_parameter("temperature", fbi_temperature));
  if (!std::isfinite(integration_alpha))
    return std::unexpected(TrainError::non_finite_parameter("integration_alpha", integration_alpha));
  if (integration_alpha < 0.0 || integration_alpha > 1.0)
    return std::unexpected(TrainError::invalid_ratio("integration_alpha", integration_alpha));
  return DentateGyrusConverterConfig{n_oscillators, k,         target_sparsity, ffi_delay,
                                     ffi_tau,       fbi_delay, fbi_temperature, integration_alpha};
}

namespace {

std::size_t effective_k(std::size_t n, std::optional<std::size_t> k, double sparsity) {
  std::size_t eff;
  if (k) {
    eff = *k;
  } else {
    const double f = std::trunc(sparsity * static_cast<double>(n));
    eff = std::max<std::size_t>(1, static_cast<std::size_t>(f));
  }
  return std::min(eff, n);
}

// ema = gate(phase, amplitude); then n - 1 times: advance the phase a tenth of a turn, gate
// again and blend ema * alpha + g * (1 - alpha).
Tensor integrate(Tensor phase, const Tensor& amplitude, std::size_t steps, double tau, double delay_fraction,
                 double alpha) {
  auto gate = [&](const Tensor& p) {
    auto g = FeedforwardInhibition::gate(p, amplitude, tau, delay_fraction);
    if (!g) invariant_failed("gate inputs of one shape", g.error());
    return std::move(*g);
  };
  Tensor ema = gate(phase);
  const double rest = 1.0 - alpha;
  for (std::size_t s = 1; s < steps; ++s) {
    phase = ad::remainder(ad::add(phase, kDgPhaseAdvance), ad::kTwoPi);
    const Tensor g = gate(phase);
    ema = ad::add(ad::mul(ema, alpha), ad::mul(g, rest));
  }
  return ema;
}

Result<void> check_pair(const Tensor& phase, const Tensor& amplitude, std::size_t n) {
  const std::size_t b = phase.dim(0);
  if (phase.dim(1) != n) return std::unexpected(TrainError::shape_mismatch("phase", {b, n}, phase.shape()));
  if (amplitude.shape() != phase.shape())
    return std::unexpected(TrainError::shape_mismatch("amplitude", phase.shape(), amplitude.shape()));
  return {};
}

}  // namespace

DentateGyrusConverter::DentateGyrusConverter(const DentateGyrusConverterConfig& c)
    : n_oscillators(c.n_oscillators),
      ffi{c.ffi_delay, c.ffi_tau, 0.1},
      fbi{c.n_oscillators, effective_k(c.n_oscillators, c.k, c.target_sparsity), std::fmax(c.fbi_temperature, 1e-8)},
      fbi_delay(c.fbi_delay),
      integration_alpha(c.integration_alpha) {}

Result<Tensor> DentateGyrusConverter::convert(const Tensor& phase, const Tensor& amplitude,
                                              std::size_t n_integration_steps) const {
  if (n_integration_steps == 0) return std::unexpected(TrainError::invalid_step_count("n_integration_steps", 0));
  if (auto ok = check_pair(phase, amplitude, n_oscillators); !ok) return std::unexpected(ok.error());
  const Tensor ema = integrate(phase, amplitude, n_integration_steps, ffi.tau, ffi.delay_fraction, integration_alpha);
  return fbi.compete(ema);
}

DgLayer DgLayer::make(std::size_t n_input, std::size_t top_k, std::size_t ffi_delay, std::size_t fbi_delay,
                      std::size_t n_integration_steps) {
  DgLayer l;
  l.ffi_scale = ad::Param(Tensor::ones({1}));
  l.fbi_temperature = ad::Param(Tensor::ones({1}));
  l.n_input = n_input;
  l.top_k = std::min(n_input, top_k);
  l.ffi_delay = ffi_delay;
  l.fbi_delay = fbi_delay;
  l.n_integration_steps = n_integration_steps;
  return l;
}

Result<Tensor> DgLayer::forward(const Tensor& phase, const Tensor& amplitude) const {
  if (auto ok = check_pair(phase, amplitude, n_input); !ok) return std::unexpected(ok.error());
  const std::size_t k = std::min(n_input, top_k);
  const Tensor scale = ad::reshape(ad::clamp_min(ffi_scale.val(), 0.01), {1, 1});
  const Tensor scaled = ad::mul(amplitude, scale);
  const Tensor ema = integrate(phase, scaled, n_integration_steps, 0.05, 0.1, integration);
  const Tensor temperature = ad::clamp_min(fbi_temperature.val(), 1e-8);
  const FeedbackInhibition fbi{n_input, k, 1.0};
  return fbi.compete_with_temperature(ema, temperature);
}

Result<void> DgLayer::check_loaded() const {
  if (ffi_scale.val().numel() != 1)
    return std::unexpected(TrainError::shape_mismatch("ffi_scale", {1}, {ffi_scale.val().numel()}));
  if (fbi_temperature.val().numel() != 1)
    return std::unexpected(TrainError::shape_mismatch("fbi_temperature", {1}, {fbi_temperature.val().numel()}));
  return {};
}

}  // namespace velk::train
