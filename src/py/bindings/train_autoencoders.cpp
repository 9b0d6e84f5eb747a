// Binding module "train_autoencoders": the phase-to-rate converter, the phase-to-rate
// autoencoder and the dense autoencoder, each with its backward contexts.
//
// A bridge owns its module and returns input gradients only. Every forward method runs without a
// graph; its context keeps the module as it was at that call, frozen (no parameter gradient is
// formed), and the inputs. Each `backward` recomputes the forward pass over fresh input leaves, so
// later loads do not reach a context and it may be called any number of times.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autodiff/tensor.hpp"
#include "base/memory.hpp"
#include "dynamics/seed.hpp"
#include "py/core.hpp"
#include "py/linear_weights.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/autoencoders.hpp"

namespace velk::py {

namespace {

using ad::Shape;
using ad::Tensor;
using velk::train::DenseAutoencoder;
using velk::train::DenseAutoencoderConfig;
using velk::train::LinearWeights;
using velk::train::PhaseToRateAutoencoder;
using velk::train::PhaseToRateAutoencoderConfig;
using velk::train::PhaseToRateConverter;
using velk::train::PhaseToRateConverterConfig;
using velk::train::PhaseToRateMode;

constexpr const char* kNoInputGradient = "internal error: no gradient recorded for an autoencoder input";

// Saved inputs passed the same checks at forward time, so a recomputation cannot fail.
template <class T>
T recomputed(velk::train::Result<T>&& r) {
  return unwrap_recomputed(std::move(r), "saved forward shapes remain valid");
}

// The exported gradient of an input (a gradient of gradients_of).
pyb::object input_grad(std::optional<Tensor>& g) {
  if (!g) raise_value(kNoInputGradient);
  return export_tensor(std::move(*g));
}

// An autoencoder's checkpoint: its own item reader and a load that checks every shape itself
// (naming a missing bias after its layer), the error in its plain text.
template <class M>
void load_autoencoder_checkpoint(M& model, pyb::handle obj) {
  load_checkpoint(
      model, obj, LoadRefusal::plain(), no_further_check,
      [](const M& m, ad::record::Reader& r) { return m.read_item(r); },
      [](const M& m, const auto& item) { return m.load_item(item); });
}

// ---------------------------------------------------------------- converter

struct PhaseToRateConverterBridge {
  PhaseToRateConverter converter;
};

struct PhaseToRateConverterCtx {
  PhaseToRateConverter converter;
  Tensor phase, amplitude;
  Shape out_shape;
};

PhaseToRateConverterBridge converter_new(Args& a) {
  const std::uint64_t n = a.get<std::uint64_t>("n_oscillators");
  const std::string mode_text = a.get_or<std::string>("mode", "soft");
  const double sparsity = a.get_or<double>("sparsity", 0.1);
  const double initial_temperature = a.get_or<double>("initial_temperature", 1.0);
  const PhaseToRateMode mode = unwrap(velk::train::parse_phase_to_rate_mode(mode_text));
  const PhaseToRateConverterConfig config = unwrap(PhaseToRateConverterConfig::make(n, sparsity, initial_temperature, mode));
  return {config.init()};
}

// Tensors of the input's shape that a conversion holds at its peak, besides its two inputs: the
// rate's four steps (cosine, shift, halving, product) while they make the rate, then the rate
// with the softmax's or the winner mask's three; the annealed mode holds both rules' at once.
// Recorded for a backward pass, every step stays in the graph, with the gradient flowing back,
// the incoming gradient and the two input gradients.
std::size_t converter_forward_kept(PhaseToRateMode mode) { return mode == PhaseToRateMode::Annealed ? 8 : 6; }
std::size_t converter_backward_kept(PhaseToRateMode mode) { return mode == PhaseToRateMode::Annealed ? 24 : 15; }

void require_converter_memory(const Tensor& phase, std::size_t kept) {
  velk::require_memory(velk::size_product({ad::shape_numel(phase.shape()), kept}), sizeof(double));
}

pyb::object converter_forward(PhaseToRateConverterBridge& self, Args& a) {
  Tensor phase = tensor_from_dlpack(a["phase"], 2);
  Tensor amplitude = tensor_from_dlpack(a["amplitude"], 2);
  // The two inputs and the conversion's tensors. (A shape the conversion refuses is refused by
  // it, unless it could not be held anyway.)
  require_converter_memory(phase, velk::size_sum({2, converter_forward_kept(self.converter.mode)}));
  Tensor rates = unwrap(stoppable_forward([&] { return self.converter.forward(phase, amplitude); }));
  Shape out_shape = rates.shape();
  pyb::object capsule = export_tensor(std::move(rates));
  return pyb::make_tuple(capsule, make(PhaseToRateConverterCtx{frozen_copy(self.converter), std::move(phase),
                                                               std::move(amplitude), std::move(out_shape)}));
}

pyb::object converter_ctx_backward(PhaseToRateConverterCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  require_converter_memory(self.phase, converter_backward_kept(self.converter.mode));
  const Tensor phase = self.phase.require_grad();
  const Tensor amplitude = self.amplitude.require_grad();
  const Tensor rates = recomputed(recorded_stoppable([&] { return self.converter.forward(phase, amplitude); }));
  auto grads = gradients_of(rates, &g, {&phase, &amplitude});
  pyb::object gp = input_grad(grads[0]);
  pyb::object ga = input_grad(grads[1]);
  return pyb::make_tuple(gp, ga);
}

pyb::object converter_state_dict(PhaseToRateConverterBridge& self, Args&) { return state_dict(self.converter.clone()); }

// Only the temperature is taken; the receiver keeps its size, sparsity and mode.
pyb::object converter_load_state_dict(PhaseToRateConverterBridge& self, Args& a) {
  load_checkpoint(self.converter, a["bytes"], LoadRefusal::plain(), validated_shapes);
  return pyb::none();
}

pyb::object converter_mode(PhaseToRateConverterBridge& self) {
  return pyb::str(std::string(velk::train::phase_to_rate_mode_text(self.converter.mode)));
}

// ---------------------------------------------------------------- autoencoder contexts

// The context of `forward` (two outputs) and of `classify` (one): the model as it was at the
// call, frozen, the input (detached) and the outputs' shapes.
template <class Model>
struct PairCtx {
  Model model;
  Tensor x;
  Shape first_shape, second_shape;
};
template <class Model>
struct OneCtx {
  Model model;
  Tensor x;
  Shape out_shape;
};
using DenseAutoencoderCtx = PairCtx<DenseAutoencoder>;
using DenseAutoencoderClassifyCtx = OneCtx<DenseAutoencoder>;
using PhaseToRateAutoencoderCtx = PairCtx<PhaseToRateAutoencoder>;
using PhaseToRateAutoencoderClassifyCtx = OneCtx<PhaseToRateAutoencoder>;

// What a pass without a graph holds per row, in values, the imported row of x included. A layer
// without a graph holds its product and then its output beside its input (relu with the bias, or
// the bias alone: two rows of its width); its input goes once the next layer has its output.
// Dense: x [n_input] and the widest of the encoder's first layer with its second (h + 2 m), the
// decoder's first layer beside the code (m + 2 h) and the reconstruction (2 n_input) beside the
// code and the decoder's hidden row; classify ends with the classifier's product, bias and
// log-softmax (3 n_classes) beside the code.
std::size_t forward_row_values(const DenseAutoencoder& m, bool classify) {
  const std::size_t n = m.n_input, c = m.n_bottleneck, h = m.hidden;
  const std::size_t decoder = std::max(velk::size_sum({c, h, h}), velk::size_sum({c, h, n, n}));
  const std::size_t tail = classify ? velk::size_sum({c, velk::size_product({m.n_classes, 3})}) : decoder;
  return velk::size_sum({n, std::max({velk::size_sum({h, h}), velk::size_sum({h, c, c}), tail})});
}
// Phase-to-rate: x and the widest of the two first layers (the phase's hidden row beside the
// amplitude's product and output: 3 h), the two hidden rows with the phase and amplitude rows
// and the conversion (2 h + 2 m + the converter's m-wide count), and the decoder as in the dense
// autoencoder (the rates in place of the code).
std::size_t forward_row_values(const PhaseToRateAutoencoder& m, bool classify) {
  const std::size_t n = m.n_input, r = m.n_oscillators, h = m.hidden;
  const std::size_t conversion =
      velk::size_sum({h, h, velk::size_product({r, velk::size_sum({2, converter_forward_kept(m.converter.mode)})})});
  const std::size_t decoder = std::max(velk::size_sum({r, h, h}), velk::size_sum({r, h, n, n}));
  const std::size_t tail = classify ? velk::size_sum({r, velk::size_product({m.n_classes, 3})}) : decoder;
  return velk::size_sum({n, std::max({velk::size_product({h, 3}), conversion, tail})});
}

template <class Model>
void require_forward_memory(const Model& model, const Tensor& x, bool classify) {
  velk::require_memory(velk::size_product({x.dim(0), forward_row_values(model, classify)}), sizeof(double));
}

// forward: the model without a graph; (first, second, context).
template <class Model>
pyb::object pair_forward(const Model& model, Args& a) {
  const Tensor x = tensor_from_dlpack(a["x"], 2);
  require_forward_memory(model, x, false);
  std::pair<Tensor, Tensor> out = unwrap(stoppable_forward([&] { return model.forward(x); }));
  Shape first_shape = out.first.shape(), second_shape = out.second.shape();
  pyb::object c1 = export_tensor(std::move(out.first));
  pyb::object c2 = export_tensor(std::move(out.second));
  return pyb::make_tuple(
      c1, c2, make(PairCtx<Model>{frozen_copy(model), x, std::move(first_shape), std::move(second_shape)}));
}

// classify: the same for the log-probabilities; (log_probs, context).
template <class Model>
pyb::object one_forward(const Model& model, Args& a) {
  const Tensor x = tensor_from_dlpack(a["x"], 2);
  require_forward_memory(model, x, true);
  Tensor out = unwrap(stoppable_forward([&] { return model.classify(x); }));
  Shape out_shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  return pyb::make_tuple(capsule, make(OneCtx<Model>{frozen_copy(model), x, std::move(out_shape)}));
}

// The gradient of sum(recon * g1) + sum(second * g2) with respect to x (the model's
// input_gradient, which recomputes what that gradient needs); the cotangents are the arguments
// named `first` and `second`.
template <class Model>
pyb::object pair_backward(const PairCtx<Model>& self, Args& a, const char* first, const char* second) {
  const Tensor g1 = plain_tensor_from_dlpack(a[first], self.first_shape);
  const Tensor g2 = plain_tensor_from_dlpack(a[second], self.second_shape);
  return export_tensor(recomputed(recorded_stoppable([&] { return self.model.input_gradient(self.x, g1, g2); })));
}

template <class Model>
pyb::object one_backward(const OneCtx<Model>& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  const Tensor x = self.x.require_grad();
  return input_grad(gradients_of(recomputed(recorded_stoppable([&] { return self.model.classify(x); })), &g, {&x})[0]);
}

// ---------------------------------------------------------------- dense autoencoder

struct DenseAutoencoderBridge {
  DenseAutoencoderConfig config;
  DenseAutoencoder model;
};

DenseAutoencoderBridge dense_new(Args& a) {
  const std::uint64_t n_input = a.get<std::uint64_t>("n_input");
  const std::uint64_t n_bottleneck = a.get<std::uint64_t>("n_bottleneck");
  const std::uint64_t hidden = a.get_or<std::uint64_t>("hidden", 256);
  const std::uint64_t n_classes = a.get_or<std::uint64_t>("n_classes", 10);
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  const DenseAutoencoderConfig config = unwrap(DenseAutoencoderConfig::make(n_input, n_bottleneck, hidden, n_classes));
  config.require_parameter_memory();
  Seed seed(counter, key);
  return {config, stoppable_forward([&] { return config.init(seed); })};
}

pyb::object dense_forward(DenseAutoencoderBridge& self, Args& a) {
  return pair_forward(self.model, a);
}
pyb::object dense_classify(DenseAutoencoderBridge& self, Args& a) {
  return one_forward(self.model, a);
}
pyb::object dense_ctx_backward(DenseAutoencoderCtx& self, Args& a) {
  return pair_backward(self, a, "grad_recon", "grad_codes");
}
pyb::object dense_classify_ctx_backward(DenseAutoencoderClassifyCtx& self, Args& a) { return one_backward(self, a); }

pyb::object dense_load_torch_weights(DenseAutoencoderBridge& self, Args& a) {
  const std::vector<pyb::object> w = to_sequence(a["weights"], "weights");
  if (w.size() != 10) raise_value("expected 10 weight tensors, got " + std::to_string(w.size()));
  std::array<LinearWeights, 5> layers;
  for (std::size_t l = 0; l < 5; ++l) layers[l] = decode_linear_weights(w[2 * l], w[2 * l + 1]);
  // The layers' transposes ask the interrupt probe through the scope.
  self.model = unwrap(recorded_stoppable([&] { return self.config.init_from_params(std::move(layers)); }));
  return pyb::none();
}

pyb::object dense_state_dict(DenseAutoencoderBridge& self, Args&) { return state_dict(self.model.clone()); }

pyb::object dense_load_state_dict(DenseAutoencoderBridge& self, Args& a) {
  load_autoencoder_checkpoint(self.model, a["bytes"]);
  return pyb::none();
}

// ---------------------------------------------------------------- phase-to-rate autoencoder

struct PhaseToRateAutoencoderBridge {
  PhaseToRateAutoencoder model;
  PhaseToRateAutoencoderConfig config;
};

PhaseToRateAutoencoderBridge ptr_new(Args& a) {
  const std::uint64_t n_input = a.get<std::uint64_t>("n_input");
  const std::uint64_t n_oscillators = a.get<std::uint64_t>("n_oscillators");
  const std::uint64_t hidden = a.get_or<std::uint64_t>("hidden", 256);
  const std::uint64_t n_classes = a.get_or<std::uint64_t>("n_classes", 10);
  const double sparsity = a.get_or<double>("sparsity", 0.1);
  const std::string mode_text = a.get_or<std::string>("mode", "soft");
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  const PhaseToRateMode mode = unwrap(velk::train::parse_phase_to_rate_mode(mode_text));
  const PhaseToRateAutoencoderConfig config =
      unwrap(PhaseToRateAutoencoderConfig::make(n_input, n_oscillators, hidden, n_classes, sparsity, mode));
  config.require_parameter_memory();
  Seed seed(counter, key);
  return {stoppable_forward([&] { return config.init(seed); }), config};
}

pyb::object ptr_forward(PhaseToRateAutoencoderBridge& self, Args& a) {
  return pair_forward(self.model, a);
}
pyb::object ptr_classify(PhaseToRateAutoencoderBridge& self, Args& a) {
  return one_forward(self.model, a);
}
pyb::object ptr_ctx_backward(PhaseToRateAutoencoderCtx& self, Args& a) {
  return pair_backward(self, a, "grad_recon", "grad_rates");
}
pyb::object ptr_classify_ctx_backward(PhaseToRateAutoencoderClassifyCtx& self, Args& a) {
  return one_backward(self, a);
}

// The temperature (entry 14) is imported first, then the seven pairs in list order.
pyb::object ptr_load_torch_weights(PhaseToRateAutoencoderBridge& self, Args& a) {
  const std::vector<pyb::object> w = to_sequence(a["weights"], "weights");
  if (w.size() != 15) raise_value("expected 15 weight tensors, got " + std::to_string(w.size()));
  const Tensor temperature = tensor_from_dlpack(w[14], 1);
  std::array<LinearWeights, 7> layers;
  for (std::size_t l = 0; l < 7; ++l) layers[l] = decode_linear_weights(w[2 * l], w[2 * l + 1]);
  // The layers' transposes ask the interrupt probe through the scope.
  self.model = unwrap(recorded_stoppable([&] { return self.config.init_from_params(std::move(layers), temperature); }));
  return pyb::none();
}

pyb::object ptr_state_dict(PhaseToRateAutoencoderBridge& self, Args&) { return state_dict(self.model.clone()); }

pyb::object ptr_load_state_dict(PhaseToRateAutoencoderBridge& self, Args& a) {
  load_autoencoder_checkpoint(self.model, a["bytes"]);
  return pyb::none();
}

using Converter = PhaseToRateConverterBridge;
using Dense = DenseAutoencoderBridge;
using Ptr = PhaseToRateAutoencoderBridge;

template <class Ctx, auto Backward>
void add_ctx(pyb::module_& m, const char* name, const char* doc, std::string_view signature) {
  Class<Ctx>(name, {}, doc).thread_bound().template method<Backward>(signature).add_to(m);
}

}  // namespace

void register_train_autoencoders(pyb::module_& m) {
  Class<PhaseToRateConverterBridge>(
      "PhaseToRateConverterBridge",
      "PhaseToRateConverterBridge(n_oscillators, mode=\"soft\", sparsity=0.1, initial_temperature=1.0)",
      "Trainable phase-to-rate converter bridge.")
      .init<converter_new>()
      .thread_bound()
      .method<converter_forward>("forward($self, phase, amplitude)")
      .method<converter_state_dict>("state_dict($self)")
      .method<converter_load_state_dict, Borrow::Exclusive>("load_state_dict($self, bytes)")
      .getter<converter_mode>("mode")
      .getter<field<&Converter::converter, &PhaseToRateConverter::sparsity>>("sparsity")
      .getter<field<&Converter::converter, &PhaseToRateConverter::n_oscillators>>("n_oscillators")
      .add_to(m);
  add_ctx<PhaseToRateConverterCtx, converter_ctx_backward>(
      m, "PhaseToRateConverterCtx", "Backward context of one PhaseToRateConverterBridge.forward call.",
      "backward($self, grad_output)");

  Class<PhaseToRateAutoencoderBridge>(
      "PhaseToRateAutoencoderBridge",
      "PhaseToRateAutoencoderBridge(n_input, n_oscillators, hidden=256, n_classes=10, sparsity=0.1, mode=\"soft\", "
      "seed_counter=0, seed_key=0)",
      "Phase-to-rate autoencoder bridge.")
      .init<ptr_new>()
      .thread_bound()
      .getter<field<&Ptr::model, &PhaseToRateAutoencoder::n_input>>("n_input")
      .getter<field<&Ptr::model, &PhaseToRateAutoencoder::n_oscillators>>("n_oscillators")
      .getter<field<&Ptr::model, &PhaseToRateAutoencoder::n_classes>>("n_classes")
      .method<ptr_forward>("forward($self, x)")
      .method<ptr_classify>("classify($self, x)")
      .method<ptr_load_torch_weights, Borrow::Exclusive>(
          "load_torch_weights($self, weights)",
          "Replace every `Linear` weight/bias (PyTorch layout) and the bottleneck\n"
          "temperature from a flat list of 15 DLPack tensors, in the order\n"
          "`encoder_phase.{0,1}`, `encoder_amp.{0,1}`, `decoder.{0,1}` (each\n"
          "`weight` then `bias`), `classifier` (`weight` then `bias`), then the\n"
          "converter `temperature` (shape `[1]`).")
      .method<ptr_state_dict>("state_dict($self)")
      .method<ptr_load_state_dict, Borrow::Exclusive>("load_state_dict($self, bytes)")
      .add_to(m);
  add_ctx<PhaseToRateAutoencoderCtx, ptr_ctx_backward>(
      m, "PhaseToRateAutoencoderCtx", "Backward context of one PhaseToRateAutoencoderBridge.forward call.",
      "backward($self, grad_recon, grad_rates)");
  add_ctx<PhaseToRateAutoencoderClassifyCtx, ptr_classify_ctx_backward>(
      m, "PhaseToRateAutoencoderClassifyCtx", "Backward context of one PhaseToRateAutoencoderBridge.classify call.",
      "backward($self, grad_output)");

  Class<DenseAutoencoderBridge>(
      "DenseAutoencoderBridge",
      "DenseAutoencoderBridge(n_input, n_bottleneck, hidden=256, n_classes=10, seed_counter=0, seed_key=0)",
      "Dense-MLP autoencoder baseline bridge.")
      .init<dense_new>()
      .thread_bound()
      .getter<field<&Dense::model, &DenseAutoencoder::n_input>>("n_input")
      .getter<field<&Dense::model, &DenseAutoencoder::n_bottleneck>>("n_bottleneck")
      .getter<field<&Dense::model, &DenseAutoencoder::n_classes>>("n_classes")
      .method<dense_forward>("forward($self, x)")
      .method<dense_classify>("classify($self, x)")
      .method<dense_load_torch_weights, Borrow::Exclusive>(
          "load_torch_weights($self, weights)",
          "Replace every `Linear` weight/bias (PyTorch layout) from a flat list of\n"
          "10 DLPack tensors, in the order `encoder.{0,1}`, `decoder.{0,1}`,\n"
          "`classifier` (each `weight` then `bias`).")
      .method<dense_state_dict>("state_dict($self)")
      .method<dense_load_state_dict, Borrow::Exclusive>("load_state_dict($self, bytes)")
      .add_to(m);
  add_ctx<DenseAutoencoderCtx, dense_ctx_backward>(m, "DenseAutoencoderCtx",
                                                   "Backward context of one DenseAutoencoderBridge.forward call.",
                                                   "backward($self, grad_recon, grad_codes)");
  add_ctx<DenseAutoencoderClassifyCtx, dense_classify_ctx_backward>(
      m, "DenseAutoencoderClassifyCtx", "Backward context of one DenseAutoencoderBridge.classify call.",
      "backward($self, grad_output)");
}

}  // namespace velk::py
