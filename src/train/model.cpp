#include "train/model.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "autodiff/graph.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

// Inside a stoppable forward scope, counts one layer's making or copy (the allocations and
// bookkeeping of its parameters) on the scope: true when the scope has stopped, and the model
// being made is to be dropped unfinished. A model of many small layers is long in its count of
// layers alone.
bool layer_copy_stopped() { return ad::skipped_in_stopped_forward(kInterruptStepWork); }

}  // namespace

Result<DERIroModelConfig> DERIroModelConfig::make(std::size_t n_resonances, std::size_t n_dims,
                                                  std::size_t n_concepts, std::size_t n_layers, std::size_t n_steps,
                                                  double dt) {
  if (n_resonances == 0) return std::unexpected(TrainError::empty_band("resonances"));
  if (n_dims == 0) return std::unexpected(TrainError::empty_band("dims"));
  if (n_concepts == 0) return std::unexpected(TrainError::empty_band("concepts"));
  if (n_layers == 0) return std::unexpected(TrainError::invalid_step_count("n_layers", 0));
  if (n_steps == 0) return std::unexpected(TrainError::invalid_step_count("n_steps", 0));
  if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(TrainError::invalid_timestep(dt));
  return DERIroModelConfig{n_resonances, n_dims, n_concepts, n_layers, n_steps, dt};
}

ResonanceLayerConfig DERIroModelConfig::resonance_config(std::size_t width) const {
  ResonanceLayerConfig c;
  c.n_oscillators = n_resonances;
  c.n_dims = width;
  c.n_steps = n_steps;
  c.dt = dt;
  c.decay_rate = 0.1;
  c.freq_adaptation_rate = 0.01;
  if (auto ok = c.validate(); !ok)
    invariant_failed("resonance hyperparameters are validated by the model config constructor", ok.error());
  return c;
}

std::size_t DERIroModelConfig::require_parameter_memory() const {
  // Per resonance layer: 2 N*N + width*N + 2 N; per normalisation 2 N; the readout N*C + C.
  const std::size_t n = n_resonances;
  const std::size_t nn = size_product({n, n});
  const std::size_t layer = size_sum({size_product({nn, 2}), size_product({n, 4})});
  // stacked layers: (n_layers - 1) * (layer + N*N); the input layer: layer + n_dims*N
  const std::size_t total = size_sum({size_product({size_sum({layer, nn}), n_layers - 1}), size_product({n_dims, n}),
                                      layer, size_product({size_sum({n, 1}), n_concepts})});
  // The parameters, and while one matrix is drawn up to three more of its size: the drawn values,
  // their tensor and the off-diagonal mask with the masked copy ([N, N], or [n_dims, N] for the
  // input projection). A holder of the frozen model also keeps, per resonance layer, the masked
  // coupling, the stacked [2N, N] weights and their two packed forms: 7 [N, N].
  velk::require_memory(
      size_sum({total, size_product({n, std::max(n, n_dims), 3}), size_product({nn, n_layers, 7})}), sizeof(double));
  return total;
}

DERIroModel DERIroModelConfig::init(Seed& seed) const {
  DERIroModel m;
  m.input_layer = resonance_config(n_dims).init(seed);
  const ResonanceLayerConfig inner = resonance_config(n_resonances);
  // Inside a stoppable forward scope each layer counts its bookkeeping on it, besides its draws;
  // once it has stopped the model is left unfinished (the caller drops it and its seed).
  m.stacked_layers.reserve(n_layers - 1);
  for (std::size_t i = 1; i < n_layers; ++i) {
    if (layer_copy_stopped()) return m;
    m.stacked_layers.push_back(inner.init(seed));
  }
  m.layer_norms.reserve(n_layers);
  for (std::size_t i = 0; i < n_layers; ++i) {
    if (layer_copy_stopped()) return m;
    m.layer_norms.push_back(ad::LayerNorm::init(n_resonances, 1e-5));
  }
  m.concept_proj = seeded_linear(n_resonances, n_concepts, true, seed);
  m.n_resonances = n_resonances;
  m.n_dims = n_dims;
  m.n_concepts = n_concepts;
  m.n_layers = n_layers;
  return m;
}

Result<DERIroModel> DERIroModelConfig::init_from_params(ResonanceLayerParams input,
                                                        std::vector<ResonanceLayerParams> stacked,
                                                        std::vector<LayerNormWeights> norms,
                                                        LinearWeights readout) const {
  const std::size_t n = n_resonances;
  if (n_layers != stacked.size() + 1)
    return std::unexpected(TrainError::shape_mismatch("stacked_layers", {n_layers - 1}, {stacked.size()}));
  if (n_layers != norms.size())
    return std::unexpected(TrainError::shape_mismatch("layer_norms", {n_layers}, {norms.size()}));
  DERIroModel m;
  auto first = resonance_config(n_dims).init_from_params(std::move(input));
  if (!first) return std::unexpected(first.error());
  m.input_layer = std::move(*first);
  const ResonanceLayerConfig inner = resonance_config(n);
  for (auto& p : stacked) {
    auto l = inner.init_from_params(std::move(p));
    if (!l) return std::unexpected(l.error());
    m.stacked_layers.push_back(std::move(*l));
  }
  for (auto& w : norms) {
    if (w.gamma.numel() != n) return std::unexpected(TrainError::shape_mismatch("layer_norm.gamma", {n}, {w.gamma.numel()}));
    if (w.beta.numel() != n) return std::unexpected(TrainError::shape_mismatch("layer_norm.beta", {n}, {w.beta.numel()}));
    m.layer_norms.emplace_back(ad::Param(w.gamma.detach()), ad::Param(w.beta.detach()), 1e-5);
  }
  if (auto ok = check_dims<2>("concept_proj", dims<2>(readout.weight), {n_concepts, n}); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_dims<1>("concept_proj", {readout.bias.numel()}, {n_concepts}); !ok)
    return std::unexpected(ok.error());
  m.concept_proj = linear_from_weights(std::move(readout));
  m.n_resonances = n;
  m.n_dims = n_dims;
  m.n_concepts = n_concepts;
  m.n_layers = n_layers;
  return m;
}

Result<Tensor> DERIroModel::forward(const Tensor& x) const {
  const std::size_t b = x.dim(0);
  if (x.dim(1) != n_dims) return std::unexpected(TrainError::shape_mismatch("x", {b, n_dims}, x.shape()));
  auto h = input_layer.forward(x);
  if (!h) return h;
  Tensor z = layer_norms[0].forward(*h);
  // The stacked layers ask the interrupt probe as one loop (each layer's own steps only ask when
  // they are many).
  InterruptCounter stop;
  for (std::size_t i = 0; i < stacked_layers.size(); ++i) {
    const ResonanceLayer& layer = stacked_layers[i];
    if (stop.tick(interrupt_work({layer.n_steps, layer.step_work(b)}) + kInterruptStepWork))
      return std::unexpected(TrainError::interrupted());
    auto next = layer.forward(z);
    if (!next) return next;
    z = layer_norms[i + 1].forward(*next);
  }
  const Tensor logits = ad::clamp(concept_proj.forward(z), -50.0, 50.0);
  return ad::log_softmax(logits, 1);
}

namespace {

// The sizes of `m` in an otherwise empty model, which the copies below fill layer by layer (a copy
// of the whole model first would copy every layer once more).
DERIroModel sized_like(const DERIroModel& m) {
  DERIroModel out;
  out.n_resonances = m.n_resonances;
  out.n_dims = m.n_dims;
  out.n_concepts = m.n_concepts;
  out.n_layers = m.n_layers;
  return out;
}

// Each layer of `from` through `copy`, appended to `to` one by one, each counted on the stoppable
// scope: false when the scope stopped (`to` then holds the copies made so far).
template <class T, class Copy>
bool copy_layers(std::vector<T>& to, const std::vector<T>& from, Copy copy) {
  to.reserve(from.size());
  for (const auto& l : from) {
    if (layer_copy_stopped()) return false;
    to.push_back(copy(l));
  }
  return true;
}

}  // namespace

DERIroModel DERIroModel::inner() const {
  DERIroModel m = sized_like(*this);
  m.input_layer = input_layer.inner();
  if (!copy_layers(m.stacked_layers, stacked_layers, [](const auto& l) { return l.inner(); }) ||
      !copy_layers(m.layer_norms, layer_norms, [](const auto& n) { return n.inner(); }))
    return m;
  m.concept_proj = concept_proj.inner();
  return m;
}

DERIroModel DERIroModel::frozen_with_weights() const {
  DERIroModel m = sized_like(*this);
  m.input_layer = input_layer.frozen_with_weights();
  if (!copy_layers(m.stacked_layers, stacked_layers, [](const auto& l) { return l.frozen_with_weights(); }) ||
      !copy_layers(m.layer_norms, layer_norms, [](const auto& n) { return n.inner(); }))
    return m;
  m.concept_proj = concept_proj.inner();
  return m;
}

void DERIroModel::write_record(ad::record::Writer& w) const {
  input_layer.write_record(w);
  w.uint(stacked_layers.size());
  for (const auto& l : stacked_layers) l.write_record(w);
  w.uint(layer_norms.size());
  for (const auto& n : layer_norms) n.write_record(w);
  concept_proj.write_record(w);
  for (int i = 0; i < 4; ++i) w.constant();
}

ad::record::Decoded<DERIroModelRecordItem> DERIroModel::read_record(ad::record::Reader& r) const {
  DERIroModelRecordItem item;
  auto first = input_layer.read_record(r);
  if (!first) return std::unexpected(std::move(first.error()));
  item.input_layer = std::move(*first);
  auto count = r.list_count();
  if (!count) return std::unexpected(std::move(count.error()));
  // (A sizing reader's walk keeps no entry: its item is dropped unused.)
  for (std::uint64_t i = 0; i < *count; ++i) {  // each entry consumes input: the count cannot run away
    auto l = input_layer.read_record(r);
    if (!l) return std::unexpected(std::move(l.error()));
    if (!r.sizing()) item.stacked_layers.push_back(std::move(*l));
  }
  count = r.list_count();
  if (!count) return std::unexpected(std::move(count.error()));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto n = r.layer_norm();
    if (!n) return std::unexpected(std::move(n.error()));
    if (!r.sizing()) item.layer_norms.push_back(std::move(*n));
  }
  auto proj = r.linear();
  if (!proj) return std::unexpected(std::move(proj.error()));
  item.concept_proj = std::move(*proj);
  for (int i = 0; i < 4; ++i) r.constant();
  return item;
}

Result<DERIroModel> DERIroModel::load_record(const DERIroModelRecordItem& item) const {
  // Inside a stoppable forward scope that stops, the copy is returned unfinished (the caller sees
  // the stop and drops it).
  DERIroModel m = sized_like(*this);
  auto first = train::load_record(input_layer, item.input_layer);
  if (!first) return std::unexpected(first.error());
  m.input_layer = std::move(*first);
  if (item.stacked_layers.size() != n_layers - 1)
    return std::unexpected(TrainError::shape_mismatch("stacked_layers", {n_layers - 1}, {item.stacked_layers.size()}));
  m.stacked_layers.reserve(stacked_layers.size());
  for (std::size_t i = 0; i < item.stacked_layers.size(); ++i) {
    if (layer_copy_stopped()) return m;
    auto l = train::load_record(stacked_layers[i], item.stacked_layers[i]);
    if (!l) return std::unexpected(l.error());
    m.stacked_layers.push_back(std::move(*l));
  }
  if (item.layer_norms.size() != n_layers)
    return std::unexpected(TrainError::shape_mismatch("layer_norms", {n_layers}, {item.layer_norms.size()}));
  m.layer_norms.reserve(layer_norms.size());
  for (std::size_t i = 0; i < item.layer_norms.size(); ++i) {
    if (layer_copy_stopped()) return m;
    ad::LayerNorm n = layer_norms[i];
    n.gamma = ad::load_param_record(n.gamma, item.layer_norms[i].gamma);
    n.beta = ad::load_param_record(n.beta, item.layer_norms[i].beta);
    m.layer_norms.push_back(std::move(n));
  }
  m.concept_proj = concept_proj;
  m.concept_proj.weight = ad::load_param_record(concept_proj.weight, item.concept_proj.weight);
  if (item.concept_proj.bias)
    m.concept_proj.bias = ad::load_param_record(concept_proj.bias.value_or(ad::Param()), *item.concept_proj.bias);
  else
    m.concept_proj.bias.reset();
  return m;
}

Result<void> DERIroModel::validate_loaded() const {
  const std::size_t n = n_resonances;
  // Inside a stoppable forward scope the layers count on it, a few units each; once it has
  // stopped the check ends at once (the caller sees the stop and drops the model).
  constexpr std::uint64_t kLayerCheckWork = 64;
  if (auto ok = check_shapes(input_layer); !ok) return ok;
  for (const auto& l : stacked_layers) {
    if (ad::skipped_in_stopped_forward(kLayerCheckWork)) return {};
    if (auto ok = check_shapes(l); !ok) return ok;
  }
  for (const auto& norm : layer_norms) {
    if (ad::skipped_in_stopped_forward(kLayerCheckWork)) return {};
    const Shape& g = norm.gamma.shape();
    if (g != Shape{n}) return std::unexpected(TrainError::shape_mismatch("layer_norm.gamma", {n}, {ad::shape_numel(g)}));
    const Shape& b = norm.beta.shape();
    if (b != Shape{n}) return std::unexpected(TrainError::shape_mismatch("layer_norm.beta", {n}, {ad::shape_numel(b)}));
  }
  const auto [out, in] = linear_dims(concept_proj);
  if (out != n_concepts || in != n)
    return std::unexpected(TrainError::shape_mismatch("concept_proj", {n_concepts, n}, {out, in}));
  // A readout without its bias, or with one of another length, cannot be used: refused too.
  if (!concept_proj.bias) return std::unexpected(TrainError::shape_mismatch("concept_proj", {n_concepts}, {}));
  if (concept_proj.bias->shape() != Shape{n_concepts})
    return std::unexpected(
        TrainError::shape_mismatch("concept_proj", {n_concepts}, {ad::shape_numel(concept_proj.bias->shape())}));
  return {};
}

}  // namespace velk::train
