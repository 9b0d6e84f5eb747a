// Binding module "train_model": the full stacked concept model bridge and its backward context.
//
// The bridge owns its model. `forward` returns the log-probabilities with a context that keeps a
// frozen copy of the model and the input; each `backward` recomputes the forward pass over a
// fresh input leaf and returns the input's gradient only (the canonical parameters live in
// PyTorch and reach the model through `load_torch_weights`).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "autodiff/tensor.hpp"
#include "base/memory.hpp"
#include "dynamics/seed.hpp"
#include "py/core.hpp"
#include "py/linear_weights.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/model.hpp"

namespace velk::py {

namespace {

using ad::Shape;
using ad::Tensor;
using velk::train::DERIroModel;
using velk::train::DERIroModelConfig;

struct DERIroModelBridge {
  DERIroModelConfig config;
  DERIroModel model;
  // The model with constant parameters and its packed product operands, made when the model is
  // replaced: what every forward pass and every context runs (a context shares it).
  std::shared_ptr<const DERIroModel> frozen;

  void replace(DERIroModel m) {
    frozen = std::make_shared<const DERIroModel>(stoppable_forward([&] { return m.frozen_with_weights(); }));
    model = std::move(m);
  }
};

struct DERIroModelCtx {
  std::shared_ptr<const DERIroModel> model;  // frozen: its parameters take no gradient
  Tensor x;
  Shape out_shape;
};

DERIroModelBridge model_new(Args& a) {
  const std::uint64_t n_resonances = a.get_or<std::uint64_t>("n_resonances", 64);
  const std::uint64_t n_dims = a.get_or<std::uint64_t>("n_dims", 256);
  const std::uint64_t n_concepts = a.get_or<std::uint64_t>("n_concepts", 10);
  const std::uint64_t n_layers = a.get_or<std::uint64_t>("n_layers", 4);
  const std::uint64_t n_steps = a.get_or<std::uint64_t>("n_steps", 10);
  const double dt = a.get_or<double>("dt", 0.01);
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  const DERIroModelConfig config =
      unwrap(DERIroModelConfig::make(n_resonances, n_dims, n_concepts, n_layers, n_steps, dt));
  config.require_parameter_memory();
  Seed seed(counter, key);
  DERIroModelBridge bridge{config, {}, {}};
  // The draws and the frozen form's products ask the interrupt probe (KeyboardInterrupt when it
  // says stop).
  bridge.replace(stoppable_forward([&] { return config.init(seed); }));
  return bridge;
}

pyb::object model_forward(DERIroModelBridge& self, Args& a) {
  const Tensor x = tensor_from_dlpack(a["x"], 2);
  Tensor out = unwrap(stoppable_forward([&] { return self.frozen->forward(x); }));
  Shape out_shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  return pyb::make_tuple(capsule, make(DERIroModelCtx{self.frozen, x, std::move(out_shape)}));
}

// The recomputed graph of every resonance layer keeps, per step and [batch, N] element, the saved
// sines, cosines, u, v, pair products and amplitude (9 values); around the steps, its initial
// state, layer normalisation and gradient buffers about 12 more, and its stacked coupling and
// modulation 2 [N, N]. The parameters are frozen, so no parameter gradient is formed. The input
// gradient and its export come to 2 [batch, n_dims].
void require_graph_memory(const DERIroModel& m, std::size_t batch, std::size_t n_steps) {
  const std::size_t n = m.n_resonances;
  const std::size_t per_element = velk::size_sum({velk::size_product({n_steps, 9}), 12});
  const std::size_t per_layer =
      velk::size_sum({velk::size_product({batch, n, per_element}), velk::size_product({n, n, 2})});
  velk::require_memory(velk::size_sum({velk::size_product({per_layer, m.n_layers}), velk::size_product({batch, m.n_dims, 2})}),
                       sizeof(double));
}

pyb::object model_ctx_backward(DERIroModelCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  require_graph_memory(*self.model, self.x.dim(0), self.model->input_layer.n_steps);
  const Tensor x = self.x.require_grad();
  const Tensor out = unwrap_recomputed(recorded_stoppable([&] { return self.model->forward(x); }), "saved DERIroModel forward shape remains valid");
  std::optional<Tensor> gx = std::move(gradients_of(ad::sum(ad::mul(out, g)), nullptr, {&x})[0]);
  if (!gx) raise_value("internal error: no gradient recorded for the DERIroModel input");
  return export_tensor(std::move(*gx));
}

// Positions 5j .. 5j + 4: one resonance layer in PyTorch layout (input_proj.weight [N, width]).
velk::train::ResonanceLayerParams resonance_params(const std::vector<pyb::object>& w, std::size_t j) {
  Tensor coupling = tensor_from_dlpack(w[5 * j], 2);
  Tensor decay = tensor_from_dlpack(w[5 * j + 1], 1);
  Tensor input_proj = tensor_from_dlpack(w[5 * j + 2], 2);
  Tensor modulation = tensor_from_dlpack(w[5 * j + 3], 2);
  Tensor base_frequency = tensor_from_dlpack(w[5 * j + 4], 1);
  return {std::move(coupling), std::move(decay), transposed(input_proj), std::move(modulation),
          std::move(base_frequency)};
}

pyb::object model_load_torch_weights(DERIroModelBridge& self, Args& a) {
  const std::vector<pyb::object> w = to_sequence(a["weights"], "weights");
  const std::size_t layers = self.config.n_layers;
  const std::size_t expected = 7 * layers + 2;
  if (w.size() != expected)
    raise_value("expected " + std::to_string(expected) + " weight tensors for n_layers=" + std::to_string(layers) +
                ", got " + std::to_string(w.size()));
  velk::train::ResonanceLayerParams input = resonance_params(w, 0);
  std::vector<velk::train::ResonanceLayerParams> stacked;
  for (std::size_t j = 1; j < layers; ++j) stacked.push_back(resonance_params(w, j));
  std::vector<velk::train::LayerNormWeights> norms;
  for (std::size_t l = 0; l < layers; ++l) {
    Tensor gamma = tensor_from_dlpack(w[5 * layers + 2 * l], 1);
    Tensor beta = tensor_from_dlpack(w[5 * layers + 2 * l + 1], 1);
    norms.push_back({std::move(gamma), std::move(beta)});
  }
  velk::train::LinearWeights readout = decode_linear_weights(w[7 * layers], w[7 * layers + 1]);
  // The readout's transpose asks the interrupt probe through the scope.
  self.replace(unwrap(recorded_stoppable([&] {
    return self.config.init_from_params(std::move(input), std::move(stacked), std::move(norms), std::move(readout));
  })));
  return pyb::none();
}

pyb::object model_state_dict(DERIroModelBridge& self, Args&) { return state_dict(self.model); }

// What frozen_with_weights builds beside the parameters: per resonance layer the masked coupling
// and its product operand stacked with the modulation (three N x N blocks).
std::size_t frozen_bytes(const DERIroModel& m) {
  std::size_t n = size_product({m.input_layer.coupling.val().numel(), 3, sizeof(double)});
  for (const auto& l : m.stacked_layers) n = size_sum({n, size_product({l.coupling.val().numel(), 3, sizeof(double)})});
  return n;
}

// Decode into a copy, check every shape (the readout bias included), build its frozen form, and
// only then replace the model.
pyb::object model_load_state_dict(DERIroModelBridge& self, Args& a) {
  DERIroModel m = loaded_checkpoint(self.model, a["bytes"], LoadRefusal::plain(),
                                    [](const DERIroModel& l) { return l.validate_loaded(); }, read_record_step,
                                    load_record_step, frozen_bytes(self.model));
  self.replace(std::move(m));
  return pyb::none();
}

using Bridge = DERIroModelBridge;

}  // namespace

void register_train_model(pyb::module_& m) {
  Class<DERIroModelBridge>("DERIroModelBridge",
                           "DERIroModelBridge(n_resonances=64, n_dims=256, n_concepts=10, n_layers=4, n_steps=10, "
                           "dt=0.01, seed_counter=0, seed_key=0)",
                           "Full trainable DERIro model bridge.")
      .init<model_new>()
      .thread_bound()
      .getter<field<&Bridge::config, &DERIroModelConfig::n_resonances>>("n_resonances")
      .getter<field<&Bridge::config, &DERIroModelConfig::n_dims>>("n_dims")
      .getter<field<&Bridge::config, &DERIroModelConfig::n_concepts>>("n_concepts")
      .getter<field<&Bridge::config, &DERIroModelConfig::n_layers>>("n_layers")
      .method<model_forward>("forward($self, x)")
      .method<model_load_torch_weights, Borrow::Exclusive>(
          "load_torch_weights($self, weights)",
          "Replaces every parameter with 7 * n_layers + 2 tensors in PyTorch layout, in this order: for each "
          "resonance layer j (the input layer first) its coupling [n_osc, n_osc], decay [n_osc], input_proj.weight "
          "[n_osc, n_dims] (the input layer) or [n_osc, n_osc] (the others), modulation [n_osc, n_osc] and "
          "base_frequency [n_osc]; then for each LayerNorm its weight (gamma) [n_osc] and bias (beta) [n_osc]; then "
          "the concept readout's weight [n_concepts, n_resonances] and bias [n_concepts].")
      .method<model_state_dict>("state_dict($self)")
      .method<model_load_state_dict, Borrow::Exclusive>("load_state_dict($self, bytes)")
      .add_to(m);
  add_context<DERIroModelCtx, model_ctx_backward>(m, "DERIroModelCtx", "DERIroModelBridge",
                                                  "backward($self, grad_output)", {});
}

}  // namespace velk::py
