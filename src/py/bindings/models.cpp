// Binding module "models": KuramotoOscillator, StuartLandauOscillator and HopfOscillator.
#include "dynamics/models.hpp"
#include "base/interrupt.hpp"
#include "py/copy_asking.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"

namespace velk::py {

// The finite-difference VJP of any model as a Python tuple of three arrays.
pyb::object model_vjp(const Dynamics& model, Args& a) {
  // The state is borrowed from its Python argument and used in place for the whole VJP call.
  auto state = borrow<OscillatorState>(a, "state");
  static const char* names[] = {"grad_dphase", "grad_damplitude", "grad_dfrequency"};
  // All three gradients are checked as float64 arrays before any is converted, so a wrong dtype in
  // the third is reported before the first is read.
  for (const char* n : names) check_array(a[n], a.name_of(n), Dtype::F64);
  auto gp = array_f64(a["grad_dphase"], a.name_of("grad_dphase"));
  auto ga = array_f64(a["grad_damplitude"], a.name_of("grad_damplitude"));
  auto gf = array_f64(a["grad_dfrequency"], a.name_of("grad_dfrequency"));
  // unwrap takes the value out of the result, and an error goes no further than it. The three
  // gradients are passed in phase, amplitude, frequency order.
  auto r = unwrap(dynamics_vjp(model, *state, gp, ga, gf));
  // The tuple keeps the order of the input gradient names: phase, amplitude, frequency.
  return pyb::make_tuple(to_numpy(r.gradient_phase), to_numpy(r.gradient_amplitude),
                         to_numpy(r.gradient_frequency));
}

namespace {

// The model's own copy of the mode: a full matrix is copied in pieces between asks of the
// interrupt probe (the model then checks it the same way).
CouplingMode mode_arg(Args& a) {
  auto mode = borrow<CouplingMode>(a, "coupling_mode");
  // A mode without a matrix has nothing large to copy, so it is returned as it is.
  if (!mode->matrix) return *mode;
  // A fresh counter for this one copy, ticked by copy_asking as it goes.
  InterruptCounter stop;
  // Kind and k are taken over unchanged. Only the matrix goes through copy_asking.
  return {mode->kind, copy_asking(std::span<const double>(*mode->matrix), stop), mode->k};
}

// One template serves every model class that has a compute_derivatives taking an OscillatorState.
template <class M>
pyb::object model_derivatives(M& m, Args& a) {
  auto state = borrow<OscillatorState>(a, "state");
  return make(unwrap(m.compute_derivatives(*state)));
}
// Adapts the free model_vjp to the method shape. M must convert to const Dynamics&.
template <class M>
pyb::object model_vjp_method(M& m, Args& a) {
  return model_vjp(m, a);
}
template <class M>
std::string model_repr(M& m) {
  return m.repr();
}

// The scalars are read first and the coupling mode last, inside the make call, so conversion
// errors come in the order of the signature string. make validates the values and unwrap raises on
// its error.
KuramotoOscillator kuramoto_new(Args& a) {
  const auto n_oscillators = a.get<std::uint64_t>("n_oscillators");
  const double coupling_strength = a.get<double>("coupling_strength");
  const double decay_rate = a.get<double>("decay_rate");
  const double freq_adaptation_rate = a.get<double>("freq_adaptation_rate");
  return unwrap(KuramotoOscillator::make(n_oscillators, mode_arg(a), coupling_strength, decay_rate,
                                         freq_adaptation_rate));
}
// Same order as kuramoto_new: the scalars first, then the mode.
StuartLandauOscillator stuart_landau_new(Args& a) {
  const auto n_oscillators = a.get<std::uint64_t>("n_oscillators");
  const double coupling_strength = a.get<double>("coupling_strength");
  const double bifurcation_param = a.get<double>("bifurcation_param");
  return unwrap(
      StuartLandauOscillator::make(n_oscillators, mode_arg(a), coupling_strength, bifurcation_param));
}
// Same order as kuramoto_new: the scalars first, then the mode.
HopfOscillator hopf_new(Args& a) {
  const auto n_oscillators = a.get<std::uint64_t>("n_oscillators");
  const double coupling_strength = a.get<double>("coupling_strength");
  const double bifurcation_param = a.get<double>("bifurcation_param");
  const double freq_adaptation_rate = a.get<double>("freq_adaptation_rate");
  return unwrap(HopfOscillator::make(n_oscillators, mode_arg(a), coupling_strength, bifurcation_param,
                                     freq_adaptation_rate));
}


// Both signature strings are shared by all three classes, since their derivative and VJP methods
// take the same arguments.
constexpr const char* kDerivSig = "compute_derivatives($self, state)";
constexpr const char* kVjpSig = "dynamics_vjp($self, state, grad_dphase, grad_damplitude, grad_dfrequency)";

}  // namespace

// The classes expose different getters. Kuramoto has four, Stuart-Landau only n_oscillators, and
// Hopf none.
void register_models(pyb::module_& m) {
  Class<KuramotoOscillator>(
      "KuramotoOscillator",
      "KuramotoOscillator(n_oscillators, coupling_strength, decay_rate, freq_adaptation_rate, coupling_mode)",
      "Phase oscillators with amplitude decay and frequency adaptation.")
      .init<kuramoto_new>()
      .getter<field<&KuramotoOscillator::n_oscillators>>("n_oscillators")
      .getter<field<&KuramotoOscillator::coupling_strength>>("coupling_strength")
      .getter<field<&KuramotoOscillator::decay_rate>>("decay_rate")
      .getter<field<&KuramotoOscillator::freq_adaptation_rate>>("freq_adaptation_rate")
      .method<model_derivatives<KuramotoOscillator>>(kDerivSig)
      .method<model_vjp_method<KuramotoOscillator>>(kVjpSig)
      .repr<model_repr<KuramotoOscillator>>()
      .add_to(m);

  Class<StuartLandauOscillator>(
      "StuartLandauOscillator",
      "StuartLandauOscillator(n_oscillators, coupling_strength, bifurcation_param, coupling_mode)",
      "The complex normal form of a Hopf bifurcation, coupled.")
      .init<stuart_landau_new>()
      .getter<field<&StuartLandauOscillator::n_oscillators>>("n_oscillators")
      .method<model_derivatives<StuartLandauOscillator>>(kDerivSig)
      .method<model_vjp_method<StuartLandauOscillator>>(kVjpSig)
      .repr<model_repr<StuartLandauOscillator>>()
      .add_to(m);

  Class<HopfOscillator>(
      "HopfOscillator",
      "HopfOscillator(n_oscillators, coupling_strength, bifurcation_param, freq_adaptation_rate, coupling_mode)",
      "Polar amplitude-phase oscillators with a cubic amplitude term.")
      .init<hopf_new>()
      .method<model_derivatives<HopfOscillator>>(kDerivSig)
      .method<model_vjp_method<HopfOscillator>>(kVjpSig)
      .repr<model_repr<HopfOscillator>>()
      .add_to(m);
}

}  // namespace velk::py
