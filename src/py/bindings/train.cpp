// Binding module "train": the resonance layer bridge with its backward context, and the gated
// phase activation bridge with its context.
//
// Bridge and context objects are bound to the thread that created them and carry the binding
// layer's borrow flag. A context keeps copies of its forward call's inputs and of the module as
// it was then; every `backward` rebuilds fresh gradient leaves, recomputes the forward pass and
// returns the vector-Jacobian products as new capsules, so it may be called any number of times.
#include <cmath>
#include <string>
#include <vector>

#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "base/text.hpp"
#include "py/bindings/train.hpp"
#include "py/bindings/train_common.hpp"
#include "py/dlpack.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"
#include "base/memory.hpp"
#include "train/activations.hpp"
#include "train/layers.hpp"

namespace velk::py {

namespace {

using namespace train_io;
using ad::Shape;
using ad::Tensor;
using velk::train::ResonanceLayer;
using velk::train::ResonanceLayerConfig;
using velk::train::TrainError;

// ---------------------------------------------------------------- resonance layer

struct ResonanceLayerCtx {
  ResonanceLayer layer;
  Saved x;
  Shape out_shape;
};

// Zeros of a rank-2 parameter's shape, in place of a gradient the backward pass did not record.
Tensor zero_gradient_fallback(const Tensor& param) { return Tensor::zeros({param.dim(0), param.dim(1)}); }

// The shared import of the five canonical tensors (PyTorch layout) into a new working layer.
ResonanceLayer import_weights(const ResonanceLayerConfig& config, const std::vector<pyb::object>& w) {
  if (w.size() != 5) raise_value("expected 5 weight tensors, got " + std::to_string(w.size()));
  Tensor input_proj_t = tensor_from_dlpack_with_data(w[2], 2).first;
  Tensor coupling = tensor_from_dlpack_with_data(w[0], 2).first;
  Tensor decay = tensor_from_dlpack_with_data(w[1], 1).first;
  Tensor input_proj = transposed(input_proj_t);
  Tensor modulation = tensor_from_dlpack_with_data(w[3], 2).first;
  Tensor base_frequency = tensor_from_dlpack_with_data(w[4], 1).first;
  return train_ok(config.init_from_params({coupling, decay, input_proj, modulation, base_frequency}));
}

// Steps 1 to 4 shared by forward and order_parameter: the input, then the new working layer.
std::pair<Tensor, Saved> import_call(ResonanceLayerBridge& self, Args& a) {
  std::vector<pyb::object> weights = to_sequence(a["weights"], "weights");
  auto [x, saved] = tensor_from_dlpack_with_data(a["x"], 2);
  if (x.dim(1) != self.config.n_dims)
    raise_value("expected x shape [batch, " + std::to_string(self.config.n_dims) + "], got " + shape_list(x.shape()));
  self.layer = import_weights(self.config, weights);
  return {std::move(x), std::move(saved)};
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
  if (c.n_oscillators == 0) raise_train(TrainError::empty_band("oscillators"));
  if (c.n_dims == 0) raise_train(TrainError::empty_band("dims"));
  if (!std::isfinite(c.dt) || !(c.dt > 0.0)) raise_train(TrainError::invalid_timestep(c.dt));
  if (!std::isfinite(c.decay_rate)) raise_train(TrainError::non_finite_parameter("decay_rate", c.decay_rate));
  if (!std::isfinite(c.freq_adaptation_rate))
    raise_train(TrainError::non_finite_parameter("freq_adaptation_rate", c.freq_adaptation_rate));
  // The parameters (and their working copies) must fit in memory: refused with MemoryError
  // before anything is drawn.
  std::size_t nn = 0, dn = 0, total = 0;
  if (__builtin_mul_overflow(c.n_oscillators, c.n_oscillators, &nn) ||
      __builtin_mul_overflow(c.n_dims, c.n_oscillators, &dn) || __builtin_add_overflow(nn, nn, &total) ||
      __builtin_add_overflow(total, dn, &total))
    throw std::bad_alloc();
  velk::require_memory(total, 4 * sizeof(double));
  Seed seed(counter, key);
  ResonanceLayer layer = c.init(seed);
  return {c, std::move(layer)};
}

pyb::object resonance_forward(ResonanceLayerBridge& self, Args& a) {
  auto [x, saved] = import_call(self, a);
  Tensor out;
  {
    ad::NoGrad off;
    out = train_ok(self.layer.forward(x));
  }
  pyb::object capsule = export_tensor(out);
  pyb::object ctx = make(ResonanceLayerCtx{self.layer.clone(), std::move(saved), out.shape()});
  return pyb::make_tuple(capsule, ctx);
}

pyb::object resonance_ctx_backward(ResonanceLayerCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  // The recomputed graph keeps the pair sines and cosines of every step: 2 * B * N * N values each.
  std::size_t pairs = 0, kept = 0;
  const std::size_t n = self.layer.n_oscillators, b = self.x.shape[0];
  if (__builtin_mul_overflow(n, n, &pairs) || __builtin_mul_overflow(pairs, b, &pairs) ||
      __builtin_mul_overflow(pairs, std::max<std::size_t>(self.layer.n_steps, 1), &kept))
    throw std::bad_alloc();
  velk::require_memory(kept, 2 * sizeof(double));
  const Tensor x = leaf_2d(self.x);
  auto out = self.layer.forward(x);
  if (!out) velk::train::invariant_failed("shape already validated by the saved forward call", out.error());
  const ad::Gradients grads = ad::backward(*out, g);
  const velk::train::ResonanceLayerParams p = self.layer.parameter_tensors();
  auto gx = grads.get(x);
  if (!gx) raise_value("internal error: missing ResonanceLayer input VJP");
  auto or_zeros = [&](const Tensor& leaf, bool rank2) {
    auto got = grads.get(leaf);
    if (got) return *got;
    return rank2 ? zero_gradient_fallback(leaf) : Tensor::zeros({leaf.dim(0)});
  };
  pyb::list result;
  result.append(export_tensor(*gx));
  result.append(export_tensor(or_zeros(p.coupling, true)));
  result.append(export_tensor(or_zeros(p.decay, false)));
  result.append(export_tensor(transposed(or_zeros(p.input_proj, true))));
  result.append(export_tensor(or_zeros(p.modulation, true)));
  result.append(export_tensor(or_zeros(p.base_frequency, false)));
  return result;
}

pyb::object resonance_order_parameter(ResonanceLayerBridge& self, Args& a) {
  auto [x, saved] = import_call(self, a);
  ad::NoGrad off;
  auto st = train_ok(self.layer.init_state(x));
  for (std::size_t i = 0; i < self.layer.n_steps; ++i) st = train_ok(self.layer.step(std::move(st)));
  const std::size_t rows = st.phase.dim(0), n = st.phase.dim(1);
  const double* ph = st.phase.data();
  constexpr const char* kMetric = "kuramoto_order_parameter_complex";
  std::vector<double> r(rows);
  for (std::size_t b = 0; b < rows; ++b) {
    if (n == 0) raise_value(std::string("metric `") + kMetric + "` requires a non-empty input");
    double sc = 0.0, ss = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double v = ph[b * n + j];
      if (!std::isfinite(v))
        raise_value(std::string("metric `") + kMetric + "` encountered non-finite value at index " + std::to_string(j) +
                    ": " + velk::text::num(v));
      double s, c;
      ::sincos(v, &s, &c);
      sc += c;
      ss += s;
    }
    const double nn = static_cast<double>(n);
    r[b] = std::min(1.0, std::hypot(sc / nn, ss / nn));
  }
  return export_dlpack_f64({static_cast<std::int64_t>(rows)}, std::move(r));
}

pyb::object resonance_parameter_values(ResonanceLayerBridge& self, Args&) {
  const velk::train::ResonanceLayerParams p = self.layer.parameter_tensors();
  pyb::list out;
  out.append(export_tensor(p.coupling));
  out.append(export_tensor(p.decay));
  out.append(export_tensor(transposed(p.input_proj)));
  out.append(export_tensor(p.modulation));
  out.append(export_tensor(p.base_frequency));
  return out;
}

pyb::object resonance_load_torch_weights(ResonanceLayerBridge& self, Args& a) {
  std::vector<pyb::object> weights = to_sequence(a["weights"], "weights");
  self.layer = import_weights(self.config, weights);
  return pyb::none();
}

pyb::object resonance_state_dict(ResonanceLayerBridge& self, Args&) { return encode_checkpoint(self.layer.clone().record()); }

pyb::object resonance_load_state_dict(ResonanceLayerBridge& self, Args& a) {
  const auto item = load_checkpoint_record<velk::train::ResonanceLayerRecordItem>(a["bytes"]);
  ResonanceLayer candidate = self.layer.clone().load_record(item);
  if (auto v = candidate.validate_shapes(); !v)
    raise_value("checkpoint shape mismatch: this layer is configured for n_oscillators=" +
                std::to_string(self.layer.n_oscillators) + ", n_dims=" + std::to_string(self.layer.n_dims) + " (" +
                v.error().message() + ")");
  self.layer = std::move(candidate);
  return pyb::none();
}

pyb::object resonance_n_oscillators(ResonanceLayerBridge& self) { return pyb::int_(self.layer.n_oscillators); }
pyb::object resonance_n_dims(ResonanceLayerBridge& self) { return pyb::int_(self.config.n_dims); }

// ---------------------------------------------------------------- gated phase activation

struct GatedPhaseActivationBridge {
  velk::train::GatedPhaseActivation module;
};

struct GatedPhaseActivationCtx {
  velk::train::GatedPhaseActivation module;
  Saved z;
  Shape out_shape;
};

GatedPhaseActivationBridge gated_new(Args& a) {
  const std::uint64_t n = a.get<std::uint64_t>("n_dims");
  if (n != 0) velk::require_memory(n, 4 * sizeof(double));
  return {train_ok(velk::train::GatedPhaseActivation::make(n))};
}

pyb::object gated_forward(GatedPhaseActivationBridge& self, Args& a) {
  auto [z, saved] = tensor_from_dlpack_with_data(a["z"], 2);
  if (z.dim(1) != self.module.n_dims)
    raise_value("expected z shape [batch, " + std::to_string(self.module.n_dims) + "], got " + shape_list(z.shape()));
  Tensor out;
  {
    ad::NoGrad off;
    out = train_ok(self.module.forward(z));
  }
  pyb::object capsule = export_tensor(out);
  pyb::object ctx = make(GatedPhaseActivationCtx{self.module, std::move(saved), out.shape()});
  return pyb::make_tuple(capsule, ctx);
}

pyb::object gated_ctx_backward(GatedPhaseActivationCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  const Tensor z = leaf_2d(self.z);
  auto out = self.module.forward(z);
  if (!out) velk::train::invariant_failed("shape already validated by the saved forward call", out.error());
  const ad::Gradients grads = ad::backward(*out, g);
  auto gz = grads.get(z);
  if (!gz) raise_value("internal error: no gradient recorded for the bridge input");
  return export_tensor(*gz);
}

pyb::object gated_state_dict(GatedPhaseActivationBridge& self, Args&) { return encode_checkpoint(self.module.record()); }

pyb::object gated_load_state_dict(GatedPhaseActivationBridge& self, Args& a) {
  const auto item = load_checkpoint_record<velk::train::GatedPhaseActivationRecordItem>(a["bytes"]);
  velk::train::GatedPhaseActivation candidate = self.module.load_record(item);
  if (auto v = candidate.validate(); !v)
    raise_value("checkpoint shape mismatch: this layer is configured for n_dims=" + std::to_string(self.module.n_dims) +
                " (" + v.error().message() + ")");
  self.module = std::move(candidate);
  return pyb::none();
}

pyb::object gated_n_dims(GatedPhaseActivationBridge& self) { return pyb::int_(self.module.n_dims); }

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
      .method<resonance_state_dict>("state_dict($self)", "Checkpoint bytes of the current layer.")
      .method<resonance_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the layer from checkpoint bytes; on failure nothing changes.")
      .getter<resonance_n_oscillators>("n_oscillators", "Number of coupled oscillators (the output feature width).")
      .getter<resonance_n_dims>("n_dims", "Input feature dimension.")
      .add_to(m);
  Class<ResonanceLayerCtx>("ResonanceLayerCtx", {},
                           "Backward context of one ResonanceLayerBridge.forward call.")
      .thread_bound()
      .method<resonance_ctx_backward>(
          "backward($self, grad_output)",
          "Vector-Jacobian products for the input and the five parameters (PyTorch layout), as a list of six tensors.")
      .add_to(m);
  Class<GatedPhaseActivationBridge>("GatedPhaseActivationBridge", "GatedPhaseActivationBridge(n_dims)",
                                    "Phase activation behind a learnable per-feature sigmoid gate.")
      .init<gated_new>()
      .thread_bound()
      .method<gated_forward>("forward($self, z)",
                             "Applies the gated phase activation to z [batch, n_dims]; returns (output, context).")
      .method<gated_state_dict>("state_dict($self)", "Checkpoint bytes of the gate parameters.")
      .method<gated_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the gate parameters from checkpoint bytes; on failure nothing changes.")
      .getter<gated_n_dims>("n_dims", "Input/output feature dimension.")
      .add_to(m);
  Class<GatedPhaseActivationCtx>("GatedPhaseActivationCtx", {},
                                 "Backward context of one GatedPhaseActivationBridge.forward call.")
      .thread_bound()
      .method<gated_ctx_backward>("backward($self, grad_output)", "Gradient with respect to the input z.")
      .add_to(m);
}

}  // namespace velk::py
