// Binding module "attention": oscillatory multi-head attention as a bridge for
// torch.autograd.Function, with its backward context.
//
// The bridge owns the weights, biases and alpha; the Python wrapper pushes its canonical alpha
// with `set_alpha` before each forward call. The forward call runs without a graph; its context
// keeps the module as it was then, frozen, and the inputs. Each `backward` recomputes what the
// gradients of x and phase need (OscillatoryAttention::input_gradients) and returns those only, so
// it may run any number of times.
#include <optional>
#include <string>
#include <vector>

#include "autodiff/tensor.hpp"
#include "base/memory.hpp"
#include "dynamics/seed.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/attention.hpp"
#include "train/error.hpp"

namespace velk::py {

namespace {

using ad::Shape;
using ad::Tensor;
using velk::train::OscillatoryAttention;
using velk::train::OscillatoryAttentionConfig;
using velk::train::TrainError;

struct OscillatoryAttentionBridge {
  OscillatoryAttention module;
};

struct OscillatoryAttentionCtx {
  OscillatoryAttention module;  // frozen: only x and phase are differentiated
  Tensor x;                     // the call's inputs, detached
  std::optional<Tensor> phase;
  std::optional<Tensor> mask;
  Shape out_shape;
};

OscillatoryAttentionBridge attention_new(Args& a) {
  const std::uint64_t d_model = a.get<std::uint64_t>("d_model");
  const std::uint64_t n_heads = a.get<std::uint64_t>("n_heads");
  const double dropout = a.get_or<double>("dropout", 0.0);
  const std::uint64_t seed_counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const std::uint64_t seed_key = a.get_or<std::uint64_t>("seed_key", 0);
  if (!(dropout == 0.0))
    raise_value(
        "OscillatoryAttentionBridge requires dropout=0.0: its dropout layer draws masks from the tensor "
        "backend's unseeded random generator under automatic differentiation, which breaks both "
        "torch.autograd.gradcheck determinism and this bridge's recompute-on-backward contract");
  if (d_model == 0) raise_error(TrainError::empty_band("d_model"));
  if (n_heads == 0) raise_error(TrainError::empty_band("n_heads"));
  if (d_model % n_heads != 0) raise_error(TrainError::indivisible_heads(d_model, n_heads));
  // Four D x D weights, the phase projection and the biases.
  velk::require_memory(velk::size_sum({velk::size_product({d_model, d_model, 4}), velk::size_product({d_model, n_heads}),
                                       velk::size_product({d_model, 4}), velk::size_product({n_heads, 2})}),
                       sizeof(double));
  Seed seed(seed_counter, seed_key);
  return {stoppable_forward([&] { return OscillatoryAttentionConfig{d_model, n_heads, 0.0}.init(seed); })};
}

pyb::object attention_forward(OscillatoryAttentionBridge& self, Args& a) {
  const Tensor x = tensor_from_dlpack(a["x"], 3);
  std::optional<Tensor> phase, mask;
  if (!a.is_none("phase")) phase = tensor_from_dlpack(a["phase"], 3);
  if (!a.is_none("mask")) mask = tensor_from_dlpack(a["mask"], 2);
  Tensor out = unwrap(stoppable_forward([&] { return self.module.forward_masked(x, phase, mask); }));
  Shape out_shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  return pyb::make_tuple(capsule,
                         make(OscillatoryAttentionCtx{frozen_copy(self.module), x, phase, mask, std::move(out_shape)}));
}

void check_alpha_length(std::size_t got, std::size_t n_heads) {
  if (got != n_heads)
    raise_value("alpha length " + std::to_string(got) + " does not match n_heads " + std::to_string(n_heads));
}

pyb::object attention_set_alpha(OscillatoryAttentionBridge& self, Args& a) {
  // A sequence of another length than n_heads (which the heads' weights keep small) is refused
  // before its values are read, so that reading never runs long.
  const pyb::handle given = a["alpha"];
  if (PySequence_Check(given.ptr()) && !PyUnicode_Check(given.ptr()) && !PyBytes_Check(given.ptr())) {
    const Py_ssize_t len = PySequence_Size(given.ptr());
    if (len >= 0)
      check_alpha_length(static_cast<std::size_t>(len), self.module.n_heads);
    else
      PyErr_Clear();  // the conversion below says what is wrong, naming the argument
  }
  std::vector<double> alpha = to_f64_seq(given, "alpha");
  check_alpha_length(alpha.size(), self.module.n_heads);
  const std::size_t h = alpha.size();
  self.module.alpha = ad::Param(Tensor::from_vec({h}, std::move(alpha)));
  return pyb::none();
}

std::string attention_sizes(const OscillatoryAttention& m) {
  return "d_model=" + std::to_string(m.d_model) + ", n_heads=" + std::to_string(m.n_heads);
}

pyb::object attention_ctx_backward(OscillatoryAttentionCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  auto grads = unwrap_recomputed(recorded_stoppable([&] { return self.module.input_gradients(self.x, self.phase, self.mask, g); }),
                                 "attention input gradients");
  pyb::object gx = export_tensor(std::move(grads.first));
  pyb::object gp = grads.second ? export_tensor(std::move(*grads.second)) : pyb::none();
  return pyb::make_tuple(gx, gp, pyb::none());
}

}  // namespace

void register_attention(pyb::module_& m) {
  using Bridge = OscillatoryAttentionBridge;
  Class<Bridge>("OscillatoryAttentionBridge",
                "OscillatoryAttentionBridge(d_model, n_heads, dropout=0.0, seed_counter=0, seed_key=0)",
                "Multi-head self-attention with an additive oscillatory coherence bias alpha_h * cos(phi_i - phi_j) "
                "on the scores, bridged to torch.autograd.Function via DLPack.")
      .init<attention_new>()
      .thread_bound()
      .method<attention_forward>(
          "forward($self, x, phase=None, mask=None)",
          "x is [batch, seq, d_model]; phase, if supplied, is [batch, seq, n_heads], otherwise derived from x "
          "internally; mask, if supplied, is [seq, seq] and its zeros hide keys. Returns (output "
          "[batch, seq, d_model], OscillatoryAttentionCtx).")
      .method<attention_set_alpha, Borrow::Exclusive>("set_alpha($self, alpha)",
                                                      "Replaces the per-head coherence strengths (n_heads values).")
      .method<state_dict_method<&Bridge::module>>("state_dict($self)", "Checkpoint bytes of the attention module.")
      .method<load_state_dict_method<&Bridge::module, attention_sizes>, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the module from checkpoint bytes; on failure nothing changes.")
      .getter<field<&Bridge::module, &OscillatoryAttention::d_model>>("d_model", "Model (embedding) dimension.")
      .getter<field<&Bridge::module, &OscillatoryAttention::n_heads>>("n_heads", "Number of attention heads.")
      .add_to(m);
  add_context<OscillatoryAttentionCtx, attention_ctx_backward>(
      m, "OscillatoryAttentionCtx", "OscillatoryAttentionBridge", "backward($self, grad_output)",
      "Gradients (grad_x, grad_phase or None, None) of one forward call.");
}

}  // namespace velk::py
