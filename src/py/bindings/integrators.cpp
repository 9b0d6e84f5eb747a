// Binding module "integrators": the model conversion shared by every integrator class, the
// step / integrate_fixed method pair, and the integrator classes with the adaptive result.
#include <memory>

#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "dynamics/integrate.hpp"
#include "dynamics/models.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"

namespace velk::py {

// A Python model borrowed for the duration of one call (models never change after they are
// made, so the call reads the model's own parameters and matrix: no copy of an N×N matrix).
class BorrowedDynamics {
 public:
  // Tests the three model classes in turn and borrows the first match under the argument name
  // "model", so conversion errors name that argument; any other object goes to raise_value with
  // the list of accepted classes.
  explicit BorrowedDynamics(pyb::handle model) {
    if (is_instance<KuramotoOscillator>(model))
      take(borrow<KuramotoOscillator>(model, "model"));
    else if (is_instance<StuartLandauOscillator>(model))
      take(borrow<StuartLandauOscillator>(model, "model"));
    else if (is_instance<HopfOscillator>(model))
      take(borrow<HopfOscillator>(model, "model"));
    else
      raise_value("expected a KuramotoOscillator, StuartLandauOscillator, or HopfOscillator");
  }
  // Gives the borrowed model through its common Dynamics base; the reference stays usable only
  // while this object, and so held_, is alive.
  const Dynamics& operator*() const { return *model_; }

 private:
  // Stores the borrow without making the class a template: the model's address goes into model_
  // first, then the Ref itself is moved into held_, so the pointer is read before ref is moved
  // from.
  template <class M>
  void take(Ref<M> ref) {
    model_ = &*ref;
    held_ = std::make_shared<Ref<M>>(std::move(ref));
  }
  // Set by take in each accepted branch of the constructor.
  const Dynamics* model_ = nullptr;
  // A shared_ptr<void> made by make_shared<Ref<M>> still runs ~Ref<M> when released, so one field
  // can hold the borrow of any of the three model types.
  std::shared_ptr<void> held_;  // the borrow (the object and its shared flag) until the call ends
};

// Returns the borrow by value; the caller's local keeps it, and with it the model, until that
// binding call returns.
BorrowedDynamics extract_dynamics(pyb::handle model) { return BorrowedDynamics(model); }

// Takes the states by value so callers can move a finished trajectory in; each state is then moved
// into its own Python object. The tick charges a state's size plus a fixed per-item cost, so large
// states make the probe get asked sooner than small ones; an interrupt raises and the partly built
// list is dropped.
pyb::list state_list_to_py(std::vector<OscillatorState> states) {
  pyb::list out;
  InterruptCounter stop;
  for (auto& s : states) {
    if (stop.tick(s.n() + kInterruptStepWork)) raise_interrupted();
    out.append(make(std::move(s)));
  }
  return out;
}

namespace {

// What one state of a trajectory costs until Python holds it: the state the run records, then
// the Python object that takes it over and the list's slot.
std::size_t recorded_state_bytes(const OscillatorState& s) {
  // Sums the state's own held bytes, the Box that wraps it in Python, and a list slot counted as
  // 16 bytes plus one pointer, which is 24 bytes on a 64-bit build.
  return size_sum({s.held_bytes(), sizeof(Box<OscillatorState>), 16 + sizeof(PyObject*)});
}

// Refuses a trajectory of n_steps states that cannot be held, before the run. (An invalid dt is
// left to the run to refuse.)
void require_trajectory(bool record, std::uint64_t n_steps, double dt, const OscillatorState& s) {
  // Nothing is checked when no trajectory is recorded, so any n_steps passes here then. Example:
  // with recorded_state_bytes at 1,000 and n_steps at 1,000,000, require_memory is asked whether
  // 1,000,000 states of 1,000 bytes each can be held, before any step runs.
  if (record && valid_timestep(dt)) require_memory(n_steps, recorded_state_bytes(s));
}

}  // namespace

namespace {

// "step($self, model, state, dt)": state, dt, then the model.
template <class I>
pyb::object integrator_step(I& self, Args& a) {
  // Arguments are read in the order state, dt, model, so a bad state is reported before a bad dt,
  // and a bad dt before a bad model.
  auto state = borrow<OscillatorState>(a, "state");
  const double dt = a.get<double>("dt");
  auto model = extract_dynamics(a["model"]);
  // An error from the step is raised through unwrap; otherwise the new state becomes a fresh
  // Python object.
  return make(unwrap(self.step(*model, *state, dt)));
}

// "integrate_fixed($self, model, state, n_steps, dt, record_trajectory=False)".
template <class I>
pyb::object integrator_fixed(I& self, Args& a) {
  auto state = borrow<OscillatorState>(a, "state");
  const auto n_steps = a.get<std::uint64_t>("n_steps");
  const double dt = a.get<double>("dt");
  const bool record_trajectory = a.get_or<bool>("record_trajectory", false);
  auto model = extract_dynamics(a["model"]);
  // The memory test comes before integrate_fixed, so a trajectory that cannot be held is refused
  // before any step is taken.
  require_trajectory(record_trajectory, n_steps, dt, *state);
  // record_trajectory is passed before dt, the order integrate_fixed takes them, which differs
  // from the Python signature's order.
  auto run = unwrap(integrate_fixed(self, *model, *state, n_steps, record_trajectory, dt));
  pyb::object trajectory = pyb::none();
  // The trajectory exists only when recorded; otherwise the second item of the returned
  // (final_state, trajectory) tuple is None.
  if (run.trajectory) trajectory = state_list_to_py(std::move(*run.trajectory));
  return pyb::make_tuple(make(std::move(run.final_state)), trajectory);
}

// Shared text signatures: kStepSig serves the three classes given with_integrator_methods as well
// as ExponentialIntegrator and MultiRateIntegrator.
constexpr const char* kStepSig = "step($self, model, state, dt)";
constexpr const char* kFixedSig = "integrate_fixed($self, model, state, n_steps, dt, record_trajectory=False)";

// Adds the shared method pair to an integrator class.
template <class I>
Class<I>& with_integrator_methods(Class<I>& c) {
  // The `template` keyword is needed because c's type depends on I. Both methods take self with
  // Borrow::Exclusive, as does every stepping method in this file except
  // MultiRateIntegrator.step_vjp, which takes Borrow::Shared.
  return c.template method<integrator_step<I>, Borrow::Exclusive>(kStepSig)
      .template method<integrator_fixed<I>, Borrow::Exclusive>(kFixedSig);
}

// Euler and RK4 take no constructor arguments, and their repr is fixed text.
EulerIntegrator euler_new(Args&) { return EulerIntegrator(); }
std::string euler_repr(EulerIntegrator&) { return "EulerIntegrator()"; }
RK4Integrator rk4_new(Args&) { return RK4Integrator(); }
std::string rk4_repr(RK4Integrator&) { return "RK4Integrator()"; }

// ---------------------------------------------------------------- RK45Integrator, AdaptiveResult

RK45Integrator rk45_new(Args& a) {
  // Defaults match the text signature given at registration; any refusal of these values comes
  // from RK45Integrator::make and is raised through unwrap.
  const double rtol = a.get_or<double>("rtol", 1e-6);
  const double atol = a.get_or<double>("atol", 1e-8);
  const auto max_steps = a.get_or<std::uint64_t>("max_steps", 100000);
  return unwrap(RK45Integrator::make(rtol, atol, max_steps));
}
// Fixed text: the tolerances and step limit passed in do not appear in it.
std::string rk45_repr(RK45Integrator&) { return "RK45Integrator()"; }

// "integrate_adaptive($self, model, state, t_span, dt_init, record_trajectory=False)".
pyb::object rk45_adaptive(RK45Integrator& self, Args& a) {
  // No trajectory memory test comes before this run: the number of accepted steps is known only
  // afterwards, so the test happens in ar_trajectory when the states are turned into Python
  // objects.
  auto state = borrow<OscillatorState>(a, "state");
  const double t_span = a.get<double>("t_span");
  const double dt_init = a.get<double>("dt_init");
  const bool record_trajectory = a.get_or<bool>("record_trajectory", false);
  auto model = extract_dynamics(a["model"]);
  // The whole AdaptiveResult is wrapped, with its trajectory still held as C++ states.
  return make(
      unwrap(self.integrate_adaptive(*model, *state, record_trajectory, t_span, dt_init)));
}

// Each read builds a new Python object from the stored final state.
pyb::object ar_final_state(AdaptiveResult& r) { return make(r.final_state); }
// Returns None when the run kept no trajectory.
pyb::object ar_trajectory(AdaptiveResult& r) {
  if (!r.trajectory) return pyb::none();
  // The memory estimate is the first state's size times the count; an empty trajectory skips the
  // test and yields an empty list. Passing *r.trajectory to the by-value parameter copies the
  // vector, so the result keeps its states and each read of the property builds a new list.
  if (!r.trajectory->empty()) require_memory(r.trajectory->size(), recorded_state_bytes(r.trajectory->front()));  // a copy
  return state_list_to_py(*r.trajectory);
}
std::string ar_repr(AdaptiveResult& r) { return r.repr(); }

// ---------------------------------------------------------------- ExponentialIntegrator

ExponentialIntegrator exp_new(Args& a) {
  // Only dim is required; the other five defaults match the registration's text signature, and
  // ExponentialIntegrator::make decides which values it accepts.
  const auto dim = a.get<std::uint64_t>("dim");
  const auto krylov_rank = a.get_or<std::uint64_t>("krylov_rank", 16);
  const auto max_direct_dim = a.get_or<std::uint64_t>("max_direct_dim", 150);
  const bool stiff_mode = a.get_or<bool>("stiff_mode", false);
  const double stiff_cond_threshold = a.get_or<double>("stiff_cond_threshold", 20.0);
  const auto max_krylov_stiff = a.get_or<std::uint64_t>("max_krylov_stiff", 48);
  return unwrap(ExponentialIntegrator::make(dim, krylov_rank, max_direct_dim, stiff_mode,
                                                      stiff_cond_threshold, max_krylov_stiff));
}
std::string exp_repr(ExponentialIntegrator& e) { return e.repr(); }

// "integrate($self, model, state, n_steps, dt, record_trajectory=False,
// recompute_jacobian_every=1)".
pyb::object exp_integrate(ExponentialIntegrator& self, Args& a) {
  // Same shape as integrator_fixed, with recompute_jacobian_every (default 1) read before the
  // model and passed to integrate between record_trajectory and dt.
  auto state = borrow<OscillatorState>(a, "state");
  const auto n_steps = a.get<std::uint64_t>("n_steps");
  const double dt = a.get<double>("dt");
  const bool record_trajectory = a.get_or<bool>("record_trajectory", false);
  const auto recompute_jacobian_every = a.get_or<std::uint64_t>("recompute_jacobian_every", 1);
  auto model = extract_dynamics(a["model"]);
  // As in integrator_fixed, the trajectory memory test precedes the run.
  require_trajectory(record_trajectory, n_steps, dt, *state);
  auto run = unwrap(
      self.integrate(*model, *state, n_steps, record_trajectory, recompute_jacobian_every, dt));
  pyb::object trajectory = pyb::none();
  if (run.trajectory) trajectory = state_list_to_py(std::move(*run.trajectory));
  return pyb::make_tuple(make(std::move(run.final_state)), trajectory);
}

// Read-only properties converted to Python int and bool; use_krylov comes from the integrator,
// since no constructor argument has that name.
pyb::object exp_dim(ExponentialIntegrator& e) { return pyb::int_(e.dim()); }
pyb::object exp_krylov_rank(ExponentialIntegrator& e) { return pyb::int_(e.krylov_rank()); }
pyb::object exp_use_krylov(ExponentialIntegrator& e) { return pyb::bool_(e.use_krylov()); }
pyb::object exp_stiff_mode(ExponentialIntegrator& e) { return pyb::bool_(e.stiff_mode()); }

}  // namespace

// Declared ahead because register_integrators calls it before its definition at the end of the
// file; static keeps it internal to this file.
static void register_multi_rate(pyb::module_& m);

// Registers Euler, RK4, RK45, AdaptiveResult, ExponentialIntegrator, then MultiRateIntegrator;
// each Class takes a Python name, a text signature and a docstring, and is added to m by add_to.
void register_integrators(pyb::module_& m) {
  Class<EulerIntegrator> euler("EulerIntegrator", "EulerIntegrator()", "Forward Euler, first order.");
  euler.init<euler_new>().repr<euler_repr>();
  with_integrator_methods(euler).add_to(m);

  Class<RK4Integrator> rk4("RK4Integrator", "RK4Integrator()", "The classical fourth-order Runge-Kutta method.");
  rk4.init<rk4_new>().repr<rk4_repr>();
  with_integrator_methods(rk4).add_to(m);

  Class<RK45Integrator> rk45("RK45Integrator", "RK45Integrator(rtol=1e-6, atol=1e-8, max_steps=100000)",
                             "Dormand-Prince 5(4): uncontrolled fifth-order steps, or adaptive "
                             "integration over a time span with local error control.");
  rk45.init<rk45_new>().repr<rk45_repr>();
  // RK45 gets the shared step and integrate_fixed pair plus integrate_adaptive; no `template`
  // keyword is needed here since rk45's type is not dependent.
  with_integrator_methods(rk45)
      .method<rk45_adaptive, Borrow::Exclusive>(
          "integrate_adaptive($self, model, state, t_span, dt_init, record_trajectory=False)",
          "Integrates from 0 to t_span with error control; returns an AdaptiveResult.")
      .add_to(m);

  // No constructor is registered and the text signature is empty; instances come from
  // integrate_adaptive. The three counters are read straight from fields through field<>, while
  // final_state and trajectory go through the functions above.
  Class<AdaptiveResult> result("AdaptiveResult", {}, "The outcome of an adaptive run.");
  result.getter<ar_final_state>("final_state")
      .getter<ar_trajectory>("trajectory")
      .getter<field<&AdaptiveResult::accepted_steps>>("accepted_steps")
      .getter<field<&AdaptiveResult::rejected_steps>>("rejected_steps")
      .getter<field<&AdaptiveResult::final_dt>>("final_dt")
      .repr<ar_repr>()
      .add_to(m);

  Class<ExponentialIntegrator> expo(
      "ExponentialIntegrator",
      "ExponentialIntegrator(dim, krylov_rank=16, max_direct_dim=150, stiff_mode=False, "
      "stiff_cond_threshold=20.0, max_krylov_stiff=48)",
      "Exponential Euler on a finite-difference Jacobian, with dense or Krylov matrix functions.");
  // ExponentialIntegrator does not use with_integrator_methods: it gets the shared step, but its
  // multi-step method is integrate, with recompute_jacobian_every, in place of integrate_fixed.
  expo.init<exp_new>()
      .repr<exp_repr>()
      .method<integrator_step<ExponentialIntegrator>, Borrow::Exclusive>(kStepSig)
      .method<exp_integrate, Borrow::Exclusive>(
          "integrate($self, model, state, n_steps, dt, record_trajectory=False, "
          "recompute_jacobian_every=1)")
      .getter<exp_dim>("dim")
      .getter<exp_krylov_rank>("krylov_rank")
      .getter<exp_use_krylov>("use_krylov")
      .getter<exp_stiff_mode>("stiff_mode")
      .add_to(m);
  // MultiRateIntegrator is registered last, through the function declared above.
  register_multi_rate(m);
}


// ---------------------------------------------------------------- MultiRateIntegrator

namespace {

// sub_steps defaults to 10 and method to "rk4"; MultiRateIntegrator::make decides which sub_steps
// it accepts.
MultiRateIntegrator multi_rate_new(Args& a) {
  const auto sub_steps = a.get_or<std::uint64_t>("sub_steps", 10);
  const std::string method = a.get_or<std::string>("method", "rk4");
  // Unicode lower-casing, so that for instance a Kelvin sign reads as k.
  std::string lower = method;
  // A method only gets lower-cased when it was passed, through Python's str.lower called on the
  // argument object itself so the full Unicode mapping applies; the default is already lower case.
  // Example: "RK4" becomes "rk4" and "Euler" becomes "euler".
  if (a.has("method")) {
    pyb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    lower = to_str(str_type.attr("lower")(a["method"]), "method");
  }
  // Only the exact lower-cased names "euler" and "rk4" are accepted; the error message quotes the
  // text as given, before lower-casing.
  MultiRateMethod kind;
  if (lower == "euler")
    kind = MultiRateMethod::Euler;
  else if (lower == "rk4")
    kind = MultiRateMethod::RK4;
  else
    raise_value("method must be 'rk4' or 'euler', got '" + method + "'");
  return unwrap(MultiRateIntegrator::make(sub_steps, kind));
}

// Same steps as integrator_step, written out for MultiRateIntegrator, which is registered without
// with_integrator_methods.
pyb::object multi_rate_step(MultiRateIntegrator& self, Args& a) {
  auto state = borrow<OscillatorState>(a, "state");
  const double dt = a.get<double>("dt");
  auto model = extract_dynamics(a["model"]);
  return make(unwrap(self.step(*model, *state, dt)));
}

// Like integrator_fixed but calling the integrator's own integrate; the trajectory memory test
// again precedes the run, and the result is (final_state, trajectory or None).
pyb::object multi_rate_integrate(MultiRateIntegrator& self, Args& a) {
  auto state = borrow<OscillatorState>(a, "state");
  const auto n_steps = a.get<std::uint64_t>("n_steps");
  const double dt = a.get<double>("dt");
  const bool record_trajectory = a.get_or<bool>("record_trajectory", false);
  auto model = extract_dynamics(a["model"]);
  require_trajectory(record_trajectory, n_steps, dt, *state);
  auto run = unwrap(self.integrate(*model, *state, n_steps, record_trajectory, dt));
  pyb::object trajectory = pyb::none();
  if (run.trajectory) trajectory = state_list_to_py(std::move(*run.trajectory));
  return pyb::make_tuple(make(std::move(run.final_state)), trajectory);
}

// State, dt and the three cotangent arrays' types, then the model, then the arrays' contiguity.
pyb::object multi_rate_step_vjp(MultiRateIntegrator& self, Args& a) {
  // Every conversion, the model's included, happens before any array is read in place, since a
  // conversion may run Python code that resizes or reshapes an array.
  auto state = borrow<OscillatorState>(a, "state");
  const double dt = a.get<double>("dt");
  static const char* names[] = {"grad_phase", "grad_amplitude", "grad_frequency"};
  // All three cotangent arrays must be float64; their types are checked together before the model
  // is converted, and a wrong one is reported under its own argument name.
  for (const char* n : names) check_array(a[n], a.name_of(n), Dtype::F64);
  auto model = extract_dynamics(a["model"]);
  // array_f64 does the second, in-place step on each array after the model; the arrays reach
  // step_vjp in phase, amplitude, frequency order.
  auto gp = array_f64(a["grad_phase"], a.name_of("grad_phase"));
  auto ga = array_f64(a["grad_amplitude"], a.name_of("grad_amplitude"));
  auto gf = array_f64(a["grad_frequency"], a.name_of("grad_frequency"));
  return make(unwrap(self.step_vjp(*model, *state, dt, gp, ga, gf)));
}

pyb::object multi_rate_sub_steps(MultiRateIntegrator& self) { return pyb::int_(self.sub_steps()); }
// Any method other than RK4 is reported as "euler", matching the two kinds multi_rate_new can
// create.
pyb::object multi_rate_method(MultiRateIntegrator& self) {
  return pyb::str(self.method() == MultiRateMethod::RK4 ? "rk4" : "euler");
}
// The method text here comes from debug_text, not from the mapping in multi_rate_method.
std::string multi_rate_repr(MultiRateIntegrator& self) {
  return "MultiRateIntegrator(sub_steps=" + std::to_string(self.sub_steps()) +
         ", method=" + debug_text(self.method()) + ")";
}

}  // namespace

static void register_multi_rate(pyb::module_& m) {
  // A temporary Class is built and added in one chain; step_vjp is the only method on it that
  // takes self with Borrow::Shared.
  Class<MultiRateIntegrator>(
      "MultiRateIntegrator", "MultiRateIntegrator(sub_steps=10, method=\"rk4\")",
      "Splits every step into equal inner Euler or RK4 steps.")
      .init<multi_rate_new>()
      .method<multi_rate_step, Borrow::Exclusive>(kStepSig)
      .method<multi_rate_step_vjp, Borrow::Shared>(
          "step_vjp($self, model, state, dt, grad_phase, grad_amplitude, grad_frequency)")
      .method<multi_rate_integrate, Borrow::Exclusive>(
          "integrate($self, model, state, n_steps, dt, record_trajectory=False)")
      .getter<multi_rate_sub_steps>("sub_steps")
      .getter<multi_rate_method>("method")
      .repr<multi_rate_repr>()
      .add_to(m);
}

}  // namespace velk::py
