// Binding module "train_inhibition_layers": the feed-forward inhibition gate, the dentate-gyrus
// converter and the trainable dentate-gyrus layer with their backward contexts, the sparsity
// regularisation loss with its context, and the oscillatory weight initialiser.
//
// Every object is bound to its creating thread and carries the binding layer's borrow flag. A
// context keeps its forward call's inputs (detached) and a frozen copy of the module as it was
// then; each `backward` recomputes the forward pass over fresh gradient leaves and returns the
// gradients of the inputs only (no parameter gradient is formed).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "autodiff/graph.hpp"
#include "autodiff/tensor.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "dynamics/seed.hpp"
#include "py/core.hpp"
#include "py/dlpack.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/inhibition.hpp"
#include "train/inhibition_layers.hpp"
#include "train/layers.hpp"
#include "train/support.hpp"

namespace velk::py {

namespace {

using ad::Shape;
using ad::Tensor;
using velk::train::DentateGyrusConverter;
using velk::train::DentateGyrusConverterConfig;
using velk::train::DgLayer;
using velk::train::FeedforwardInhibition;
using velk::train::SparsityRegularizationLoss;
using velk::train::TrainError;

constexpr const char* kNoInputGradient = "internal error: no gradient recorded for an inhibition-layer input";

// The gradients of sum(output * grad_output) with respect to the two input leaves, in order.
pyb::tuple two_input_grads(const Tensor& first, const Tensor& second, const Tensor& output, const Tensor& grad_output) {
  // The product's values are held through the backward pass (the count of require_graph_memory);
  // it and the sum ask the interrupt probe.
  Tensor product;
  const Tensor objective = recorded_stoppable([&] {
    product = ad::mul(output, grad_output);
    return ad::sum(product);
  });
  std::vector<std::optional<Tensor>> g = gradients_of(objective, nullptr, {&first, &second});
  if (!g[0] || !g[1]) raise_value(kNoInputGradient);
  pyb::object c1 = export_tensor(std::move(*g[0]));
  pyb::object c2 = export_tensor(std::move(*g[1]));
  return pyb::make_tuple(c1, c2);
}

// The recomputed graph of a two-input layer keeps `kept` tensors of the input's shape (the
// layer's count); the backward pass adds six: grad_output, its product with the output, and
// the two input gradients with their exported copies.
void require_graph_memory(const Shape& in, std::size_t kept) {
  velk::require_memory(velk::size_product({ad::shape_numel(in), velk::size_sum({kept, 6})}), sizeof(double));
}

// The tensors of the input's shape that the competition of the feedback inhibition keeps: the
// scaled rates, their softmax, the winner mask, the hard and soft products, their difference
// and the sum.
constexpr std::size_t kCompetitionKept = 7;

// The integration's kept tensors: its output and, per step, the decay factor times the half
// cosine and times the sine of every element.
std::size_t integration_kept(std::size_t steps) { return velk::size_sum({velk::size_product({steps, 2}), 1}); }

// backward(grad_output) of a two-input context: the forward again over fresh leaves.
template <class M, auto Apply, auto Kept>
pyb::object pair_backward(Context<M, 2, Apply>& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  require_graph_memory(self.inputs[0].shape(), Kept(self.module));
  const Tensor phase = self.inputs[0].require_grad();
  const Tensor amplitude = self.inputs[1].require_grad();
  return two_input_grads(phase, amplitude, recorded_stoppable([&] { return Apply(self.module, {phase, amplitude}); }), g);
}

std::array<Tensor, 2> import_pair(Args& a) {
  Tensor phase = tensor_from_dlpack(a["phase"], 2);
  Tensor amplitude = tensor_from_dlpack(a["amplitude"], 2);
  return {std::move(phase), std::move(amplitude)};
}

// Saved inputs passed the same checks at forward time, so a recomputation can only be interrupted.
Tensor recomputed(velk::train::Result<Tensor>&& r) {
  if (ad::grad_enabled()) return unwrap_recomputed(std::move(r), "saved forward shapes remain valid");
  return unwrap(std::move(r));
}

// ---------------------------------------------------------------- feed-forward inhibition

struct FeedforwardInhibitionBridge {
  FeedforwardInhibition module;
};

FeedforwardInhibitionBridge ffi_new(Args& a) {
  const std::uint64_t delay_steps = a.get_or<std::uint64_t>("delay_steps", 1);
  const double tau = a.get_or<double>("tau", 0.05);
  const double delay_fraction = a.get_or<double>("delay_fraction", 0.1);
  if (!std::isfinite(tau)) raise_error(TrainError::non_finite_parameter("tau", tau));
  if (!std::isfinite(delay_fraction)) raise_error(TrainError::non_finite_parameter("delay_fraction", delay_fraction));
  if (tau <= 0.0) raise_error(TrainError::invalid_positive_parameter("tau", tau));
  return {FeedforwardInhibition{delay_steps, tau, delay_fraction}};
}

Tensor ffi_apply(const FeedforwardInhibition& m, const std::array<Tensor, 2>& in) {
  return recomputed(FeedforwardInhibition::gate(in[0], in[1], m.tau, m.delay_fraction));
}
// The gate keeps its output and, per element, the sine, the half cosine and the decay factor.
std::size_t ffi_kept(const FeedforwardInhibition&) { return 4; }

// Without a graph the gate holds the two imported inputs, its output and, per element, the sine,
// the half cosine and the decay factor that it would keep for a backward pass.
std::size_t ffi_held(const FeedforwardInhibition&, const std::array<Tensor, 2>& in) { return tensors_like(in[0], 6); }

pyb::object ffi_forward(FeedforwardInhibitionBridge& self, Args& a) {
  return forward_call<FeedforwardInhibition, 2, ffi_apply, ffi_held>(self.module, import_pair(a));
}

// ---------------------------------------------------------------- dentate-gyrus converter

struct DentateGyrusConverterBridge {
  DentateGyrusConverter module;
};

// One converter call: the converter and the call's step count.
struct ConverterCall {
  DentateGyrusConverter converter;
  std::size_t n_integration_steps = 1;
};

DentateGyrusConverterBridge dg_converter_new(Args& a) {
  const std::uint64_t n = a.get<std::uint64_t>("n_oscillators");
  const std::optional<std::uint64_t> k = a.get_opt<std::uint64_t>("k");
  const double target_sparsity = a.get_or<double>("target_sparsity", 0.1);
  const std::uint64_t ffi_delay = a.get_or<std::uint64_t>("ffi_delay", 1);
  const double ffi_tau = a.get_or<double>("ffi_tau", 0.05);
  const std::uint64_t fbi_delay = a.get_or<std::uint64_t>("fbi_delay", 20);
  const double fbi_temperature = a.get_or<double>("fbi_temperature", 1.0);
  const double integration_alpha = a.get_or<double>("integration_alpha", 0.95);
  std::optional<std::size_t> kk;
  if (k) kk = static_cast<std::size_t>(*k);
  const auto config = unwrap(DentateGyrusConverterConfig::with_params(n, kk, target_sparsity, ffi_delay, ffi_tau,
                                                                      fbi_delay, fbi_temperature, integration_alpha));
  return {DentateGyrusConverter(config)};
}

Tensor converter_apply(const ConverterCall& c, const std::array<Tensor, 2>& in) {
  return recomputed(c.converter.convert(in[0], in[1], c.n_integration_steps));
}
std::size_t converter_kept(const ConverterCall& c) {
  return velk::size_sum({integration_kept(c.n_integration_steps), kCompetitionKept});
}

// Without a graph, whatever the step count: the two imported inputs, then the integration's
// result with the competition's winner mask, softmax and output.
std::size_t converter_held(const ConverterCall&, const std::array<Tensor, 2>& in) { return tensors_like(in[0], 6); }

pyb::object dg_converter_forward(DentateGyrusConverterBridge& self, Args& a) {
  const std::uint64_t steps = a.get<std::uint64_t>("n_integration_steps");
  return forward_call<ConverterCall, 2, converter_apply, converter_held>(ConverterCall{self.module, steps},
                                                                         import_pair(a));
}

// ---------------------------------------------------------------- trainable dentate-gyrus layer

struct DGLayerBridge {
  DgLayer layer;
};

DGLayerBridge dg_layer_new(Args& a) {
  const std::uint64_t n_input = a.get<std::uint64_t>("n_input");
  const std::uint64_t top_k = a.get_or<std::uint64_t>("top_k", 8);
  const std::uint64_t ffi_delay = a.get_or<std::uint64_t>("ffi_delay", 2);
  const std::uint64_t fbi_delay = a.get_or<std::uint64_t>("fbi_delay", 20);
  const std::uint64_t steps = a.get_or<std::uint64_t>("n_integration_steps", 5);
  if (n_input == 0) raise_error(TrainError::empty_band("input"));
  if (top_k == 0) raise_error(TrainError::invalid_top_k(0));
  if (steps == 0) raise_error(TrainError::invalid_step_count("n_integration_steps", 0));
  return {DgLayer::make(n_input, top_k, ffi_delay, fbi_delay, steps)};
}

Tensor dg_layer_apply(const DgLayer& l, const std::array<Tensor, 2>& in) { return recomputed(l.forward(in[0], in[1])); }
// The scaled amplitude, the integration and the competition.
std::size_t dg_layer_kept(const DgLayer& l) {
  return velk::size_sum({1, integration_kept(l.n_integration_steps), kCompetitionKept});
}

// The converter's count (converter_held) and the scaled amplitude.
std::size_t dg_layer_held(const DgLayer&, const std::array<Tensor, 2>& in) { return tensors_like(in[0], 7); }

pyb::object dg_layer_forward(DGLayerBridge& self, Args& a) {
  return forward_call<DgLayer, 2, dg_layer_apply, dg_layer_held>(self.layer, import_pair(a));
}

pyb::object dg_layer_state_dict(DGLayerBridge& self, Args&) { return state_dict(self.layer.clone()); }

// Decode into a copy, check both parameters hold one element, then replace the layer.
pyb::object dg_layer_load_state_dict(DGLayerBridge& self, Args& a) {
  load_checkpoint(self.layer, a["bytes"], LoadRefusal::plain(), [](const DgLayer& l) { return l.check_loaded(); });
  return pyb::none();
}

// ---------------------------------------------------------------- sparsity loss

struct SparsityRegularizationLossBridge {
  SparsityRegularizationLoss loss;
};

SparsityRegularizationLossBridge sparsity_new(Args& a) {
  const double target = a.get_or<double>("target_sparsity", 0.9);
  const double temperature = a.get_or<double>("temperature", 0.1);
  if (!std::isfinite(target)) raise_error(TrainError::non_finite_parameter("target_sparsity", target));
  if (!std::isfinite(temperature)) raise_error(TrainError::non_finite_parameter("temperature", temperature));
  if (target < 0.0 || target > 1.0) raise_error(TrainError::invalid_ratio("target_sparsity", target));
  if (temperature <= 0.0) raise_error(TrainError::invalid_positive_parameter("temperature", temperature));
  return {SparsityRegularizationLoss{target, temperature}};
}

Tensor sparsity_apply(const SparsityRegularizationLoss& l, const std::array<Tensor, 1>& in) {
  return l.forward(in[0]);
}

// The imported activations, their quotient by the temperature and its sigmoid (the loss itself
// is one value).
std::size_t sparsity_held(const SparsityRegularizationLoss&, const std::array<Tensor, 1>& in) {
  return tensors_like(in[0], 3);
}

pyb::object sparsity_forward(SparsityRegularizationLossBridge& self, Args& a) {
  Tensor activations = tensor_from_dlpack(a["activations"], 2);
  // The mean of no element is no loss: refused rather than answered with NaN.
  if (activations.numel() == 0)
    raise_value("activations requires at least one element, got shape " + velk::text::list(activations.shape()));
  return forward_call<SparsityRegularizationLoss, 1, sparsity_apply, sparsity_held>(self.loss,
                                                                                    {std::move(activations)});
}

// ---------------------------------------------------------------- weight initialisation

struct OscillatoryWeightInitBridge {};

OscillatoryWeightInitBridge weight_init_new(Args&) { return {}; }

pyb::object weight_init_matrix(OscillatoryWeightInitBridge&, Args& a) {
  const bool coupling = a.get<bool>("coupling");
  const double coupling_scale = a.get<double>("coupling_scale");
  const double proj_gain = a.get<double>("proj_gain");
  const std::uint64_t counter = a.get<std::uint64_t>("seed_counter");
  const std::uint64_t key = a.get<std::uint64_t>("seed_key");
  const Tensor p = tensor_from_dlpack(a["parameter"], 2);
  const std::size_t rows = p.dim(0), cols = p.dim(1);
  Seed seed(counter, key);
  if (!std::isfinite(coupling_scale)) raise_error(TrainError::non_finite_parameter("coupling_scale", coupling_scale));
  if (!std::isfinite(proj_gain)) raise_error(TrainError::non_finite_parameter("proj_gain", proj_gain));
  if (coupling) {
    if (rows != cols) raise_error(TrainError::shape_mismatch("coupling", {rows, rows}, {rows, cols}));
    return export_tensor(stoppable_forward([&] {
      const Tensor sym = ad::mul(ad::div(ad::add(p, ad::transpose(p, 0, 1)), 2.0), coupling_scale);
      // sym times the off-diagonal mask (1 off the diagonal, 0 on it), row by row.
      auto out = ad::alloc_values(rows * rows);
      const double* v = sym.data();
      (void)ad::rows_asking(rows, rows, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
          for (std::size_t j = 0; j < rows; ++j) out[i * rows + j] = v[i * rows + j] * (i == j ? 0.0 : 1.0);
      });
      return Tensor(Shape{rows, rows}, std::move(out));
    }));
  }
  const double bound = proj_gain * std::sqrt(6.0 / static_cast<double>(rows + cols));
  // Four copies of the parameter's size at the peak: the imported parameter, the drawn values
  // (alive until the statement ends), the tensor made of them and its exported copy.
  velk::require_memory(velk::size_product({p.numel(), 4}), sizeof(double));
  // The draws ask the interrupt probe (KeyboardInterrupt when it says stop; the seed is the call's own).
  return export_tensor(stoppable_forward([&] { return velk::train::seeded_uniform<2>({rows, cols}, -bound, bound, seed); }));
}

pyb::object weight_init_bias(OscillatoryWeightInitBridge&, Args& a) {
  // Only the parameter's shape counts: it is read where it lies, not copied.
  const std::size_t n = static_cast<std::size_t>(held_from_dlpack(a["parameter"], 1).shape[0]);
  velk::require_memory(n, sizeof(double));
  // The zeros are written in pieces that ask the interrupt probe (KeyboardInterrupt when it says
  // stop), each value counted as a write into fresh pages.
  return export_tensor(stoppable_forward([&] {
    auto out = ad::alloc_values(n);
    (void)ad::rows_asking(n, ad::kUnaryWork, [&](std::size_t lo, std::size_t hi) { std::fill(out.get() + lo, out.get() + hi, 0.0); });
    return Tensor(Shape{n}, std::move(out));
  }));
}

using Ffi = FeedforwardInhibitionBridge;
using Converter = DentateGyrusConverterBridge;
using DgBridge = DGLayerBridge;
using Sparsity = SparsityRegularizationLossBridge;

using FfiCtx = Context<FeedforwardInhibition, 2, ffi_apply>;
using ConverterCtx = Context<ConverterCall, 2, converter_apply>;
using DgCtx = Context<DgLayer, 2, dg_layer_apply>;

}  // namespace

void register_train_inhibition_layers(pyb::module_& m) {
  Class<FeedforwardInhibitionBridge>("FeedforwardInhibitionBridge",
                                     "FeedforwardInhibitionBridge(delay_steps=1, tau=0.05, delay_fraction=0.1)",
                                     "Parameter-free phase-delay / exponential-decay FFI bridge.")
      .init<ffi_new>()
      .thread_bound()
      .method<ffi_forward>("forward($self, phase, amplitude)")
      .getter<field<&Ffi::module, &FeedforwardInhibition::tau>>("tau")
      .getter<field<&Ffi::module, &FeedforwardInhibition::delay_steps>>("delay_steps")
      .add_to(m);
  add_context<FfiCtx, pair_backward<FeedforwardInhibition, ffi_apply, ffi_kept>>(
      m, "FeedforwardInhibitionCtx", "FeedforwardInhibitionBridge", "backward($self, grad_output)", {});
  Class<DentateGyrusConverterBridge>(
      "DentateGyrusConverterBridge",
      "DentateGyrusConverterBridge(n_oscillators, k=None, target_sparsity=0.1, ffi_delay=1, ffi_tau=0.05, "
      "fbi_delay=20, fbi_temperature=1.0, integration_alpha=0.95)",
      "Dentate-gyrus FFI \u2192 EMA \u2192 FBI conversion bridge.")
      .init<dg_converter_new>()
      .thread_bound()
      .method<dg_converter_forward>("forward($self, phase, amplitude, n_integration_steps)")
      .getter<field<&Converter::module, &DentateGyrusConverter::n_oscillators>>("n_oscillators")
      .add_to(m);
  add_context<ConverterCtx, pair_backward<ConverterCall, converter_apply, converter_kept>>(
      m, "DentateGyrusConverterCtx", "DentateGyrusConverterBridge", "backward($self, grad_output)", {});
  Class<DGLayerBridge>("DGLayerBridge",
                       "DGLayerBridge(n_input, top_k=8, ffi_delay=2, fbi_delay=20, n_integration_steps=5)",
                       "Trainable dentate-gyrus layer bridge.")
      .init<dg_layer_new>()
      .thread_bound()
      .method<dg_layer_forward>("forward($self, phase, amplitude)")
      .method<dg_layer_state_dict>("state_dict($self)")
      .method<dg_layer_load_state_dict, Borrow::Exclusive>("load_state_dict($self, bytes)")
      .getter<field<&DgBridge::layer, &DgLayer::top_k>>("top_k")
      .getter<field<&DgBridge::layer, &DgLayer::n_input>>("n_input")
      .add_to(m);
  add_context<DgCtx, pair_backward<DgLayer, dg_layer_apply, dg_layer_kept>>(m, "DGLayerCtx", "DGLayerBridge",
                                                                            "backward($self, grad_output)", {});
  Class<SparsityRegularizationLossBridge>("SparsityRegularizationLossBridge",
                                          "SparsityRegularizationLossBridge(target_sparsity=0.9, temperature=0.1)",
                                          "Sigmoid-surrogate L0 density-penalty bridge.")
      .init<sparsity_new>()
      .thread_bound()
      .method<sparsity_forward>("forward($self, activations)")
      .getter<field<&Sparsity::loss, &SparsityRegularizationLoss::temperature>>("temperature")
      .getter<field<&Sparsity::loss, &SparsityRegularizationLoss::target_sparsity>>("target_sparsity")
      .add_to(m);
  add_context<Context<SparsityRegularizationLoss, 1, sparsity_apply>,
              backward_call<SparsityRegularizationLoss, 1, sparsity_apply>>(
      m, "SparsityRegularizationLossCtx", "SparsityRegularizationLossBridge", "backward($self, grad_output)", {});
  Class<OscillatoryWeightInitBridge>("OscillatoryWeightInitBridge", "OscillatoryWeightInitBridge()",
                                     "Thin bridge for oscillator-aware parameter initialization.")
      .init<weight_init_new>()
      .thread_bound()
      .method<weight_init_matrix>("matrix($self, parameter, coupling, coupling_scale, proj_gain, seed_counter, seed_key)")
      .method<weight_init_bias>("bias($self, parameter)")
      .add_to(m);
}

}  // namespace velk::py
