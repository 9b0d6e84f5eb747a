// Binding module "train_layers": the parameterless activation bridges (SiLU derivative, phase,
// holomorphic), feedback inhibition, the holomorphic energy and the holomorphic
// equilibrium-propagation trainer.
//
// Every object is bound to its creating thread and carries the binding layer's borrow flag.
// Contexts keep their forward call's inputs as detached tensors; in every `backward` they
// recompute the forward pass over fresh gradient leaves, or, for the element-wise activations,
// take the input gradient that this would give in one direct pass.
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "autodiff/tensor.hpp"
#include "base/memory.hpp"
#include "py/bindings/train.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/activations.hpp"
#include "train/energy.hpp"
#include "train/hep.hpp"
#include "train/inhibition.hpp"

namespace velk::py {

namespace {

using ad::Shape;
using ad::Tensor;
using velk::train::ComplexTensor;
using velk::train::TrainError;

// An empty batch has no mean: refused before any evaluation.
void require_rows(std::size_t rows) {
  // Zero is the only value refused; a single row passes, and every caller checks shapes before
  // this, so an empty batch is reported only after its shape was accepted.
  if (rows == 0) raise_value("batch requires at least one row, got 0");
}

// ---------------------------------------------------------------- element-wise activations

struct DSiLUBridge {};
// Both bridges are empty tag types: the activation and its gradient come in as function pointers
// to add_activation, so the two Python classes differ only by these types.
struct PhaseActivationBridge {};

template <class Bridge>
Bridge unit_new(Args&) {
  // Every argument is ignored and a default-constructed, stateless bridge is returned.
  return {};
}

// The bridge parameter is unused; the signature takes a bridge and a one-element input array so
// that the same function serves forward_call and the context's recomputation.
template <Tensor (*Activation)(const Tensor&), class Bridge>
Tensor activation_apply(const Bridge&, const std::array<Tensor, 1>& in) {
  return Activation(in[0]);
}

// The gradient is computed straight from the saved input z and the output cotangent g, with no
// graph recorded, through the activation's own input-gradient function.
template <Tensor (*InputGrad)(const Tensor&, const Tensor&), class Bridge>
Tensor activation_input_grad(const Bridge&, const Tensor& z, const Tensor& g) {
  return InputGrad(z, g);
}

// The imported z and the output.
template <class Bridge>
std::size_t activation_held(const Bridge&, const std::array<Tensor, 1>& in) {
  // Two tensors of z's size are budgeted; for z [8, 16] this counts 2 × 128 values.
  return tensors_like(in[0], 2);
}

template <class Bridge, auto Apply>
pyb::object activation_forward(Bridge& self, Args& a) {
  // z is imported as rank 2, and forward_call returns the (output, context) pair that the forward
  // docstring names.
  return forward_call<Bridge, 1, Apply, activation_held<Bridge>>(self, {tensor_from_dlpack(a["z"], 2)});
}

// A parameterless activation bridge `name` over z [batch, n] and its context `ctx`, whose backward
// takes the activation's direct input gradient.
template <class Bridge, Tensor (*Activation)(const Tensor&), Tensor (*InputGrad)(const Tensor&, const Tensor&)>
void add_activation(pyb::module_& m, const char* name, const char* ctx, const char* doc, const char* forward_doc) {
  // The forward method and the context are given this one instantiation, so backward
  // differentiates exactly the function the forward call applied.
  constexpr auto apply = activation_apply<Activation, Bridge>;
  // The Python signature is the bare class name with empty parentheses, matching unit_new, which
  // takes no arguments.
  Class<Bridge>(name, std::string(name) + "()", doc)
      .template init<unit_new<Bridge>>()
      .thread_bound()
      .template method<activation_forward<Bridge, apply>>("forward($self, z)", forward_doc)
      .add_to(m);
  // The context is registered under its own name and tied to the bridge's name; its backward
  // returns only the gradient with respect to z.
  add_direct_context<Bridge, apply, activation_input_grad<InputGrad, Bridge>>(m, ctx, name, "Gradient with respect to z.");
}

// ---------------------------------------------------------------- holomorphic activation

struct HolomorphicActivationBridge {
  // The module holds the scale, which the getter below exposes read-only.
  velk::train::HolomorphicActivation module;
};

// The context keeps its own copy of the module, so backward uses the scale that was in force at
// the forward call.
struct HolomorphicActivationCtx {
  velk::train::HolomorphicActivation module;
  Tensor tanh_re, tanh_im;  // tanh of each input part, which the gradients read
  // The shape that both cotangents must have when backward imports them.
  Shape out_shape;
};

HolomorphicActivationBridge holo_new(Args& a) {
  // scale defaults to 1.0; make validates it, and unwrap raises the error if it is refused.
  return {unwrap(velk::train::HolomorphicActivation::make(a.get_or<double>("scale", 1.0)))};
}

pyb::object holo_forward(HolomorphicActivationBridge& self, Args& a) {
  const Tensor re = tensor_from_dlpack(a["re"], 2);
  const Tensor im = tensor_from_dlpack(a["im"], 2);
  // The two imported parts, and the output and tanh of each.
  velk::require_memory(velk::size_sum({tensors_like(re, 3), tensors_like(im, 3)}), sizeof(double));
  // The built value is discarded; only the refusal of mismatched parts matters here.
  unwrap(ComplexTensor::make(re, im));  // the parts' shapes agree
  // Both parts run inside one stoppable call, and each part's result carries its output and its
  // tanh, which the context keeps.
  auto [part_re, part_im] =
      stoppable_forward([&] { return std::pair{self.module.forward_part(re), self.module.forward_part(im)}; });
  // The shape is read before the parts' outputs are moved out, and it becomes the context's
  // out_shape.
  const ad::Shape shape = re.shape();
  pyb::object capsule_re = export_tensor(std::move(part_re.out)), capsule_im = export_tensor(std::move(part_im.out));
  return pyb::make_tuple(capsule_re, capsule_im,
                         make(HolomorphicActivationCtx{self.module, std::move(part_re.tanh), std::move(part_im.tanh), shape}));
}

// The gradients that back-propagating sum(out_re ⊙ grad_re + out_im ⊙ grad_im) through the
// forward pass would give, each part's from its own tanh and cotangent in one pass (same bits).
pyb::object holo_backward(HolomorphicActivationCtx& self, Args& a) {
  // Each cotangent is imported against the forward output's shape, so a cotangent of another shape
  // is refused.
  const Tensor gre = plain_tensor_from_dlpack(a["grad_re"], self.out_shape);
  const HeldF64 gim = held_gradient_from_dlpack(a["grad_im"], self.out_shape);
  // The real and imaginary gradients never mix: each is found from its own part's tanh and
  // cotangent.
  auto [grad_re, grad_im] = stoppable_forward([&] {
    return std::pair{self.module.input_grad(self.tanh_re, gre.values()), self.module.input_grad(self.tanh_im, gim.values)};
  });
  pyb::object capsule_re = export_tensor(std::move(grad_re));
  pyb::object capsule_im = export_tensor(std::move(grad_im));
  // The gradients come back in the order (re, im), matching the inputs of forward.
  return pyb::make_tuple(capsule_re, capsule_im);
}

// ---------------------------------------------------------------- feedback inhibition

struct FeedbackInhibitionBridge {
  velk::train::FeedbackInhibition module;
};

FeedbackInhibitionBridge inhibition_new(Args& a) {
  // n_oscillators has no default and must be given.
  const std::uint64_t n = a.get<std::uint64_t>("n_oscillators");
  const std::optional<std::uint64_t> k = a.get_opt<std::uint64_t>("k");
  const double sparsity = a.get_or<double>("sparsity", 0.1);
  const double temperature = a.get_or<double>("temperature", 1.0);
  std::optional<std::size_t> kk;
  // A k of None stays empty and reaches make as nullopt, together with sparsity and temperature,
  // which make validates.
  if (k) kk = static_cast<std::size_t>(*k);
  return {unwrap(velk::train::FeedbackInhibition::make(n, kk, sparsity, temperature))};
}

Tensor inhibition_apply(const velk::train::FeedbackInhibition& m, const std::array<Tensor, 1>& in) {
  // compete can fail, and unwrap then raises its error before any output exists.
  return unwrap(m.compete(in[0]));
}

// The imported rates, the winner mask, the softmax and the output.
std::size_t inhibition_held(const velk::train::FeedbackInhibition&, const std::array<Tensor, 1>& in) {
  // Four tensors of the rates' size are budgeted for each call.
  return tensors_like(in[0], 4);
}

pyb::object inhibition_forward(FeedbackInhibitionBridge& self, Args& a) {
  // The module itself is handed to forward_call as the bridge type, so the context recomputes
  // through inhibition_apply with the same k and temperature.
  return forward_call<velk::train::FeedbackInhibition, 1, inhibition_apply, inhibition_held>(
      self.module, {tensor_from_dlpack(a["rates"], 2)});
}

// ---------------------------------------------------------------- holomorphic energy

struct HolomorphicEnergyBridge {
  velk::train::HolomorphicEnergy energy;
};

// One forward call of the energy: the module with the call's constant task term and strength.
struct EnergyCall {
  velk::train::HolomorphicEnergy energy;
  std::optional<Tensor> task_loss;
  double beta = 0.0;
};

HolomorphicEnergyBridge energy_new(Args& a) {
  // n_oscillators has no default; make validates it.
  return {unwrap(velk::train::HolomorphicEnergy::make(a.get<std::uint64_t>("n_oscillators")))};
}

// The energy's checks in their order (coupling, re, im), then the refusal of an empty batch.
void check_energy_inputs(const velk::train::HolomorphicEnergy& e, const ComplexTensor& z, const Tensor& coupling) {
  // Checks run coupling first: with n = 3, a coupling of [3, 4] is refused even when re is also
  // wrong.
  const std::size_t n = e.n_oscillators;
  if (coupling.shape() != Shape{n, n}) raise_error(TrainError::shape_mismatch("coupling", {n, n}, coupling.shape()));
  // The batch size for the error messages is read from re's rows.
  const std::size_t b = z.re.dim(0);
  if (z.re.dim(1) != n) raise_error(TrainError::shape_mismatch("re", {b, n}, z.re.shape()));
  if (z.im.shape() != z.re.shape()) raise_error(TrainError::shape_mismatch("im", {b, n}, z.im.shape()));
  require_rows(b);
}

// inputs: re, im, coupling
Tensor energy_apply(const EnergyCall& c, const std::array<Tensor, 3>& in) {
  // Inputs are taken by position: 0 is re, 1 is im and 2 is coupling, the order energy_forward
  // passes them in.
  return unwrap(c.energy.forward(unwrap(ComplexTensor::make(in[0], in[1])), in[2], c.task_loss, c.beta));
}

pyb::object energy_forward(HolomorphicEnergyBridge& self, Args& a) {
  // beta defaults to 0.0; a task_loss of None leaves the task term empty.
  const double beta = a.get_or<double>("beta", 0.0);
  const Tensor re = tensor_from_dlpack(a["re"], 2);
  const Tensor im = tensor_from_dlpack(a["im"], 2);
  const Tensor k = tensor_from_dlpack(a["coupling"], 2);
  std::optional<Tensor> task;
  if (!a.is_none("task_loss")) task = tensor_from_dlpack(a["task_loss"], 2);
  // Every shape and the batch size are checked before forward_call, so a bad input raises before
  // any evaluation.
  check_energy_inputs(self.energy, unwrap(ComplexTensor::make(re, im)), k);
  // The three inputs are passed in the order energy_apply reads, and they are the ones the context
  // differentiates.
  return forward_call<EnergyCall, 3, energy_apply>(EnergyCall{self.energy, task, beta}, {re, im, k});
}

// ---------------------------------------------------------------- equilibrium propagation

struct HolomorphicEpTrainer {
  velk::train::HolomorphicEp ep;
  velk::train::HolomorphicEnergy energy;
  // The step counts are kept outside ep because hep_set_beta rebuilds ep from them.
  std::size_t free_steps = 0;
  std::size_t nudge_steps = 0;
};

HolomorphicEpTrainer hep_new(Args& a) {
  const std::uint64_t n = a.get<std::uint64_t>("n_oscillators");
  const double beta = a.get_or<double>("beta", 0.1);
  const std::uint64_t free_steps = a.get_or<std::uint64_t>("free_steps", 50);
  const std::uint64_t nudge_steps = a.get_or<std::uint64_t>("nudge_steps", 20);
  // make validates beta and both step counts before the energy is built.
  auto ep = unwrap(velk::train::HolomorphicEp::make(beta, free_steps, nudge_steps));
  auto energy = unwrap(velk::train::HolomorphicEnergy::make(n));
  return {ep, energy, free_steps, nudge_steps};
}

pyb::object hep_free_energy(HolomorphicEpTrainer& self, Args& a) {
  // The layer is only read, so a shared borrow is enough.
  Ref<ResonanceLayerBridge> layer = borrow<ResonanceLayerBridge>(a, "layer", Borrow::Shared);
  // No graph is recorded for the equilibrium run or the energy, since neither result is
  // differentiated.
  ad::NoGrad off;
  const Tensor x = tensor_from_dlpack(a["x"], 2);
  const Tensor k = tensor_from_dlpack(a["coupling"], 2);
  // The free phase runs for free_steps steps, with std::nullopt as its last argument.
  const auto st = unwrap(self.ep.run_to_equilibrium(layer->layer, x, self.free_steps, std::nullopt));
  const Tensor& amp = st.amplitude;
  // The amplitudes become the real part and zeros the imaginary part: amplitude [2, N] gives z =
  // (amp, zeros [2, N]).
  const ComplexTensor z = unwrap(ComplexTensor::make(amp, Tensor::zeros(amp.shape())));
  // The coupling and batch are checked only after the equilibrium run, so a bad coupling is
  // reported once that run has finished.
  check_energy_inputs(self.energy, z, k);
  // The energy's products over the rows ask the interrupt probe.
  return export_tensor(unwrap(stoppable_forward([&] { return self.energy.forward(z, k, std::nullopt, 0.0); })));
}

pyb::object hep_coupling_gradient(HolomorphicEpTrainer& self, Args& a) {
  Ref<ResonanceLayerBridge> layer = borrow<ResonanceLayerBridge>(a, "layer", Borrow::Shared);
  ad::NoGrad off;
  const Tensor x = tensor_from_dlpack(a["x"], 2);
  const Tensor dir = tensor_from_dlpack(a["target_direction"], 2);
  // An empty batch is refused here only when x's width and target_direction's shape both fit the
  // layer; for n_dims 8 and N 4, x [0, 8] with dir [0, 4] is refused. Any other mismatch goes on
  // to coupling_gradient, whose error unwrap raises.
  if (x.dim(1) == layer->layer.n_dims && dir.shape() == Shape{x.dim(0), layer->layer.n_oscillators})
    require_rows(x.dim(0));
  return export_tensor(unwrap(self.ep.coupling_gradient(layer->layer, x, dir)));
}

void hep_set_beta(HolomorphicEpTrainer& self, pyb::handle value) {
  const double beta = to_f64(value, "value");
  // ep is rebuilt, not patched, so make revalidates beta; a refused beta raises before the
  // assignment and leaves ep as it was.
  self.ep = unwrap(velk::train::HolomorphicEp::make(beta, self.free_steps, self.nudge_steps));
}

using velk::train::FeedbackInhibition;
using velk::train::HolomorphicActivation;
using velk::train::HolomorphicEnergy;
using velk::train::HolomorphicEp;
using Holo = HolomorphicActivationBridge;
using Inhibition = FeedbackInhibitionBridge;
using Energy = HolomorphicEnergyBridge;
using Ep = HolomorphicEpTrainer;

}  // namespace

void register_train_layers(pyb::module_& m) {
  // The SiLU derivative bridge is built from the shared activation template, with its direct input
  // gradient.
  add_activation<DSiLUBridge, velk::train::d_silu, velk::train::d_silu_input_grad>(
      m, "DSiLUBridge", "DSiLUCtx",
      "The exact derivative of SiLU, sigmoid(z) * (1 + z * (1 - sigmoid(z))), as an activation.",
      "Applies the activation to z [batch, n]; returns (output, DSiLUCtx).");
  // The phase activation uses the same template with its own function pair.
  add_activation<PhaseActivationBridge, velk::train::phase_activation, velk::train::phase_activation_input_grad>(
      m, "PhaseActivationBridge", "PhaseActivationCtx", "The SiLU derivative folded into a phase in [0, 2*pi - 1e-7].",
      "Applies the phase activation to z [batch, n]; returns (output, PhaseActivationCtx).");
  Class<HolomorphicActivationBridge>("HolomorphicActivationBridge", "HolomorphicActivationBridge(scale=1.0)",
                                     "Split-complex activation: scale * tanh of the real and imaginary parts.")
      .init<holo_new>()
      .thread_bound()
      .method<holo_forward>("forward($self, re, im)",
                            "Applies the activation to (re, im), each [batch, n]; returns (re, im, context).")
      .getter<field<&Holo::module, &HolomorphicActivation::scale>>("scale", "Output scale factor.")
      .add_to(m);
  // The context's backward takes both cotangents and returns the two part gradients.
  add_context<HolomorphicActivationCtx, holo_backward>(m, "HolomorphicActivationCtx", "HolomorphicActivationBridge",
                                                       "backward($self, grad_re, grad_im)",
                                                       "Gradients with respect to re and im, as a tuple.");
  Class<FeedbackInhibitionBridge>(
      "FeedbackInhibitionBridge", "FeedbackInhibitionBridge(n_oscillators, k=None, sparsity=0.1, temperature=1.0)",
      "Top-k winner-take-all among firing rates: the forward value keeps each row's k largest rates, the gradient "
      "also flows through a softmax weighting of the rates (straight-through estimator).")
      .init<inhibition_new>()
      .thread_bound()
      .method<inhibition_forward>("forward($self, rates)",
                                  "Competition over rates [batch, n_oscillators]; returns (output, context).")
      .getter<field<&Inhibition::module, &FeedbackInhibition::k>>("k", "Number of winners per row.")
      .getter<field<&Inhibition::module, &FeedbackInhibition::temperature>>("temperature", "Softmax temperature of the soft path.")
      .getter<field<&Inhibition::module, &FeedbackInhibition::n_oscillators>>("n_oscillators", "Number of oscillators (the rates' width).")
      .add_to(m);
  // The inhibition context recomputes through inhibition_apply over a fresh leaf of the saved
  // rates.
  add_context<FeedbackInhibition, 1, inhibition_apply>(m, "FeedbackInhibitionCtx", "FeedbackInhibitionBridge",
                                                       "Gradient with respect to the rates.");
  Class<HolomorphicEnergyBridge>("HolomorphicEnergyBridge", "HolomorphicEnergyBridge(n_oscillators)",
                                 "Energy of complex oscillator states under a real coupling, with an optional task term.")
      .init<energy_new>()
      .thread_bound()
      .method<energy_forward>("forward($self, re, im, coupling, task_loss=None, beta=0.0)",
                              "Energy [1] of the states (re, im) [batch, n] under coupling [n, n]; returns "
                              "(energy, HolomorphicEnergyCtx).")
      .getter<field<&Energy::energy, &HolomorphicEnergy::n_oscillators>>("n_oscillators", "Number of complex oscillators.")
      .add_to(m);
  // The energy context is over EnergyCall, so each backward repeats the call's own task term and
  // beta.
  add_context<EnergyCall, 3, energy_apply>(m, "HolomorphicEnergyCtx", "HolomorphicEnergyBridge",
                                           "Gradients with respect to re, im and coupling, as a tuple.");
  Class<HolomorphicEpTrainer>("HolomorphicEpTrainer",
                              "HolomorphicEpTrainer(n_oscillators, beta=0.1, free_steps=50, nudge_steps=20)",
                              "Holomorphic equilibrium propagation over a ResonanceLayerBridge: free energies and "
                              "coupling-gradient estimates from +beta and -beta nudged equilibria, without "
                              "back-propagation.")
      .init<hep_new>()
      .thread_bound()
      .property<field<&Ep::ep, &HolomorphicEp::beta>, hep_set_beta>("beta", "Nudge strength β.")
      .method<hep_free_energy>("free_energy($self, layer, x, coupling)",
                               "Energy [1] of the layer's free equilibrium amplitudes under coupling.")
      .method<hep_coupling_gradient>("coupling_gradient($self, layer, x, target_direction)",
                                     "Coupling-gradient estimate [N, N] from the two nudged equilibria.")
      .add_to(m);
}

}  // namespace velk::py
