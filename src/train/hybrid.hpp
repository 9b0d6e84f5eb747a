// The hybrid oscillator-attention classifier: feature vectors become one token per oscillator of a
// discrete delta/theta/gamma band network and an initial phase per token; each hybrid layer
// advances the band network, then applies pre-norm oscillatory attention whose coherence bias
// uses the evolved phases, then a pre-norm feed-forward block (both residual). The tokens are
// averaged, normalised and classified by a two-layer head into log-probabilities.
//
// The phases depend on the input only through `phase_init`; the band amplitudes never reach the
// output (the band step does not read them into the phases, and only phases feed attention).
#pragma once
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "autodiff/dropped.hpp"
#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/attention.hpp"
#include "train/bands.hpp"
#include "train/error.hpp"

namespace velk::train {

struct HybridDERIroV2;

struct HybridDERIroV2Config {
  std::size_t n_input = 0;
  std::size_t n_classes = 0;
  std::size_t d_model = 64;
  std::size_t n_heads = 4;
  std::size_t n_layers = 2;
  std::size_t n_delta = 4, n_theta = 8, n_gamma = 32;
  std::size_t n_discrete_steps = 5;
  double coupling_strength = 2.0;
  double pac_depth = 0.3;
  double dropout = 0.0;

  // The checks, in order: n_input, n_classes, n_layers, d_model, n_heads (EmptyBand), d_model a
  // multiple of n_heads (IndivisibleHeads), dropout in [0, 1) (InvalidDropout), the band sizes
  // (EmptyBand "delta", "theta", "gamma"), coupling_strength and pac_depth finite
  // (NonFiniteParameter), n_discrete_steps >= 1 (InvalidStepCount).
  static Result<HybridDERIroV2Config> with_params(std::size_t n_input, std::size_t n_classes, std::size_t d_model,
                                                  std::size_t n_heads, std::size_t n_layers, double dropout,
                                                  std::size_t n_delta, std::size_t n_theta, std::size_t n_gamma,
                                                  double coupling_strength, double pac_depth,
                                                  std::size_t n_discrete_steps);

  // n_delta + n_theta + n_gamma, or nullopt when the sum overflows.
  std::optional<std::size_t> n_tokens() const;
  // The number of parameter values of the model, or nullopt when it overflows.
  std::optional<std::size_t> parameter_count() const;

  // Seeded construction: input_proj, phase_init, the band network, then per layer the attention
  // module, both feed-forward layers (and the two norms, which draw nothing), then the classifier.
  // Inside a stoppable forward scope each layer counts on it, and a model the scope stops is left
  // unfinished (the caller drops it and its seed).
  HybridDERIroV2 init(Seed& seed) const;
};

// The decoded checkpoint item (lists as read, before any length check).
// (The per-layer lists, here and in the model, are dropped a part at a time when long.)
struct HybridDERIroV2Record {
  ad::ModuleRecord input_proj, phase_init;
  ad::ModuleRecord band_network;
  ad::PartedList<ad::ModuleRecord> attention_layers;
  ad::PartedList<std::array<ad::ModuleRecord, 2>> ffn_layers;
  ad::PartedList<ad::ModuleRecord> attention_norms, ffn_norms;
  ad::ModuleRecord final_norm;
  std::array<ad::ModuleRecord, 2> classifier;
};

struct HybridDERIroV2 {
  ad::Linear input_proj;  // [n_input, T * D]
  ad::Linear phase_init;  // [n_input, T * H]
  DiscreteDeltaThetaGamma band_network;
  ad::PartedList<OscillatoryAttention> attention_layers;
  ad::PartedList<std::array<ad::Linear, 2>> ffn_layers;  // D -> 4D, 4D -> D
  ad::PartedList<ad::LayerNorm> attention_norms, ffn_norms;
  ad::LayerNorm final_norm;
  std::array<ad::Linear, 2> classifier;  // D -> D, D -> n_classes
  ad::Dropout dropout;
  std::size_t n_input = 0, n_classes = 0, d_model = 0, n_heads = 0, n_layers = 0, n_tokens = 0,
              n_discrete_steps = 0;

  // x [B, n_input] -> log-probabilities [B, n_classes]; ShapeMismatch "x" for another width.
  std::expected<ad::Tensor, TrainError> forward(const ad::Tensor& x) const;

  HybridDERIroV2 clone() const { return *this; }
  // A copy whose parameters are plain values (no gradient tracking). Inside a stoppable forward
  // scope it counts its layers on the scope, and a copy the scope stops is left unfinished.
  HybridDERIroV2 inner() const;

  // Checkpoint item: seventeen elements (the per-layer lists with their lengths, eight constants).
  void write_record(ad::record::Writer& w) const;
  ad::record::Decoded<HybridDERIroV2Record> read_record(ad::record::Reader& r) const;
  // A copy loaded from a decoded item: per-layer lists of another length are refused first
  // (ShapeMismatch named after the list, expected [n_layers]), then a bias present on one side
  // only. Constants keep the configured values; shapes are checked by `shape_mismatch`. Inside a
  // stoppable forward scope it counts its layers on the scope, and a copy the scope stops is left
  // unfinished.
  std::expected<HybridDERIroV2, ad::ShapeMismatch> load_record(const HybridDERIroV2Record& item) const;
  // The first tensor whose shape differs from the configured one: input_proj.weight,
  // phase_init.weight, both classifier weights, every ffn_layers[i][0].weight, each attention
  // module's checks; then the remaining tensors (biases, the band network, the second
  // feed-forward weights, the layer norms). Inside a stoppable forward scope it counts its layers
  // on the scope, and ends without a finding once the scope has stopped.
  std::optional<ad::ShapeMismatch> shape_mismatch() const;
};

}  // namespace velk::train
