// The full stacked concept model: an input resonance layer over the feature vector, n_layers - 1
// further resonance layers over the amplitudes, a layer normalisation after every resonance
// layer, and a dense readout to concept log-probabilities (logits clamped to [-50, 50]).
//
//   auto config = DERIroModelConfig::make(64, 256, 10, 4, 10, 0.01);   // validated
//   Seed seed(0, 0);
//   DERIroModel model = config->init(seed);
//   Result<ad::Tensor> logp = model.forward(x);                           // x [batch, 256]
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "autodiff/dropped.hpp"
#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"
#include "train/layers.hpp"
#include "train/linear_weights.hpp"

namespace velk::train {

struct DERIroModel;

// One layer normalisation's explicit tensors, both [N].
struct LayerNormWeights {
  ad::Tensor gamma;
  ad::Tensor beta;
};

struct DERIroModelConfig {
  std::size_t n_resonances = 0;
  std::size_t n_dims = 0;
  std::size_t n_concepts = 0;
  std::size_t n_layers = 0;
  std::size_t n_steps = 0;
  double dt = 0.01;

  // First failure of: EmptyBand "resonances", "dims", "concepts"; InvalidStepCount "n_layers",
  // "n_steps"; InvalidTimestep.
  static Result<DERIroModelConfig> make(std::size_t n_resonances, std::size_t n_dims, std::size_t n_concepts,
                                        std::size_t n_layers, std::size_t n_steps, double dt);

  // Every resonance layer's configuration for an input of `width` (decay 0.1, adaptation 0.01).
  ResonanceLayerConfig resonance_config(std::size_t width) const;
  // The number of parameter values of the model; throws MemoryRefusal (a std::bad_alloc) when
  // the count overflows or the parameters with their drawn copies and the frozen model's packed
  // weights cannot fit in memory.
  std::size_t require_parameter_memory() const;

  // Draws, in order: the input layer, each stacked layer, then the readout's weight and bias.
  DERIroModel init(Seed& seed) const;
  Result<DERIroModel> init_from_params(ResonanceLayerParams input, std::vector<ResonanceLayerParams> stacked,
                                       std::vector<LayerNormWeights> norms, LinearWeights readout) const;
};

// The checkpoint item: input layer, stacked layers (a list), layer normalisations (a list), the
// readout, then four constants (the sizes).
// (The lists of layers, here and in the model, are dropped a part at a time when long.)
struct DERIroModelRecordItem {
  ad::ModuleRecord input_layer;
  ad::PartedList<ad::ModuleRecord> stacked_layers;
  ad::PartedList<ad::record::LayerNormRecord> layer_norms;
  ad::record::LinearRecord concept_proj;
};

struct DERIroModel {
  ResonanceLayer input_layer;
  ad::PartedList<ResonanceLayer> stacked_layers;
  ad::PartedList<ad::LayerNorm> layer_norms;
  ad::Linear concept_proj;
  std::size_t n_resonances = 0;
  std::size_t n_dims = 0;
  std::size_t n_concepts = 0;
  std::size_t n_layers = 0;

  // ShapeMismatch "x" when x's width is not n_dims; log-probabilities [batch, n_concepts].
  Result<ad::Tensor> forward(const ad::Tensor& x) const;
  // Parameters keep identities and share values; sizes are copied.
  DERIroModel clone() const { return *this; }
  // A copy whose parameters are plain values (same identities, no gradients): what a backward
  // context recomputes with, as only the input's gradient is wanted. Inside a stoppable forward
  // scope it counts its layers on the scope, and a copy the scope stops is left unfinished.
  DERIroModel inner() const;
  // `inner` whose resonance layers keep their masked couplings and packed product operands: for
  // a holder that runs many passes over the same values (unfinished as `inner` is).
  DERIroModel frozen_with_weights() const;

  template <class F> void for_each_param(F&& f) const {
    input_layer.for_each_param(f);
    for (const auto& l : stacked_layers) l.for_each_param(f);
    for (const auto& n : layer_norms) n.for_each_param(f);
    concept_proj.for_each_param(f);
  }

  void write_record(ad::record::Writer& w) const;
  // Decodes the item entry by entry (list counts are not trusted for any reservation).
  ad::record::Decoded<DERIroModelRecordItem> read_record(ad::record::Reader& r) const;
  // A copy with the item's parameters: ShapeMismatch "stacked_layers" / "layer_norms" for list
  // lengths other than n_layers - 1 / n_layers; constants are kept. Inside a stoppable forward
  // scope it counts its layers on the scope, and a copy the scope stops is left unfinished.
  Result<DERIroModel> load_record(const DERIroModelRecordItem& item) const;
  // Every shape against the sizes, in field order: the resonance layers, "layer_norm.gamma" /
  // "layer_norm.beta", "concept_proj" ([n_concepts, N] in PyTorch order), then the readout bias
  // ("concept_proj", expected [n_concepts], got [] when absent). Inside a stoppable forward scope
  // it counts its layers on the scope, and ends without a finding once the scope has stopped.
  Result<void> validate_loaded() const;
};

}  // namespace velk::train
