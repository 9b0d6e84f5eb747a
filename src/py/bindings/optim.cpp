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

constexpr const char* kStateDictDoc =
    "Serialise the optimizer's scalar and history state to JSON.\n\n"
    "The momentum buffer is not part of the state.";
constexpr const char* kLoadStateDictDoc =
    "Restore a state produced by `state_dict`.\n\n"
    "Raises `ValueError` on malformed JSON or invalid hyperparameters.";
constexpr const char* kStepDoc =
    "Apply one update and return the updated parameter.\n\n"
    "`None` as gradient skips the update (the PyTorch loop idiom\n"
    "\"if p.grad is None: continue\"); the bookkeeping of the step still runs.\n"
    "A shape mismatch between `param` and `grad` raises `ValueError`.";

// The shared step frame of the rank-1 optimizers: the order parameter, then both imports, before
// any state changes.
template <class Opt>
pyb::object rank1_step(Opt& opt, Args& a) {
  StepFeedback feedback;
  feedback.order_parameter = a.get_opt<double>("order_parameter");
  const ad::Tensor param = tensor_from_dlpack(a["param"], 1);
  std::optional<ad::Tensor> grad;
  if (!a.is_none("grad")) grad = tensor_from_dlpack(a["grad"], 1);
  return export_tensor(unwrap(opt.step(param, grad ? &*grad : nullptr, feedback)));
}

template <class Opt>
pyb::object opt_state_dict(Opt& opt, Args&) {
  return pyb::str(opt.state_dict());
}

template <class Opt>
pyb::object opt_load_state_dict(Opt& opt, Args& a) {
  const std::string text = a.get<std::string>("json");
  unwrap(opt.load_state_dict(text));
  return pyb::none();
}

SyncGd sync_gd_new(Args& a) {
  SyncGdState s;
  s.lr = a.get_or<double>("lr", 0.01);
  s.momentum = a.get_or<double>("momentum", 0.0);
  s.weight_decay = a.get_or<double>("weight_decay", 0.0);
  s.sync_penalty = a.get_or<double>("sync_penalty", 0.1);
  s.critical_order = a.get_or<double>("critical_order", 0.5);
  s.dampening = a.get_or<double>("dampening", 0.0);
  return unwrap(SyncGd::make(std::move(s)));
}

Scalr scalr_new(Args& a) {
  ScalrState s;
  s.lr = a.get_or<double>("lr", 0.01);
  s.momentum = a.get_or<double>("momentum", 0.0);
  s.weight_decay = a.get_or<double>("weight_decay", 0.0);
  s.r_min = a.get_or<double>("r_min", 0.1);
  s.alpha = a.get_or<double>("alpha", 1.0);
  s.warmup_steps = a.get_or<std::uint64_t>("warmup_steps", 0);
  s.oscillation_window = a.get_or<std::uint64_t>("oscillation_window", 20);
  s.oscillation_threshold = a.get_or<double>("oscillation_threshold", 0.01);
  s.oscillation_decay = a.get_or<double>("oscillation_decay", 0.95);
  s.adaptive_r_min = a.get_or<bool>("adaptive_r_min", false);
  s.r_min_ema_alpha = a.get_or<double>("r_min_ema_alpha", 0.1);
  return unwrap(Scalr::make(std::move(s)));
}

Rip rip_new(Args& a) {
  RipState s;
  s.n_oscillators = a.get<std::uint64_t>("n_oscillators");
  s.lr = a.get_or<double>("lr", 0.01);
  s.target_amplitude = a.get_or<double>("target_amplitude", 1.0);
  return unwrap(Rip::make(s));
}

pyb::object rip_step(Rip& rip, Args& a) {
  const ad::Tensor coupling = tensor_from_dlpack(a["coupling"], 2);
  std::optional<ad::Tensor> grad;
  if (!a.is_none("grad")) grad = tensor_from_dlpack(a["grad"], 2);
  const bool has_phase = !a.is_none("phase"), has_amplitude = !a.is_none("amplitude");
  if (has_phase != has_amplitude) raise_value("phase and amplitude must be supplied together");
  StepFeedback feedback;
  if (has_phase) {
    feedback.phase = tensor_from_dlpack(a["phase"], 2);
    feedback.amplitude = tensor_from_dlpack(a["amplitude"], 2);
  }
  return export_tensor(unwrap(rip.step(coupling, grad ? &*grad : nullptr, feedback)));
}

pyb::object rip_n_oscillators(Rip& rip) { return pyb::int_(rip.state().n_oscillators); }

}  // namespace

void register_optim(pyb::module_& m) {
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
