// Binding module "optim": SyncGdBridge, ScalrBridge and RipBridge, the oscillator-aware
// optimizers over DLPack tensors with their JSON state. All three are thread-bound.
#include <optional>
#include <string>

#include "py/core.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/rip.hpp"
#include "train/scalr.hpp"
#include "train/sync_gd.hpp"

namespace velk::py {

namespace {

using train::optim::Rip;
using train::optim::RipState;
using train::optim::Scalr;
using train::optim::ScalrState;
using train::optim::StepFeedback;
using train::optim::SyncGd;
using train::optim::SyncGdState;

// Shared by SyncGdBridge and ScalrBridge. RipBridge gives its own state_dict text.
constexpr const char* kStateDictDoc =
    "Serialise the optimizer's scalar and history state to JSON.\n\n"
    "The momentum buffer is not part of the state.";
// Shared by all three bridges.
constexpr const char* kLoadStateDictDoc =
    "Restore a state produced by `state_dict`.\n\n"
    "Raises `ValueError` on malformed JSON or invalid hyperparameters.";
// Shared by the two rank-1 bridges. RipBridge documents its own step.
constexpr const char* kStepDoc =
    "Apply one update and return the updated parameter.\n\n"
    "`None` as gradient skips the update (the PyTorch loop idiom\n"
    "\"if p.grad is None: continue\"); the bookkeeping of the step still runs.\n"
    "A shape mismatch between `param` and `grad` raises `ValueError`.";

// The shared step frame of the rank-1 optimizers: the order parameter, then both imports, before
// any state changes. The parameter is copied before the gradient is converted; the last tensor
// given is read where it lies while its capsule is held. The step writes the new parameter into
// storage of its own (the parameter's copy, where there is one), which the export hands over.
// The step asks the interrupt probe through its pass and commits the optimizer's state after its
// last ask.
template <class Opt>
pyb::object rank1_step(Opt& opt, Args& a) {
  // Only the order parameter is filled here. Phase and amplitude feedback are left at their
  // defaults, and only rip_step sets them.
  StepFeedback feedback;
  // Read before either tensor is imported, so a conversion error here leaves nothing held.
  feedback.order_parameter = a.get_opt<double>("order_parameter");
  // One counter for the whole step, handed to opt.step.
  InterruptCounter stop;
  // An empty tensor in a successful result means the step stopped at an ask of the interrupt
  // probe. It is raised as an interrupt instead of being exported.
  auto exported = [](std::expected<std::optional<ad::Tensor>, train::TrainError> out) {
    std::optional<ad::Tensor> t = unwrap(std::move(out));
    if (!t) raise_interrupted();
    return export_tensor(std::move(*t));
  };
  // Without a gradient the parameter is the last tensor given, so it is held and its values are
  // passed with a null gradient pointer. The step's bookkeeping still runs.
  if (a.is_none("grad")) {
    // The 1 is the rank required of the tensor.
    const HeldF64 param = held_from_dlpack(a["param"], 1);
    return exported(opt.step(param.values, nullptr, feedback, stop));
  }
  // With a gradient, the parameter is imported as a tensor of its own and moved into the step,
  // which writes the result into it. The gradient, now the last tensor, is held.
  ad::Tensor param = tensor_from_dlpack(a["param"], 1);
  const HeldF64 grad = held_from_dlpack(a["grad"], 1);
  return exported(opt.step(std::move(param), &grad.values, feedback, stop));
}

template <class Opt>
pyb::object opt_state_dict(Opt& opt, Args&) {
  // An empty result means serialising stopped at an ask of the interrupt probe.
  std::optional<std::string> text = opt.state_dict();
  if (!text) raise_interrupted();
  return pyb::str(*text);
}

template <class Opt>
pyb::object opt_load_state_dict(Opt& opt, Args& a) {
  // The text where it lies (a str's UTF-8 form; a str that is not ASCII keeps one of its own).
  pyb::handle obj = a["json"];
  // A missing or non-str argument goes through the usual string conversion only for its error. The
  // value read is discarded.
  if (!obj || !PyUnicode_Check(obj.ptr())) (void)a.get<std::string>("json");  // the usual TypeError
  Py_ssize_t len = 0;
  // The UTF-8 buffer belongs to the str and stays valid while the argument lives. len is a byte
  // count, so embedded NULs stay in the view.
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &len);
  // A NULL here leaves a Python error set, for example a str with lone surrogates that cannot be
  // encoded as UTF-8.
  if (!data) raise_current();
  auto done = opt.load_state_dict(std::string_view(data, static_cast<std::size_t>(len)));
  // An interrupted load is raised as an interrupt. unwrap raises every other error.
  if (!done && done.error().interrupted) raise_interrupted();
  unwrap(std::move(done));
  return pyb::none();
}

// A keyword argument read into its state field; the field's own value is the default.
template <class T>
void keyword(Args& a, const char* name, T& field) {
  // get_or falls back to the field's current value, so an absent keyword keeps the value the state
  // was built with.
  field = a.get_or<T>(name, field);
}

// Keywords are read in signature order, so conversion errors come in that order. SyncGd::make then
// validates the whole state.
SyncGd sync_gd_new(Args& a) {
  SyncGdState s;
  keyword(a, "lr", s.lr);
  keyword(a, "momentum", s.momentum);
  keyword(a, "weight_decay", s.weight_decay);
  keyword(a, "sync_penalty", s.sync_penalty);
  keyword(a, "critical_order", s.critical_order);
  keyword(a, "dampening", s.dampening);
  return unwrap(SyncGd::make(std::move(s)));
}

// Keywords are read in signature order, then Scalr::make validates the state and unwrap raises on
// its error.
Scalr scalr_new(Args& a) {
  ScalrState s;
  keyword(a, "lr", s.lr);
  keyword(a, "momentum", s.momentum);
  keyword(a, "weight_decay", s.weight_decay);
  keyword(a, "r_min", s.r_min);
  keyword(a, "alpha", s.alpha);
  keyword(a, "warmup_steps", s.warmup_steps);
  keyword(a, "oscillation_window", s.oscillation_window);
  keyword(a, "oscillation_threshold", s.oscillation_threshold);
  keyword(a, "oscillation_decay", s.oscillation_decay);
  keyword(a, "adaptive_r_min", s.adaptive_r_min);
  keyword(a, "r_min_ema_alpha", s.r_min_ema_alpha);
  return unwrap(Scalr::make(std::move(s)));
}

// n_oscillators is required (get, not get_or). The other two keywords keep the state's own values
// when absent.
Rip rip_new(Args& a) {
  RipState s;
  s.n_oscillators = a.get<std::uint64_t>("n_oscillators");
  keyword(a, "lr", s.lr);
  keyword(a, "target_amplitude", s.target_amplitude);
  return unwrap(Rip::make(s));
}

pyb::object rip_step(Rip& rip, Args& a) {
  // Coupling and grad must both be rank 2. grad is imported only when it is not None.
  const ad::Tensor coupling = tensor_from_dlpack(a["coupling"], 2);
  std::optional<ad::Tensor> grad;
  if (!a.is_none("grad")) grad = tensor_from_dlpack(a["grad"], 2);
  const bool has_phase = !a.is_none("phase"), has_amplitude = !a.is_none("amplitude");
  // Checked before either feedback tensor is imported. Phase without amplitude, or amplitude
  // without phase, raises ValueError.
  if (has_phase != has_amplitude) raise_value("phase and amplitude must be supplied together");
  StepFeedback feedback;
  if (has_phase) {
    feedback.phase = tensor_from_dlpack(a["phase"], 2);
    feedback.amplitude = tensor_from_dlpack(a["amplitude"], 2);
  }
  InterruptCounter stop;
  // A null gradient pointer tells the step there is no gradient. An empty result means the
  // interrupt probe stopped it.
  std::optional<ad::Tensor> out = unwrap(rip.step(coupling, grad ? &*grad : nullptr, feedback, stop));
  if (!out) raise_interrupted();
  return export_tensor(std::move(*out));
}

// Read from the optimizer's state each time, not stored in the binding.
pyb::object rip_n_oscillators(Rip& rip) { return pyb::int_(rip.state().n_oscillators); }

}  // namespace

// The methods that change an optimizer (step, load_state_dict) are bound with Borrow::Exclusive.
// state_dict only reads and takes the default borrow.
void register_optim(pyb::module_& m) {
  // Every SyncGd tensor is imported at rank 1 by rank1_step.
  Class<SyncGd>("SyncGdBridge",
                "SyncGdBridge(lr=0.01, momentum=0.0, weight_decay=0.0, sync_penalty=0.1, critical_order=0.5, "
                "dampening=0.0)",
                "Binding of `SyncGd` (gradient descent with a Kuramoto-order-parameter\n"
                "synchronisation-barrier penalty), fixed at rank 1.")
      .init<sync_gd_new>()
      .thread_bound()
      .method<rank1_step<SyncGd>, Borrow::Exclusive>("step($self, param, grad=None, order_parameter=None)", kStepDoc)
      .method<opt_state_dict<SyncGd>>("state_dict($self)", kStateDictDoc)
      .method<opt_load_state_dict<SyncGd>, Borrow::Exclusive>("load_state_dict($self, json)", kLoadStateDictDoc)
      .add_to(m);

  // Shares rank1_step and the state frames with SyncGdBridge.
  Class<Scalr>("ScalrBridge",
               "ScalrBridge(lr=0.01, momentum=0.0, weight_decay=0.0, r_min=0.1, alpha=1.0, warmup_steps=0, "
               "oscillation_window=20, oscillation_threshold=0.01, oscillation_decay=0.95, "
               "adaptive_r_min=False, r_min_ema_alpha=0.1)",
               "Binding of `Scalr` (synchronisation-coupled adaptive learning rate), fixed at rank 1.")
      .init<scalr_new>()
      .thread_bound()
      .method<rank1_step<Scalr>, Borrow::Exclusive>("step($self, param, grad=None, order_parameter=None)", kStepDoc)
      .method<opt_state_dict<Scalr>>("state_dict($self)", kStateDictDoc)
      .method<opt_load_state_dict<Scalr>, Borrow::Exclusive>("load_state_dict($self, json)", kLoadStateDictDoc)
      .add_to(m);

  // Its step is rip_step, which imports every tensor at rank 2.
  Class<Rip>("RipBridge", "RipBridge(n_oscillators, lr=0.01, target_amplitude=1.0)",
             "Binding of `Rip` (a Hebbian coupling-matrix update driven by phase coherence),\n"
             "always rank 2.")
      .init<rip_new>()
      .thread_bound()
      .method<rip_step, Borrow::Exclusive>(
          "step($self, coupling, grad=None, phase=None, amplitude=None)",
          "Apply one Hebbian update, plus an optional gradient step, to the [n, n]\n"
          "coupling matrix and return the updated matrix.\n\n"
          "`grad` is an optional gradient of the coupling's shape; `phase` and\n"
          "`amplitude` are optional feedback, each [batch, n], given together.\n"
          "Raises `ValueError` on a shape mismatch.")
      .method<opt_state_dict<Rip>>("state_dict($self)",
                               "Serialise the optimizer's configuration to JSON.\n\n"
                               "`Rip` holds no step-dependent state beyond its hyperparameters.")
      .method<opt_load_state_dict<Rip>, Borrow::Exclusive>("load_state_dict($self, json)", kLoadStateDictDoc)
      .getter<rip_n_oscillators>("n_oscillators", "Number of oscillators the coupling matrix couples.")
      .add_to(m);
}

}  // namespace velk::py
