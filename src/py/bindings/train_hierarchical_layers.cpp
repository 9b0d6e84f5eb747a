// Binding module "train_hierarchical_layers": the band-network classes of the training library,
// registered in this order: HierarchicalResonanceLayerBridge and its context (an owning bridge:
// input gradients only), PhaseAmplitudeCouplingLayerBridge and its context (owning),
// DiscreteDeltaThetaGammaLayerBridge and its context (canonical parameters on every forward, 16
// gradients back), and DiscreteDeltaThetaGammaBridge (the band network on its own, no context).
//
// Every forward runs without a gradient graph; a context keeps the module as it was and the
// detached inputs, and its backward recomputes the forward pass over fresh leaves. The standalone
// network's `step` and `integrate` record no graph either, so a long integration keeps its
// memory flat.
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "autodiff/tensor.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "dynamics/lanes.hpp"
#include "dynamics/seed.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/bands.hpp"
#include "train/hierarchical_layers.hpp"
#include "train/support.hpp"

namespace velk::py {

namespace {

using ad::Shape;
using ad::Tensor;
using velk::train::DiscreteBandState;
using velk::train::DiscreteDeltaThetaGamma;
using velk::train::DiscreteDeltaThetaGammaConfig;
using velk::train::DiscreteDeltaThetaGammaLayer;
using velk::train::DiscreteDeltaThetaGammaLayerConfig;
using velk::train::DiscreteDeltaThetaGammaLayerParams;
using velk::train::DiscreteDeltaThetaGammaParams;
using velk::train::TrainError;

// ---------------------------------------------------------------- discrete band network

struct DiscreteDeltaThetaGammaBridge {
  DiscreteDeltaThetaGammaConfig config;
  DiscreteDeltaThetaGamma net;
};

// Values held while a network of these sizes is drawn: the 13 tensors, each held once and once
// more while it is drawn (refused with MemoryError when their element count overflows or cannot
// fit, before anything is drawn).
void require_network_memory(const DiscreteDeltaThetaGammaConfig& c) {
  velk::require_memory(c.sizes().parameter_count(), 2 * sizeof(double));
}

DiscreteDeltaThetaGammaBridge ddtg_new(Args& a) {
  DiscreteDeltaThetaGammaConfig c;
  c.n_delta = a.get_or<std::uint64_t>("n_delta", 8);
  c.n_theta = a.get_or<std::uint64_t>("n_theta", 16);
  c.n_gamma = a.get_or<std::uint64_t>("n_gamma", 64);
  c.coupling_strength = a.get_or<double>("coupling_strength", 2.0);
  c.pac_depth = a.get_or<double>("pac_depth", 0.3);
  c.delta_freq = a.get_or<double>("delta_freq", 2.0);
  c.theta_freq = a.get_or<double>("theta_freq", 6.0);
  c.gamma_freq = a.get_or<double>("gamma_freq", 40.0);
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  unwrap(c.validate());
  require_network_memory(c);
  Seed seed(counter, key);
  DiscreteDeltaThetaGamma net = stoppable_forward([&] { return c.init(seed); });
  return {c, std::move(net)};
}

// The state of a step or integrate call: phase, then amplitude, as rank-2 constants.
DiscreteBandState import_state(Args& a) {
  Tensor phase = tensor_from_dlpack(a["phase"], 2);
  Tensor amplitude = tensor_from_dlpack(a["amplitude"], 2);
  return unwrap(DiscreteBandState::make(std::move(phase), std::move(amplitude)));
}

pyb::object export_state(DiscreteBandState st) {
  pyb::object phase = export_tensor(std::move(st.phase));
  pyb::object amplitude = export_tensor(std::move(st.amplitude));
  return pyb::make_tuple(phase, amplitude);
}

pyb::object ddtg_step(DiscreteDeltaThetaGammaBridge& self, Args& a) {
  const double dt = a.get<double>("dt");
  DiscreteBandState st = import_state(a);
  return export_state(unwrap(stoppable_forward([&] { return self.net.step(std::move(st), dt); })));
}

pyb::object ddtg_integrate(DiscreteDeltaThetaGammaBridge& self, Args& a) {
  const std::uint64_t n_steps = a.get<std::uint64_t>("n_steps");
  const double dt = a.get<double>("dt");
  DiscreteBandState st = import_state(a);
  return export_state(unwrap(stoppable_forward([&] { return self.net.run(std::move(st), dt, n_steps); })));
}

// An imported rank-2 phase must have width n_total; else ShapeMismatch "phase".
void check_phase_width(const DiscreteDeltaThetaGammaBridge& self, const Tensor& phase) {
  const Shape expected{phase.dim(0), self.config.sizes().n_total()};
  if (phase.shape() != expected) raise_error(TrainError::shape_mismatch("phase", expected, phase.shape()));
}

pyb::object ddtg_order_parameters(DiscreteDeltaThetaGammaBridge& self, Args& a) {
  const Tensor phase = tensor_from_dlpack(a["phase"], 2);
  check_phase_width(self, phase);
  const std::size_t rows = phase.dim(0), n = phase.dim(1);
  const double* ph = phase.data();
  // Arithmetic batch mean per column, summed in row order. An empty batch gives NaN means,
  // which the per-band rule maps to 0.
  // Eight columns at a time down the rows, in registers: each column still adds its rows in
  // order from 0.0, as a row-by-row pass over the whole width would (the same bits).
  std::vector<double> m(n, 0.0);
  std::size_t k0 = 0;
  for (; k0 + 8 <= n; k0 += 8) {
    lanes::F2 s0{}, s1{}, s2{}, s3{};
    const double* col = ph + k0;
    for (std::size_t b = 0; b < rows; ++b, col += n) {
      s0 += lanes::load(col);
      s1 += lanes::load(col + 2);
      s2 += lanes::load(col + 4);
      s3 += lanes::load(col + 6);
    }
    lanes::store(m.data() + k0, s0);
    lanes::store(m.data() + k0 + 2, s1);
    lanes::store(m.data() + k0 + 4, s2);
    lanes::store(m.data() + k0 + 6, s3);
  }
  for (; k0 < n; ++k0) {
    double s = 0.0;
    for (std::size_t b = 0; b < rows; ++b) s += ph[b * n + k0];
    m[k0] = s;
  }
  for (double& v : m) v /= static_cast<double>(rows);
  const auto z = self.config.sizes();
  auto band = [&](std::size_t off, std::size_t len) {
    if (len == 0) return 0.0;
    double c = 0.0, s = 0.0;
    for (std::size_t k = off; k < off + len; ++k) {
      if (!std::isfinite(m[k])) return 0.0;
      c += maths::cos(m[k]);
      s += maths::sin(m[k]);
    }
    const double nb = static_cast<double>(len);
    return std::min(std::hypot(c / nb, s / nb), 1.0);
  };
  return pyb::make_tuple(band(0, z.n_delta), band(z.n_delta, z.n_theta), band(z.n_delta + z.n_theta, z.n_gamma));
}

pyb::object ddtg_pac_index(DiscreteDeltaThetaGammaBridge& self, Args& a) {
  // Both imports come before either shape check.
  const Tensor phase = tensor_from_dlpack(a["phase"], 2);
  const Tensor amplitude = tensor_from_dlpack(a["amplitude"], 2);
  check_phase_width(self, phase);
  if (amplitude.shape() != phase.shape()) raise_error(TrainError::shape_mismatch("amplitude", phase.shape(), amplitude.shape()));
  const std::size_t rows = phase.dim(0), n = phase.dim(1);
  const auto z = self.config.sizes();
  const double* ph = phase.data();
  const double* am = amplitude.data();
  auto mean = [](const double* x, std::size_t len) {
    double s = 0.0;
    for (std::size_t k = 0; k < len; ++k) s += x[k];
    return s / static_cast<double>(len);
  };
  // |mean_k(cos(μ_slow) · A_fast[k]) / (mean_k A_fast[k] + 1e-8)|
  auto index = [&](double mu_slow, const double* fast, std::size_t len) {
    const double c = maths::cos(mu_slow);
    double num = 0.0;
    for (std::size_t k = 0; k < len; ++k) num += c * fast[k];
    const double nb = static_cast<double>(len);
    return std::fabs((num / nb) / (mean(fast, len) + 1e-8));
  };
  double dt_sum = 0.0, tg_sum = 0.0;
  for (std::size_t b = 0; b < rows; ++b) {
    const double* p = ph + b * n;
    const double* r = am + b * n;
    const double mu_d = mean(p, z.n_delta);
    const double mu_t = mean(p + z.n_delta, z.n_theta);
    dt_sum += index(mu_d, r + z.n_delta, z.n_theta);
    tg_sum += index(mu_t, r + z.n_delta + z.n_theta, z.n_gamma);
  }
  const double nb = static_cast<double>(rows);
  return pyb::make_tuple(dt_sum / nb, tg_sum / nb);
}

pyb::object ddtg_load_torch_weights(DiscreteDeltaThetaGammaBridge& self, Args& a) {
  std::vector<pyb::object> w = to_sequence(a["weights"], a.name_of("weights"));
  if (w.size() != DiscreteDeltaThetaGammaParams::kCount)
    raise_value("expected 13 weight tensors, got " + std::to_string(w.size()));
  // Imported in list order; the gate weights arrive in PyTorch's [out, in] layout.
  DiscreteDeltaThetaGammaParams p;
  std::size_t k = 0;
  p.for_each(self.config.sizes(), [&](std::string_view name, Tensor& t, const Shape& shape) {
    t = tensor_from_dlpack(w[k++], shape.size());
    if (name == "w_pac_dt" || name == "w_pac_tg") t = transposed(t);
  });
  self.net = unwrap(self.config.init_from_params(std::move(p)));
  return pyb::none();
}

pyb::object ddtg_n_total(DiscreteDeltaThetaGammaBridge& self) { return pyb::int_(self.config.sizes().n_total()); }

void register_discrete_band_network(pyb::module_& m) {
  Class<DiscreteDeltaThetaGammaBridge>(
      "DiscreteDeltaThetaGammaBridge",
      "DiscreteDeltaThetaGammaBridge(n_delta=8, n_theta=16, n_gamma=64, coupling_strength=2.0, pac_depth=0.3, "
      "delta_freq=2.0, theta_freq=6.0, gamma_freq=40.0, seed_counter=0, seed_key=0)",
      "Discrete delta/theta/gamma band network on its own, without input or output projections.\n\n"
      "The canonical trainable parameters live on the Python side, in a PyTorch `nn.Module` with the same 13 "
      "tensors; before each `step` or `integrate` the Python wrapper pushes their current values in with "
      "`load_torch_weights`, so the bridge's own seeded parameters only matter until the first import. `step` "
      "and `integrate` return plain tensors and are not differentiable through the bridge (the Python wrapper "
      "fills the parameters' gradients itself); `order_parameters` and `pac_index` are diagnostics computed "
      "from a state. There is no backward context and no checkpoint method.")
      .init<ddtg_new>()
      .thread_bound()
      .method<ddtg_step>("step($self, phase, amplitude, dt)",
                         "Advance one macro step. Returns `(new_phase, new_amplitude)` capsules.")
      .method<ddtg_integrate>("integrate($self, phase, amplitude, n_steps, dt)",
                              "Advance `n_steps` macro steps. Returns `(final_phase, final_amplitude)`.")
      .method<ddtg_order_parameters>("order_parameters($self, phase)",
                                     "Per-band Kuramoto order parameters `(r_delta, r_theta, r_gamma)`.")
      .method<ddtg_pac_index>("pac_index($self, phase, amplitude)", "PAC modulation indices `(pac_dt, pac_tg)`.")
      .method<ddtg_load_torch_weights, Borrow::Exclusive>(
          "load_torch_weights($self, weights)",
          "Replace the network parameters from the Python `nn.Module` mirrors.\n\n"
          "`weights` holds 13 tensors in this order and layout: delta_freq [n_delta], theta_freq [n_theta], "
          "gamma_freq [n_gamma], w_delta [n_delta, n_delta], w_theta [n_theta, n_theta], "
          "w_gamma [n_gamma, n_gamma], w_pac_dt [n_theta, 2*n_delta] (PyTorch `Linear` layout, transposed on "
          "import), b_pac_dt [n_theta], w_pac_tg [n_gamma, 2*n_theta] (transposed on import), "
          "b_pac_tg [n_gamma], mu_delta [1, 1], mu_theta [1, 1], mu_gamma [1, 1].")
      .getter<field<&DiscreteDeltaThetaGammaBridge::config, &DiscreteDeltaThetaGammaConfig::n_delta>>(
          "n_delta", "Oscillators in the delta band.")
      .getter<field<&DiscreteDeltaThetaGammaBridge::config, &DiscreteDeltaThetaGammaConfig::n_theta>>(
          "n_theta", "Oscillators in the theta band.")
      .getter<field<&DiscreteDeltaThetaGammaBridge::config, &DiscreteDeltaThetaGammaConfig::n_gamma>>(
          "n_gamma", "Oscillators in the gamma band.")
      .getter<ddtg_n_total>("n_total", "All oscillators: n_delta + n_theta + n_gamma.")
      .add_to(m);
}

// ---------------------------------------------------------------- discrete band layer

// The error of a backward pass that recorded no gradient for one of its inputs.
[[noreturn]] void no_input_grad(const char* name) {
  raise_value(std::string("internal error: no gradient recorded for hierarchical-layer input `") + name + "`");
}


struct DiscreteDeltaThetaGammaLayerBridge {
  DiscreteDeltaThetaGammaLayer layer;
  DiscreteDeltaThetaGammaLayerConfig config;
};

// The context keeps the layer of the forward call (its parameters are the gradient leaves of
// every recomputation, as all 15 gradients are returned), the input, detached, and the output's
// shape. Each backward recomputes the forward pass, so it may run any number of times.
struct DiscreteDeltaThetaGammaLayerCtx {
  DiscreteDeltaThetaGammaLayer layer;
  Tensor x;
  Shape out_shape;
};

// Canonical positions whose PyTorch layout is the transpose of the layer's.
constexpr bool kTransposed[DiscreteDeltaThetaGammaLayer::kParams] = {true, true, false, false, false, false, false,
                                                                     false, true,  false, true,  false, false, false,
                                                                     false};

DiscreteDeltaThetaGammaLayerBridge layer_new(Args& a) {
  DiscreteDeltaThetaGammaLayerConfig c;
  c.bands.n_delta = a.get_or<std::uint64_t>("n_delta", 8);
  c.bands.n_theta = a.get_or<std::uint64_t>("n_theta", 16);
  c.bands.n_gamma = a.get_or<std::uint64_t>("n_gamma", 64);
  c.n_dims = a.get_or<std::uint64_t>("n_dims", 256);
  c.n_steps = a.get_or<std::uint64_t>("n_steps", 10);
  c.dt = a.get_or<double>("dt", 0.01);
  c.bands.coupling_strength = a.get_or<double>("coupling_strength", 2.0);
  c.bands.pac_depth = a.get_or<double>("pac_depth", 0.3);
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  unwrap(c.validate());
  // The two projections [n_dims, n_total] and the drawn copy of one of them, then the network's
  // 13 tensors, each held once and once more while it is drawn.
  velk::require_memory(velk::size_sum({velk::size_product({c.n_dims, c.n_total(), 3}),
                                       velk::size_product({c.bands.sizes().parameter_count(), 2})}),
                       sizeof(double));
  Seed seed(counter, key);
  DiscreteDeltaThetaGammaLayer layer = stoppable_forward([&] { return c.init(seed); });
  return {std::move(layer), c};
}

// The 15 canonical tensors (PyTorch layouts) as a new layer: items 2 to 14 are imported first,
// then the two projections; the gate weights are transposed into the network's layout.
DiscreteDeltaThetaGammaLayer import_layer(const DiscreteDeltaThetaGammaLayerConfig& config,
                                          const std::vector<pyb::object>& w) {
  if (w.size() != DiscreteDeltaThetaGammaLayer::kParams)
    raise_value("expected 15 weight tensors, got " + std::to_string(w.size()));
  DiscreteDeltaThetaGammaLayerParams p;
  std::size_t k = 2;
  p.network.for_each(config.bands.sizes(), [&](std::string_view, Tensor& t, const Shape& shape) {
    t = tensor_from_dlpack(w[k], shape.size());
    if (kTransposed[k]) t = transposed(t);
    ++k;
  });
  p.proj_phase = tensor_from_dlpack(w[0], 2);
  p.proj_amplitude = tensor_from_dlpack(w[1], 2);
  // The projections' transposes ask the interrupt probe through the scope.
  return unwrap(recorded_stoppable([&] { return config.init_from_params(std::move(p)); }));
}

pyb::object layer_forward(DiscreteDeltaThetaGammaLayerBridge& self, Args& a) {
  const std::vector<pyb::object> weights = to_sequence(a["weights"], a.name_of("weights"));
  const Tensor x = tensor_from_dlpack(a["x"], 2);
  self.layer = import_layer(self.config, weights);
  // The projections' products and the steps ask the interrupt probe.
  Tensor out = unwrap(stoppable_forward([&] { return self.layer.forward(x); }));
  Shape out_shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  pyb::object ctx = make(DiscreteDeltaThetaGammaLayerCtx{self.layer.clone(), x, std::move(out_shape)});
  return pyb::make_tuple(capsule, ctx);
}

pyb::object layer_load_torch_weights(DiscreteDeltaThetaGammaLayerBridge& self, Args& a) {
  const std::vector<pyb::object> weights = to_sequence(a["weights"], a.name_of("weights"));
  self.layer = import_layer(self.config, weights);
  return pyb::none();
}

pyb::object layer_parameter_values(DiscreteDeltaThetaGammaLayerBridge& self, Args&) {
  const auto params = self.layer.parameter_tensors();
  pyb::list out;
  for (std::size_t k = 0; k < params.size(); ++k)
    out.append(kTransposed[k] ? export_tensor(transposed(params[k])) : export_copy(params[k]));
  return out;
}

pyb::object layer_ctx_backward(DiscreteDeltaThetaGammaLayerCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  const Tensor x = self.x.require_grad();
  auto out = self.layer.forward(x);
  if (!out) velk::train::invariant_failed("saved discrete-layer input shape remains valid", out.error());
  const auto params = self.layer.parameter_tensors();
  std::vector<const Tensor*> leaves{&x};
  for (const Tensor& p : params) leaves.push_back(&p);
  std::vector<std::optional<Tensor>> gs = gradients_of(*out, &g, leaves);
  if (!gs[0]) no_input_grad("x");
  pyb::list result;
  result.append(export_tensor(std::move(*gs[0])));
  for (std::size_t k = 0; k < params.size(); ++k) {
    // Zeros for a parameter the pass does not reach.
    Tensor gp = gs[k + 1] ? std::move(*gs[k + 1]) : Tensor::zeros(params[k].shape());
    result.append(export_tensor(kTransposed[k] ? transposed(gp) : std::move(gp)));
  }
  return result;
}

pyb::object layer_load_state_dict(DiscreteDeltaThetaGammaLayerBridge& self, Args& a) {
  load_checkpoint(self.layer, a["bytes"], LoadRefusal::plain(), checked_shapes);
  return pyb::none();
}

pyb::object layer_n_total(DiscreteDeltaThetaGammaLayerBridge& self) { return pyb::int_(self.config.n_total()); }

void register_discrete_band_layer(pyb::module_& m) {
  Class<DiscreteDeltaThetaGammaLayerBridge>(
      "DiscreteDeltaThetaGammaLayerBridge",
      "DiscreteDeltaThetaGammaLayerBridge(n_delta=8, n_theta=16, n_gamma=64, n_dims=256, n_steps=10, dt=0.01, "
      "coupling_strength=2.0, pac_depth=0.3, seed_counter=0, seed_key=0)",
      "Discrete three-band layer with canonical optimizer-visible PyTorch values.\n\n"
      "Each batched forward imports all 15 current parameter tensors (the two projections and the band "
      "network's 13 tensors, in PyTorch layouts); backward returns the computed vector-Jacobian products for "
      "the input and the 15 tensors in the same PyTorch layouts.")
      .init<layer_new>()
      .thread_bound()
      .method<layer_forward, Borrow::Exclusive>("forward($self, x, weights)")
      .method<layer_load_torch_weights, Borrow::Exclusive>("load_torch_weights($self, weights)")
      .method<layer_parameter_values>("parameter_values($self)",
                                      "Returns the current values in the 15 canonical PyTorch layouts.")
      .method<state_dict_method<&DiscreteDeltaThetaGammaLayerBridge::layer>>("state_dict($self)")
      .method<layer_load_state_dict, Borrow::Exclusive>("load_state_dict($self, bytes)")
      .getter<field<&DiscreteDeltaThetaGammaLayerBridge::config, &DiscreteDeltaThetaGammaLayerConfig::n_dims>>(
          "n_dims", "Input feature dimension.")
      .getter<layer_n_total>("n_total", "All oscillators: n_delta + n_theta + n_gamma (the output width).")
      .add_to(m);
  Class<DiscreteDeltaThetaGammaLayerCtx>("DiscreteDeltaThetaGammaLayerCtx", {},
                                         "Backward context of one DiscreteDeltaThetaGammaLayerBridge.forward call.")
      .thread_bound()
      .method<layer_ctx_backward>("backward($self, grad_output)")
      .add_to(m);
}

// ---------------------------------------------------------------- continuous hierarchical layer

using HierConfig = velk::train::HierarchicalResonanceLayerConfig;

struct HierarchicalResonanceLayerBridge {
  HierConfig config;
  velk::train::HierarchicalResonanceLayer layer;
};

struct HierarchicalResonanceLayerCtx {
  velk::train::HierarchicalResonanceLayer layer;  // the parameters of the forward call, frozen
  Tensor x;                                       // the input, detached
  Shape out_shape;
};

HierarchicalResonanceLayerBridge hier_new(Args& a) {
  const std::uint64_t n_delta = a.get_or<std::uint64_t>("n_delta", 8);
  const std::uint64_t n_theta = a.get_or<std::uint64_t>("n_theta", 16);
  const std::uint64_t n_gamma = a.get_or<std::uint64_t>("n_gamma", 64);
  const std::uint64_t n_dims = a.get_or<std::uint64_t>("n_dims", 256);
  const std::uint64_t n_steps = a.get_or<std::uint64_t>("n_steps", 10);
  const double dt = a.get_or<double>("dt", 0.01);
  const double coupling_strength = a.get_or<double>("coupling_strength", 2.0);
  const double pac_depth = a.get_or<double>("pac_depth", 0.3);
  const std::optional<std::uint64_t> sparse_k = a.get_opt<std::uint64_t>("sparse_k");
  const std::uint64_t counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t key = a.get_or<std::uint64_t>("seed_key", 0);
  auto config = unwrap(velk::train::HierarchicalResonanceLayerConfig::with_params(
      n_delta, n_theta, n_gamma, n_dims, n_steps, dt, coupling_strength, pac_depth, sparse_k));
  // The three projections [n_dims, n] and the two depths, and the drawn values of the largest
  // projection while it is made: refused with MemoryError before anything is drawn.
  velk::train::DrawnParameters parameters;
  parameters.tensor(velk::size_product({n_dims, n_delta})).tensor(velk::size_product({n_dims, n_theta}));
  parameters.tensor(velk::size_product({n_dims, n_gamma})).tensor(1).tensor(1).require();
  Seed seed(counter, key);
  auto layer = stoppable_forward([&] { return config.init(seed); });
  return {config, std::move(layer)};
}

pyb::object hier_forward(HierarchicalResonanceLayerBridge& self, Args& a) {
  const Tensor x = tensor_from_dlpack(a["x"], 2);
  std::pair<Tensor, Tensor> out = unwrap(stoppable_forward([&] { return self.layer.forward(x); }));
  Shape out_shape = out.first.shape();
  pyb::object amplitude = export_tensor(std::move(out.first));
  pyb::object phase = export_tensor(std::move(out.second));
  pyb::object ctx = make(HierarchicalResonanceLayerCtx{frozen_copy(self.layer), x, std::move(out_shape)});
  return pyb::make_tuple(amplitude, phase, ctx);
}

pyb::object hier_ctx_backward(HierarchicalResonanceLayerCtx& self, Args& a) {
  const Tensor ga = plain_tensor_from_dlpack(a["grad_amplitude"], self.out_shape);
  const Tensor gp = plain_tensor_from_dlpack(a["grad_phase"], self.out_shape);
  // The recomputed graph keeps, per row and macro step, the three state tensors every fused
  // Runge-Kutta step saves (3 values per oscillator and sub-step: 1 delta, 3 theta, 20 gamma
  // sub-steps) and two more per oscillator for each phase-amplitude coupling (theta, gamma).
  // Around the steps, the initial bands, the output joins and the gradient buffers come to about
  // 16 values per oscillator and row; the input gradient with its export to 2 D per row; the
  // projections' gradients (formed, then dropped) to D values per oscillator.
  const auto& l = self.layer;
  const std::size_t n_total = velk::size_sum({l.n_delta, l.n_theta, l.n_gamma});
  const std::size_t per_step =
      velk::size_sum({velk::size_product({l.n_delta, 3}), velk::size_product({l.n_theta, 11}), velk::size_product({l.n_gamma, 62})});
  const std::size_t per_row = velk::size_sum(
      {velk::size_product({per_step, l.n_steps}), velk::size_product({n_total, 16}), velk::size_product({l.n_dims, 2})});
  velk::require_memory(velk::size_sum({velk::size_product({self.out_shape[0], per_row}), velk::size_product({l.n_dims, n_total})}),
                       sizeof(double));
  const Tensor x = self.x.require_grad();
  const auto out = unwrap_recomputed(recorded_stoppable([&] { return l.forward(x); }), "saved hierarchical forward shape remains valid");
  const Tensor root = ad::add(ad::sum(ad::mul(out.first, ga)), ad::sum(ad::mul(out.second, gp)));
  auto gx = std::move(gradients_of(root, nullptr, {&x})[0]);
  if (!gx) no_input_grad("x");
  return export_tensor(std::move(*gx));
}

pyb::object hier_load_torch_weights(HierarchicalResonanceLayerBridge& self, Args& a) {
  const Tensor depth_dt = tensor_from_dlpack(a["pac_depth_dt"], 1);
  const Tensor depth_tg = tensor_from_dlpack(a["pac_depth_tg"], 1);
  const Tensor proj_delta = tensor_from_dlpack(a["proj_delta"], 2);
  const Tensor proj_theta = tensor_from_dlpack(a["proj_theta"], 2);
  const Tensor proj_gamma = tensor_from_dlpack(a["proj_gamma"], 2);
  const auto& c = self.config;
  auto check = [](std::string_view name, const Tensor& t, Shape expected) {
    if (t.shape() != expected) raise_error(TrainError::shape_mismatch(name, std::move(expected), t.shape()));
  };
  check("proj_delta", proj_delta, {c.n_delta, c.n_dims});
  check("proj_theta", proj_theta, {c.n_theta, c.n_dims});
  check("proj_gamma", proj_gamma, {c.n_gamma, c.n_dims});
  check("pac_depth_dt", depth_dt, {1});
  check("pac_depth_tg", depth_tg, {1});
  // Built whole (the transposes ask the interrupt probe) before the layer is replaced.
  auto l = self.layer.clone();
  l.proj_delta = ad::Linear(ad::Param(transposed(proj_delta)), std::nullopt);
  l.proj_theta = ad::Linear(ad::Param(transposed(proj_theta)), std::nullopt);
  l.proj_gamma = ad::Linear(ad::Param(transposed(proj_gamma)), std::nullopt);
  l.pac_depth_dt = ad::Param(depth_dt);
  l.pac_depth_tg = ad::Param(depth_tg);
  self.layer = std::move(l);
  return pyb::none();
}

pyb::object hier_load_state_dict(HierarchicalResonanceLayerBridge& self, Args& a) {
  load_checkpoint(self.layer, a["bytes"], LoadRefusal::plain(), checked_shapes);
  return pyb::none();
}

pyb::object hier_n_total(HierarchicalResonanceLayerBridge& self) { return pyb::int_(self.config.n_total()); }

void register_hierarchical_layer(pyb::module_& m) {
  Class<HierarchicalResonanceLayerBridge>(
      "HierarchicalResonanceLayerBridge",
      "HierarchicalResonanceLayerBridge(n_delta=8, n_theta=16, n_gamma=64, n_dims=256, n_steps=10, dt=0.01, "
      "coupling_strength=2.0, pac_depth=0.3, sparse_k=None, seed_counter=0, seed_key=0)",
      "Natively owned continuous three-band hierarchical resonance layer bridge.")
      .init<hier_new>()
      .thread_bound()
      .method<hier_forward>("forward($self, x)")
      .method<hier_load_torch_weights, Borrow::Exclusive>(
          "load_torch_weights($self, proj_delta, proj_theta, proj_gamma, pac_depth_dt, pac_depth_tg)")
      .method<state_dict_method<&HierarchicalResonanceLayerBridge::layer>>("state_dict($self)")
      .method<hier_load_state_dict, Borrow::Exclusive>("load_state_dict($self, bytes)")
      .getter<field<&HierarchicalResonanceLayerBridge::config, &HierConfig::n_delta>>("n_delta")
      .getter<field<&HierarchicalResonanceLayerBridge::config, &HierConfig::n_theta>>("n_theta")
      .getter<field<&HierarchicalResonanceLayerBridge::config, &HierConfig::n_gamma>>("n_gamma")
      .getter<field<&HierarchicalResonanceLayerBridge::config, &HierConfig::n_dims>>("n_dims")
      .getter<hier_n_total>("n_total")
      .add_to(m);
  Class<HierarchicalResonanceLayerCtx>("HierarchicalResonanceLayerCtx", {},
                                       "Backward context for HierarchicalResonanceLayerBridge.")
      .thread_bound()
      .method<hier_ctx_backward>("backward($self, grad_amplitude, grad_phase)")
      .add_to(m);
}

// ---------------------------------------------------------------- phase-amplitude coupling layer

struct PhaseAmplitudeCouplingLayerBridge {
  velk::train::PhaseAmplitudeCouplingLayer layer;
};

struct PhaseAmplitudeCouplingLayerCtx {
  velk::train::PhaseAmplitudeCouplingLayer layer;  // the depth of the forward call, frozen
  Tensor slow_phase, fast_amplitude;                // the inputs, detached
  Shape out_shape;
};

PhaseAmplitudeCouplingLayerBridge pac_new(Args& a) {
  const double initial_depth = a.get_or<double>("initial_depth", 0.3);
  return {unwrap(velk::train::PhaseAmplitudeCouplingLayer::make(initial_depth))};
}

pyb::object pac_forward(PhaseAmplitudeCouplingLayerBridge& self, Args& a) {
  const Tensor slow = tensor_from_dlpack(a["slow_phase"], 2);
  const Tensor fast = tensor_from_dlpack(a["fast_amplitude"], 2);
  // The two imported inputs, the fast amplitudes times the per-row gain, and their clamp (the
  // output); the per-row mean and gain of the slow phase are small beside them.
  velk::require_memory(velk::size_sum({slow.numel(), tensors_like(fast, 3)}), sizeof(double));
  Tensor out = unwrap(stoppable_forward([&] { return self.layer.forward(slow, fast); }));
  Shape out_shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  pyb::object ctx = make(PhaseAmplitudeCouplingLayerCtx{frozen_copy(self.layer), slow, fast, std::move(out_shape)});
  return pyb::make_tuple(capsule, ctx);
}

pyb::object pac_ctx_backward(PhaseAmplitudeCouplingLayerCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  const Tensor slow = self.slow_phase.require_grad();
  const Tensor fast = self.fast_amplitude.require_grad();
  // The recomputed pass asks the interrupt probe (KeyboardInterrupt when it says stop).
  auto out = recorded_stoppable([&] { return self.layer.forward(slow, fast); });
  if (!out) velk::train::invariant_failed("saved PAC forward shapes remain valid", out.error());
  auto grads = gradients_of(*out, &g, {&slow, &fast});
  if (!grads[0]) no_input_grad("slow_phase");
  if (!grads[1]) no_input_grad("fast_amplitude");
  pyb::object first = export_tensor(std::move(*grads[0]));
  pyb::object second = export_tensor(std::move(*grads[1]));
  return pyb::make_tuple(first, second);
}

pyb::object pac_load_state_dict(PhaseAmplitudeCouplingLayerBridge& self, Args& a) {
  load_checkpoint(self.layer, a["bytes"], LoadRefusal::plain(), checked_shapes);
  return pyb::none();
}

void register_pac_layer(pyb::module_& m) {
  Class<PhaseAmplitudeCouplingLayerBridge>(
      "PhaseAmplitudeCouplingLayerBridge", "PhaseAmplitudeCouplingLayerBridge(initial_depth=0.3)",
      "Learnable phase-amplitude coupling: the amplitudes of a fast band scaled by 1 + depth * cos(mean slow "
      "phase), clamped to [1e-6, 10], with one trainable modulation depth. forward returns the output and a "
      "backward context giving the gradients of both inputs.")
      .init<pac_new>()
      .thread_bound()
      .method<pac_forward>("forward($self, slow_phase, fast_amplitude)",
                           "Modulates fast_amplitude [batch, n_fast] by slow_phase [batch, n_slow]; returns "
                           "(output, PhaseAmplitudeCouplingLayerCtx).")
      .method<state_dict_method<&PhaseAmplitudeCouplingLayerBridge::layer>>("state_dict($self)",
                                                                         "Checkpoint bytes of the modulation depth.")
      .method<pac_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the modulation depth from checkpoint bytes; on failure nothing changes.")
      .add_to(m);
  Class<PhaseAmplitudeCouplingLayerCtx>("PhaseAmplitudeCouplingLayerCtx", {},
                                        "Backward context of one PhaseAmplitudeCouplingLayerBridge.forward call.")
      .thread_bound()
      .method<pac_ctx_backward>("backward($self, grad_output)",
                                "Gradients with respect to slow_phase and fast_amplitude, as a tuple of two tensors.")
      .add_to(m);
}

}  // namespace

void register_train_hierarchical_layers(pyb::module_& m) {
  register_hierarchical_layer(m);
  register_pac_layer(m);
  register_discrete_band_layer(m);
  register_discrete_band_network(m);
}

}  // namespace velk::py
