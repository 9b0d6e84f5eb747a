// Binding module "train": the resonance layer bridge with its backward context, and the gated
// phase activation bridge with its context.
//
// Bridge and context objects are bound to the thread that created them and carry the binding
// layer's borrow flag. A context keeps its forward call's input and the module as it was then;
// every `backward` recomputes the forward pass over fresh gradient leaves and returns the
// vector-Jacobian products as new capsules, so it may be called any number of times.
#include <array>
#include <string>
#include <vector>

#include "autodiff/tensor.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "dynamics/seed.hpp"
#include "metrics/order.hpp"
#include "py/bindings/train.hpp"
#include "py/core.hpp"
#include "py/dlpack.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/activations.hpp"
#include "train/layers.hpp"

namespace velk::py {

namespace {

using ad::Shape;
using ad::Tensor;
using velk::train::ResonanceLayer;
using velk::train::ResonanceLayerConfig;

// ---------------------------------------------------------------- resonance layer

struct ResonanceLayerCtx {
  ResonanceLayer layer;
  Tensor x;
  Shape out_shape;
};

// PyTorch holds input_proj as a linear layer's weight, [N, D]: transposed against the layer's [D, N].
bool torch_transposed(const ResonanceLayer& l, const ad::Param& p) { return &p == &l.input_proj; }

// The five canonical tensors (PyTorch layout) as a new working layer.
ResonanceLayer import_weights(const ResonanceLayerConfig& config, const std::vector<pyb::object>& w) {
  if (w.size() != 5) raise_value("expected 5 weight tensors, got " + std::to_string(w.size()));
  Tensor input_proj_t = tensor_from_dlpack(w[2], 2);
  Tensor coupling = tensor_from_dlpack(w[0], 2);
  Tensor decay = tensor_from_dlpack(w[1], 1);
  Tensor input_proj = transposed(input_proj_t);
  Tensor modulation = tensor_from_dlpack(w[3], 2);
  Tensor base_frequency = tensor_from_dlpack(w[4], 1);
  return unwrap(config.init_from_params({coupling, decay, input_proj, modulation, base_frequency}));
}

// The steps shared by forward and order_parameter: the weights, the input, then the new layer.
Tensor import_call(ResonanceLayerBridge& self, Args& a) {
  std::vector<pyb::object> weights = to_sequence(a["weights"], "weights");
  Tensor x = tensor_from_dlpack(a["x"], 2);
  if (x.dim(1) != self.config.n_dims)
    raise_value("expected x shape [batch, " + std::to_string(self.config.n_dims) + "], got " +
                velk::text::list(x.shape()));
  self.layer = import_weights(self.config, weights);
  return x;
}

ResonanceLayerBridge resonance_new(Args& a) {
  ResonanceLayerConfig c;
  c.n_oscillators = a.get<std::uint64_t>("n_oscillators");
  c.n_dims = a.get<std::uint64_t>("n_dims");
  c.n_steps = a.get_or<std::uint64_t>("n_steps", 10);
  c.dt = a.get_or<double>("dt", 0.01);
  c.decay_rate = a.get_or<double>("decay_rate", 0.1);
  c.freq_adaptation_rate = a.get_or<double>("freq_adaptation_rate", 0.01);
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  unwrap(c.validate());
  Seed seed(counter, key);
  return {c, stoppable_forward([&] { return c.init(seed); })};
}

pyb::object resonance_forward(ResonanceLayerBridge& self, Args& a) {
  const Tensor x = import_call(self, a);
  Tensor out = unwrap(stoppable_forward([&] { return self.layer.forward(x); }));
  const ad::Shape shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  return pyb::make_tuple(capsule, make(ResonanceLayerCtx{self.layer.clone(), x, shape}));
}

pyb::object resonance_ctx_backward(ResonanceLayerCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  // The recomputed graph keeps, per step and [B, N] element, the saved sines, cosines, u, v and the
  // four pair products plus the amplitude (9 values); around the steps, the input drive, its phase
  // and amplitude and the gradient buffers come to about 8 more per element; the masked coupling,
  // its stacked copy with the modulation and the two [N, N] gradients to about 6 [N, N] blocks;
  // the input and input_proj gradients with their exported copies to 2 (B + N) D values.
  const std::size_t n = self.layer.n_oscillators, b = self.x.dim(0), d = self.layer.n_dims;
  const std::size_t per_element = velk::size_sum({velk::size_product({self.layer.n_steps, 9}), 8});
  velk::require_memory(velk::size_sum({velk::size_product({b, n, per_element}), velk::size_product({n, n, 6}),
                                       velk::size_product({velk::size_sum({b, n}), d, 2})}),
                       sizeof(double));
  const Tensor x = self.x.require_grad();
  const ResonanceLayer& l = self.layer;
  std::vector<Wrt> wrt{&x};
  l.for_each_param([&](const ad::Param& p) { wrt.emplace_back(&p.val(), torch_transposed(l, p)); });
  return pyb::list(vjp(unwrap(recorded_stoppable([&] { return l.forward(x); })), g, std::span<const Wrt>(wrt)));
}

pyb::object resonance_order_parameter(ResonanceLayerBridge& self, Args& a) {
  const Tensor x = import_call(self, a);
  // The steps' products ask the interrupt probe (one step over many rows of a wide layer is long
  // by itself).
  auto st = unwrap(stoppable_forward([&] {
    auto first = self.layer.init_state(x);
    return first ? self.layer.run(std::move(*first), self.layer.n_steps) : first;
  }));
  const std::size_t rows = st.phase.dim(0), n = st.phase.dim(1);
  const std::span<const double> phase = st.phase.values();
  std::vector<double> r(rows);
  for (std::size_t b = 0; b < rows; ++b) r[b] = unwrap(metrics::kuramoto_order_parameter(phase.subspan(b * n, n)));
  return export_dlpack_f64({static_cast<std::int64_t>(rows)}, std::move(r));
}

pyb::object resonance_parameter_values(ResonanceLayerBridge& self, Args&) {
  const ResonanceLayer& l = self.layer;
  pyb::list out;
  l.for_each_param([&](const ad::Param& p) {
    out.append(torch_transposed(l, p) ? export_tensor(transposed(p.val())) : export_copy(p.val()));
  });
  return out;
}

pyb::object resonance_load_torch_weights(ResonanceLayerBridge& self, Args& a) {
  std::vector<pyb::object> weights = to_sequence(a["weights"], "weights");
  self.layer = import_weights(self.config, weights);
  return pyb::none();
}

std::string resonance_sizes(const ResonanceLayer& l) {
  return "n_oscillators=" + std::to_string(l.n_oscillators) + ", n_dims=" + std::to_string(l.n_dims);
}

// ---------------------------------------------------------------- gated phase activation

struct GatedPhaseActivationBridge {
  velk::train::GatedPhaseActivation module;
};

GatedPhaseActivationBridge gated_new(Args& a) {
  const std::uint64_t n_dims = a.get<std::uint64_t>("n_dims");
  return {unwrap(stoppable_forward([&] { return velk::train::GatedPhaseActivation::make(n_dims); }))};
}

Tensor gated_apply(const velk::train::GatedPhaseActivation& m, const std::array<Tensor, 1>& in) {
  return unwrap(m.forward(in[0]));
}

// The input gradient with the gate parameters held fixed (their gradients would be discarded).
Tensor gated_input_grad(const velk::train::GatedPhaseActivation& m, const Tensor& z, const Tensor& g) {
  return m.input_grad(z, g);
}

// The imported z and the output (the gate's weight and bias are the module's).
std::size_t gated_held(const velk::train::GatedPhaseActivation&, const std::array<Tensor, 1>& in) {
  return tensors_like(in[0], 2);
}

pyb::object gated_forward(GatedPhaseActivationBridge& self, Args& a) {
  const Tensor z = tensor_from_dlpack(a["z"], 2);
  if (z.dim(1) != self.module.n_dims)
    raise_value("expected z shape [batch, " + std::to_string(self.module.n_dims) + "], got " +
                velk::text::list(z.shape()));
  return forward_call<velk::train::GatedPhaseActivation, 1, gated_apply, gated_held>(self.module, {z});
}

std::string gated_sizes(const velk::train::GatedPhaseActivation& g) { return "n_dims=" + std::to_string(g.n_dims); }

using Resonance = ResonanceLayerBridge;
using Gated = GatedPhaseActivationBridge;
using velk::train::GatedPhaseActivation;

}  // namespace

void register_train(pyb::module_& m) {
  Class<ResonanceLayerBridge>(
      "ResonanceLayerBridge",
      "ResonanceLayerBridge(n_oscillators, n_dims, n_steps=10, dt=0.01, decay_rate=0.1, freq_adaptation_rate=0.01, "
      "seed_counter=0, seed_key=0)",
      "Trainable Kuramoto resonance layer driven by PyTorch autograd: the input drives the initial phases and "
      "amplitudes of coupled oscillators, which run n_steps Euler steps; the output is the final amplitude. "
      "Parameters are passed in PyTorch layout on every forward call.")
      .init<resonance_new>()
      .thread_bound()
      .method<resonance_forward, Borrow::Exclusive>(
          "forward($self, x, weights)",
          "Runs the layer on x [batch, n_dims] with the five weight tensors (coupling, decay, input_proj.weight, "
          "modulation, base_frequency); returns (output [batch, n_oscillators], ResonanceLayerCtx).")
      .method<resonance_order_parameter, Borrow::Exclusive>(
          "order_parameter($self, x, weights)",
          "Kuramoto order parameter of the final phases of every row, without gradients; returns a [batch] tensor.")
      .method<resonance_parameter_values>("parameter_values($self)",
                                          "The five current parameter tensors in canonical order and PyTorch layout.")
      .method<resonance_load_torch_weights, Borrow::Exclusive>(
          "load_torch_weights($self, weights)", "Replaces the working parameters with the five given tensors.")
      .method<state_dict_method<&Resonance::layer>>("state_dict($self)", "Checkpoint bytes of the current layer.")
      .method<load_state_dict_method<&Resonance::layer, resonance_sizes>, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the layer from checkpoint bytes; on failure nothing changes.")
      .getter<field<&Resonance::layer, &ResonanceLayer::n_oscillators>>("n_oscillators", "Number of coupled oscillators (the output feature width).")
      .getter<field<&Resonance::config, &ResonanceLayerConfig::n_dims>>("n_dims", "Input feature dimension.")
      .add_to(m);
  add_context<ResonanceLayerCtx, resonance_ctx_backward>(
      m, "ResonanceLayerCtx", "ResonanceLayerBridge", "backward($self, grad_output)",
      "Vector-Jacobian products for the input and the five parameters (PyTorch layout), as a list of six tensors.");
  Class<GatedPhaseActivationBridge>("GatedPhaseActivationBridge", "GatedPhaseActivationBridge(n_dims)",
                                    "Phase activation behind a learnable per-feature sigmoid gate.")
      .init<gated_new>()
      .thread_bound()
      .method<gated_forward>("forward($self, z)",
                             "Applies the gated phase activation to z [batch, n_dims]; returns (output, context).")
      .method<state_dict_method<&Gated::module>>("state_dict($self)", "Checkpoint bytes of the gate parameters.")
      .method<load_state_dict_method<&Gated::module, gated_sizes>, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the gate parameters from checkpoint bytes; on failure nothing changes.")
      .getter<field<&Gated::module, &GatedPhaseActivation::n_dims>>("n_dims", "Input/output feature dimension.")
      .add_to(m);
  add_direct_context<GatedPhaseActivation, gated_apply, gated_input_grad>(
      m, "GatedPhaseActivationCtx", "GatedPhaseActivationBridge", "Gradient with respect to the input z.");
}

}  // namespace velk::py
