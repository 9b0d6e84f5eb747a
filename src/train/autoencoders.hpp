// The phase-to-rate converter and the two autoencoders built around a code layer.
//
// The converter turns a phase and an amplitude per oscillator into a rate
// amplitude * (cos(phase) + 1) / 2 and sharpens the rates by one of three rules: a softmax at a
// learnable temperature ("soft"), a top-k mask ("hard"), or a temperature-weighted blend of the
// two ("annealed"). The phase-to-rate autoencoder encodes x into phases and amplitudes with two
// small perceptrons, converts them into rates, reconstructs x from the rates and classifies from
// them; the dense autoencoder is its baseline with a ReLU code in place of the converter.
//
//   auto config = PhaseToRateAutoencoderConfig::make(784, 64, 256, 10, 0.1, PhaseToRateMode::Soft);
//   Seed seed(0, 0);
//   PhaseToRateAutoencoder model = config->init(seed);
//   auto [recon, rates] = *model.forward(x);      // x [batch, 784]
//
// Layers hold their weights [in, out] and compute x . W + b; in messages and PyTorch weight
// lists they carry PyTorch's names ("encoder.0", "encoder_phase.1", "classifier", ...).
#pragma once
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"
#include "train/inhibition.hpp"
#include "train/linear_weights.hpp"

namespace velk::train {

// ---------------------------------------------------------------- converter

enum class PhaseToRateMode : std::uint8_t { Soft = 0, Hard = 1, Annealed = 2 };

// "soft", "hard" or "annealed", byte for byte; anything else is NonFiniteParameter "mode" NaN.
Result<PhaseToRateMode> parse_phase_to_rate_mode(std::string_view text);
std::string_view phase_to_rate_mode_text(PhaseToRateMode mode);

// The annealed rule's weight of the hard part: 1 / (e^(1 - 1/t) + 1).
double annealed_weight(double t);

struct PhaseToRateConverter;

struct PhaseToRateConverterConfig {
  std::size_t n_oscillators = 0;
  double sparsity = 0.1;
  double initial_temperature = 1.0;
  PhaseToRateMode mode = PhaseToRateMode::Soft;

  // First failure of: EmptyBand "oscillators"; NonFiniteParameter "sparsity", then
  // "initial_temperature"; InvalidRatio "sparsity"; InvalidPositiveParameter "initial_temperature".
  static Result<PhaseToRateConverterConfig> make(std::size_t n_oscillators, double sparsity,
                                                 double initial_temperature, PhaseToRateMode mode);
  // Temperature [initial_temperature]; cannot fail.
  PhaseToRateConverter init() const;
  // ShapeMismatch "temperature" unless the tensor is [1]; its value is taken as it is.
  Result<PhaseToRateConverter> init_from_params(const ad::Tensor& temperature) const;
};

// rates [B, N] from phase and amplitude [B, N], the temperature [1], sparsity and mode: the
// sparsity checks, the rate, the floored temperature and the rule.
Result<ad::Tensor> phase_to_rate(const ad::Tensor& phase, const ad::Tensor& amplitude, const ad::Tensor& temperature,
                                 double sparsity, PhaseToRateMode mode);

struct PhaseToRateConverter : ad::Module<PhaseToRateConverter> {
  ad::Param temperature;  // [1], floored at 1e-6 when used
  std::size_t n_oscillators = 0;
  double sparsity = 0.1;
  PhaseToRateMode mode = PhaseToRateMode::Soft;

  // ShapeMismatch "phase" (width), "amplitude" (shape), "temperature", then phase_to_rate.
  Result<ad::Tensor> forward(const ad::Tensor& phase, const ad::Tensor& amplitude) const;
  // ShapeMismatch "temperature" unless the temperature is [1].
  Result<void> validate_shapes() const;

  // The temperature, then three record constants (n_oscillators, sparsity, mode).
  template <class Self, class V> static void fields(Self& m, V& v) {
    v.param("temperature", m.temperature, ad::Rank{1});
    v.constant();
    v.constant();
    v.constant();
  }
};

// ---------------------------------------------------------------- shared by both autoencoders

// A linear layer read from a record: its weight and its bias, present or not.
struct LinearItem {
  ad::record::ParamRecord weight;
  std::optional<ad::record::ParamRecord> bias;
};

// ---------------------------------------------------------------- dense autoencoder

struct DenseAutoencoder;

// encoder.0, encoder.1, decoder.0, decoder.1, classifier.
struct DenseAutoencoderRecordItem {
  std::array<LinearItem, 5> layers;
};

struct DenseAutoencoderConfig {
  std::size_t n_input = 0;
  std::size_t n_bottleneck = 0;
  std::size_t hidden = 0;
  std::size_t n_classes = 0;

  // EmptyBand "n_input", "n_bottleneck", "hidden", "n_classes" (the first zero).
  static Result<DenseAutoencoderConfig> make(std::size_t n_input, std::size_t n_bottleneck, std::size_t hidden,
                                             std::size_t n_classes);
  // The number of parameter values; throws MemoryRefusal (a std::bad_alloc) when the count
  // overflows or the parameters with the drawn copy of one weight cannot fit in memory.
  std::size_t require_parameter_memory() const;
  // Draws encoder.0, encoder.1, decoder.0, decoder.1, classifier (weight, then bias, each).
  DenseAutoencoder init(Seed& seed) const;
  // Ten shape checks in layer order (weight, then bias), then the five layers.
  Result<DenseAutoencoder> init_from_params(std::array<LinearWeights, 5> layers) const;
};

struct DenseAutoencoder : ad::Module<DenseAutoencoder> {
  ad::Linear encoder0, encoder1;
  ad::Linear decoder0, decoder1;
  ad::Linear classifier;
  std::size_t n_input = 0;
  std::size_t n_bottleneck = 0;
  std::size_t hidden = 0;
  std::size_t n_classes = 0;

  static constexpr std::array<std::string_view, 5> kLayerNames{"encoder.0", "encoder.1", "decoder.0", "decoder.1",
                                                               "classifier"};

  // ShapeMismatch "x" when x's width is not n_input; the code [B, n_bottleneck] (never negative).
  Result<ad::Tensor> encode(const ad::Tensor& x) const;
  // (reconstruction [B, n_input], code [B, n_bottleneck]).
  Result<std::pair<ad::Tensor, ad::Tensor>> forward(const ad::Tensor& x) const;
  // forward without the reconstruction's last layer: (decoder1's input [B, hidden], code).
  Result<std::pair<ad::Tensor, ad::Tensor>> forward_hidden(const ad::Tensor& x) const;
  // The gradient with respect to x of Σ reconstruction ⊙ g_recon + Σ code ⊙ g_code with the
  // parameters as constants: the bits of differentiating `forward`, computed without a graph and
  // without the reconstruction's product (only its weight enters). The error of `encode`.
  Result<ad::Tensor> input_gradient(const ad::Tensor& x, const ad::Tensor& g_recon, const ad::Tensor& g_code) const;
  // Log-probabilities [B, n_classes].
  Result<ad::Tensor> classify(const ad::Tensor& x) const;

  template <class Self, class V> static void fields(Self& m, V& v) {
    v.module("encoder.0", m.encoder0);
    v.module("encoder.1", m.encoder1);
    v.module("decoder.0", m.decoder0);
    v.module("decoder.1", m.decoder1);
    v.module("classifier", m.classifier);
    for (int i = 0; i < 4; ++i) v.constant();
  }

  ad::record::Decoded<DenseAutoencoderRecordItem> read_item(ad::record::Reader& r) const;
  // A copy with the item's tensors (sizes kept), then every shape checked: the five weights in
  // layer order against the sizes ([out, in]), then every bias (present, [out]).
  Result<DenseAutoencoder> load_item(const DenseAutoencoderRecordItem& item) const;
};

// ---------------------------------------------------------------- phase-to-rate autoencoder

struct PhaseToRateAutoencoder;

// encoder_phase.0, encoder_phase.1, encoder_amp.0, encoder_amp.1, decoder.0, decoder.1,
// classifier; then the converter's temperature.
struct PhaseToRateAutoencoderRecordItem {
  std::array<LinearItem, 7> layers;
  ad::record::ParamRecord temperature;
};

struct PhaseToRateAutoencoderConfig {
  std::size_t n_input = 0;
  std::size_t n_oscillators = 0;
  std::size_t hidden = 0;
  std::size_t n_classes = 0;
  double sparsity = 0.1;
  PhaseToRateMode mode = PhaseToRateMode::Soft;

  // EmptyBand for the first zero size; NonFiniteParameter "sparsity"; InvalidRatio "sparsity".
  static Result<PhaseToRateAutoencoderConfig> make(std::size_t n_input, std::size_t n_oscillators, std::size_t hidden,
                                                   std::size_t n_classes, double sparsity, PhaseToRateMode mode);
  std::size_t require_parameter_memory() const;
  // Seven seeded layers in field order; the temperature starts at 1.0 without a draw.
  PhaseToRateAutoencoder init(Seed& seed) const;
  // Fifteen shape checks (each layer's weight then bias, then the temperature) before anything
  // is built.
  Result<PhaseToRateAutoencoder> init_from_params(std::array<LinearWeights, 7> layers,
                                                  const ad::Tensor& temperature) const;
};

struct PhaseToRateAutoencoder : ad::Module<PhaseToRateAutoencoder> {
  ad::Linear encoder_phase0, encoder_phase1;
  ad::Linear encoder_amp0, encoder_amp1;
  ad::Linear decoder0, decoder1;
  ad::Linear classifier;
  PhaseToRateConverter converter;
  std::size_t n_input = 0;
  std::size_t n_oscillators = 0;
  std::size_t hidden = 0;
  std::size_t n_classes = 0;

  static constexpr std::array<std::string_view, 7> kLayerNames{
      "encoder_phase.0", "encoder_phase.1", "encoder_amp.0", "encoder_amp.1", "decoder.0", "decoder.1", "classifier"};

  // ShapeMismatch "x" when x's width is not n_input; the rates [B, n_oscillators].
  Result<ad::Tensor> encode(const ad::Tensor& x) const;
  // (reconstruction [B, n_input], rates [B, n_oscillators]).
  Result<std::pair<ad::Tensor, ad::Tensor>> forward(const ad::Tensor& x) const;
  // forward without the reconstruction's last layer: (decoder1's input [B, hidden], rates).
  Result<std::pair<ad::Tensor, ad::Tensor>> forward_hidden(const ad::Tensor& x) const;
  // The gradient with respect to x of Σ reconstruction ⊙ g_recon + Σ rates ⊙ g_rates with the
  // parameters as constants: the bits of differentiating `forward`. Only the layers after the two
  // first hidden layers are recorded; those two are taken without a graph and their backward
  // written out. The error of `encode`.
  Result<ad::Tensor> input_gradient(const ad::Tensor& x, const ad::Tensor& g_recon, const ad::Tensor& g_rates) const;
  // Log-probabilities [B, n_classes].
  Result<ad::Tensor> classify(const ad::Tensor& x) const;

  template <class Self, class V> static void fields(Self& m, V& v) {
    v.module("encoder_phase.0", m.encoder_phase0);
    v.module("encoder_phase.1", m.encoder_phase1);
    v.module("encoder_amp.0", m.encoder_amp0);
    v.module("encoder_amp.1", m.encoder_amp1);
    v.module("decoder.0", m.decoder0);
    v.module("decoder.1", m.decoder1);
    v.module("classifier", m.classifier);
    v.module("converter", m.converter);
    for (int i = 0; i < 4; ++i) v.constant();
  }

  ad::record::Decoded<PhaseToRateAutoencoderRecordItem> read_item(ad::record::Reader& r) const;
  // A copy with the item's tensors (sizes and converter settings kept), then every shape
  // checked: the seven weights in layer order, the temperature, then every bias.
  Result<PhaseToRateAutoencoder> load_item(const PhaseToRateAutoencoderRecordItem& item) const;
};

}  // namespace velk::train
