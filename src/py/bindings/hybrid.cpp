// Binding module "hybrid": the hybrid oscillator-attention classifier as a bridge for
// torch.autograd.Function, with its backward context.
//
// The bridge owns every parameter; they enter and leave only as checkpoint bytes. The forward call
// runs without a graph; its context keeps the model as it was then, frozen, and the input. Each
// `backward` recomputes the model over a fresh input leaf and returns the input's gradient only,
// so it may run any number of times.
#include <string>
#include <vector>

#include "autodiff/tensor.hpp"
#include "base/memory.hpp"
#include "dynamics/seed.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/error.hpp"
#include "train/hybrid.hpp"

namespace velk::py {

namespace {

using ad::Shape;
using ad::Tensor;
using velk::train::HybridDERIroV2;
using velk::train::HybridDERIroV2Config;

// Holds the only copy of the trainable parameters; Python reaches them solely through state_dict
// and load_state_dict.
struct HybridDERIroV2Bridge {
  HybridDERIroV2 model;
};

struct HybridDERIroV2Ctx {
  // A snapshot taken after the forward call, so a later load_state_dict on the bridge does not
  // change what backward recomputes.
  HybridDERIroV2 model;  // frozen: only x is differentiated
  Tensor x;              // the call's input, detached
  // Recorded so backward can require grad_output to have exactly the forward output's shape.
  Shape out_shape;
};

// Reads every keyword with the same defaults as the class signature, then validates the config and
// checks memory before any allocation.
HybridDERIroV2Bridge hybrid_new(Args& a) {
  const std::uint64_t n_input = a.get<std::uint64_t>("n_input");
  const std::uint64_t n_classes = a.get<std::uint64_t>("n_classes");
  const std::uint64_t d_model = a.get_or<std::uint64_t>("d_model", 64);
  const std::uint64_t n_heads = a.get_or<std::uint64_t>("n_heads", 4);
  const std::uint64_t n_layers = a.get_or<std::uint64_t>("n_layers", 2);
  const std::uint64_t n_delta = a.get_or<std::uint64_t>("n_delta", 4);
  const std::uint64_t n_theta = a.get_or<std::uint64_t>("n_theta", 8);
  const std::uint64_t n_gamma = a.get_or<std::uint64_t>("n_gamma", 32);
  const std::uint64_t n_discrete_steps = a.get_or<std::uint64_t>("n_discrete_steps", 5);
  const double coupling_strength = a.get_or<double>("coupling_strength", 2.0);
  const double pac_depth = a.get_or<double>("pac_depth", 0.3);
  const double dropout = a.get_or<double>("dropout", 0.0);
  const std::uint64_t seed_counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t seed_key = a.get_or<std::uint64_t>("seed_key", 0);
  // Written as !(dropout == 0.0) so that NaN, which compares unequal to everything, is rejected as
  // well.
  if (!(dropout == 0.0))
    raise_value(
        "HybridDERIroV2Bridge requires dropout=0.0 (see attention's module docs: HybridDERIroV2 owns a Dropout "
        "field directly and composes OscillatoryAttention, which owns another; both draw from an unseeded backend "
        "RNG under autodiff)");
  const HybridDERIroV2Config config =
      unwrap(HybridDERIroV2Config::with_params(n_input, n_classes, d_model, n_heads, n_layers, dropout, n_delta,
                                               n_theta, n_gamma, coupling_strength, pac_depth, n_discrete_steps));
  // An empty parameter count raises MemoryRefusal without a size. Otherwise require_memory checks
  // count times sizeof(double) before init allocates.
  const auto values = config.parameter_count();
  if (!values) throw velk::MemoryRefusal(std::nullopt);
  velk::require_memory(*values, sizeof(double));
  Seed seed(seed_counter, seed_key);
  return {stoppable_forward([&] { return config.init(seed); })};
}

pyb::object hybrid_forward(HybridDERIroV2Bridge& self, Args& a) {
  // x must convert to a rank-2 tensor.
  const Tensor x = tensor_from_dlpack(a["x"], 2);
  Tensor out = unwrap(stoppable_forward([&] { return self.model.forward(x); }));
  // The context's copy of a model of many layers counts them as it goes.
  HybridDERIroV2 frozen = stoppable_forward([&] { return frozen_copy(self.model); });
  Shape out_shape = out.shape();
  // The shape is read first because out is moved into the capsule.
  pyb::object capsule = export_tensor(std::move(out));
  return pyb::make_tuple(capsule, make(HybridDERIroV2Ctx{std::move(frozen), x, std::move(out_shape)}));
}

pyb::object hybrid_ctx_backward(HybridDERIroV2Ctx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  // A fresh gradient-requiring leaf is made from the detached input on each call, so repeated
  // backward calls start from nothing shared.
  const Tensor x = self.x.require_grad();
  // The forward is recomputed under recording on the frozen copy. A failure is reported with the
  // label "hybrid forward".
  const Tensor out = unwrap_recomputed(recorded_stoppable([&] { return self.model.forward(x); }), "hybrid forward");
  // Only the gradient with respect to x is requested; the frozen parameters receive none.
  return vjp(out, g, {&x})[0];
}

pyb::object hybrid_state_dict(HybridDERIroV2Bridge& self, Args&) { return state_dict(self.model); }

// The error text names this network's n_input, n_classes and n_tokens, and checked_shapes rejects
// records whose tensor shapes differ.
pyb::object hybrid_load_state_dict(HybridDERIroV2Bridge& self, Args& a) {
  const HybridDERIroV2& m = self.model;
  load_checkpoint(self.model, a["bytes"],
                  "this network is configured for n_input=" + std::to_string(m.n_input) +
                      ", n_classes=" + std::to_string(m.n_classes) + ", n_tokens=" + std::to_string(m.n_tokens),
                  checked_shapes);
  return pyb::none();
}

}  // namespace

void register_hybrid(pyb::module_& m) {
  using Bridge = HybridDERIroV2Bridge;
  // The bridge is thread_bound, and load_state_dict takes an exclusive borrow because it replaces
  // parameters in place.
  Class<Bridge>("HybridDERIroV2Bridge",
                "HybridDERIroV2Bridge(n_input, n_classes, d_model=64, n_heads=4, n_layers=2, n_delta=4, n_theta=8, "
                "n_gamma=32, n_discrete_steps=5, coupling_strength=2.0, pac_depth=0.3, dropout=0.0, seed_counter=0, "
                "seed_key=0)",
                "The canonical hybrid oscillator + attention classification architecture, bridged to "
                "torch.autograd.Function via DLPack. dropout must be 0.0 (see the attention module's documentation).")
      .init<hybrid_new>()
      .thread_bound()
      .method<hybrid_forward>("forward($self, x)",
                              "x is [batch, n_input]; returns (output [batch, n_classes] of log-probabilities, "
                              "HybridDERIroV2Ctx). A shape mismatch raises ValueError.")
      .method<hybrid_state_dict>("state_dict($self)", "Serialize parameters to checkpoint bytes.")
      .method<hybrid_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)",
          "Restores parameters produced by state_dict, rejecting a shape mismatch and leaving the bridge unchanged "
          "on failure; raises ValueError if the bytes do not decode to a record with this network's "
          "n_input/n_classes/n_tokens.")
      .getter<field<&Bridge::model, &HybridDERIroV2::n_input>>("n_input", "Input feature dimension.")
      .getter<field<&Bridge::model, &HybridDERIroV2::n_classes>>("n_classes", "Number of output classes.")
      .getter<field<&Bridge::model, &HybridDERIroV2::n_tokens>>("n_tokens", "Total oscillator/token count.")
      .add_to(m);
  // Registers the context type that forward returns, with backward as its only method.
  add_context<HybridDERIroV2Ctx, hybrid_ctx_backward>(m, "HybridDERIroV2Ctx", "HybridDERIroV2Bridge",
                                                      "backward($self, grad_output)",
                                                      "Gradient with respect to the input x, [batch, n_input].");
}

}  // namespace velk::py
