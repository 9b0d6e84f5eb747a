// Binding module "temporal": ComplexPhasorBlender, EmaAmplitudeBlender and TemporalPropagator.
#include "dynamics/temporal.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "py/copy_asking.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"

namespace velk::py {

namespace {

// Two float64 arrays: both types first, then each one's contiguity, in argument order.
std::pair<std::vector<double>, std::vector<double>> array_pair(Args& a, const char* first,
                                                               const char* second) {
  // Both dtypes are checked before either copy begins, so a wrong type in the second array is
  // reported without first spending a long copy on the first.
  check_array(a[first], a.name_of(first), Dtype::F64);
  check_array(a[second], a.name_of(second), Dtype::F64);
  // The two copies, and as much again for what the call makes of them: a blend's result and its
  // array, the propagator's kept frame, or a propagated frame (kept, and returned as arrays: up
  // to twice as much again).
  const auto length = [&](const char* name) { return static_cast<std::size_t>(pyb::len(a[name])); };
  // The memory check uses the Python lengths before anything is copied, at two doubles per element
  // of both arrays together. For example, 1000 phases and 1000 amplitudes count as 2000 entries of
  // 16 bytes.
  require_memory(size_sum({length(first), length(second)}), 2 * sizeof(double));
  // One counter serves both copies, so the work done on the first array carries into the second
  // instead of restarting between them.
  InterruptCounter stop;
  auto x = array_f64(a[first], a.name_of(first), stop);
  auto y = array_f64(a[second], a.name_of(second), stop);
  return {std::move(x), std::move(y)};
}

// ---- ComplexPhasorBlender

ComplexPhasorBlender phasor_new(Args& a) {
  // An alpha that make refuses is raised by unwrap as a Python error, so no blender object is ever
  // built from it.
  return unwrap(ComplexPhasorBlender::make(a.get<double>("alpha")));
}
pyb::object phasor_alpha(ComplexPhasorBlender& b) { return pyb::float_(b.alpha()); }
pyb::object phasor_set_alpha(ComplexPhasorBlender& b, Args& a) {
  // Registered as Exclusive, so no other borrow of this blender is active while its alpha changes.
  unwrap(b.set_alpha(a.get<double>("value")));
  return pyb::none();
}
pyb::object phasor_blend(ComplexPhasorBlender& b, Args& a) {
  // The binding keeps argument order: the first vector holds new_phases and the second holds
  // old_phases.
  auto [fresh, old] = array_pair(a, "new_phases", "old_phases");
  // Any refusal from blend is raised here, before a NumPy array is created.
  auto out = unwrap(b.blend(fresh, old));
  InterruptCounter stop;  // a new array that nothing else holds yet
  // The result is copied into NumPy while asking the interrupt probe. Because out is local,
  // stopping partway leaves nothing that other code can see.
  return to_numpy(out, stop);
}
pyb::object phasor_blend_scalar(ComplexPhasorBlender& b, Args& a) {
  const double new_phase = a.get<double>("new_phase");
  const double old_phase = a.get<double>("old_phase");
  // Unlike blend, the scalar form skips array_pair and its memory check, since it reads two
  // floats.
  return pyb::float_(unwrap(b.blend_scalar(new_phase, old_phase)));
}
std::string phasor_repr(ComplexPhasorBlender& b) {
  return "ComplexPhasorBlender(alpha=" + text::num(b.alpha()) + ")";
}

// ---- EmaAmplitudeBlender

EmaAmplitudeBlender ema_new(Args& a) {
  // As with the phasor blender, an alpha refused by make never yields an object.
  return unwrap(EmaAmplitudeBlender::make(a.get<double>("alpha")));
}
pyb::object ema_alpha(EmaAmplitudeBlender& b) { return pyb::float_(b.alpha()); }
pyb::object ema_amp_min(EmaAmplitudeBlender& b) { return pyb::float_(b.amp_min()); }
pyb::object ema_amp_max(EmaAmplitudeBlender& b) { return pyb::float_(b.amp_max()); }
pyb::object ema_set_alpha(EmaAmplitudeBlender& b, Args& a) {
  unwrap(b.set_alpha(a.get<double>("value")));
  return pyb::none();
}
pyb::object ema_blend(EmaAmplitudeBlender& b, Args& a) {
  auto [fresh, old] = array_pair(a, "new_amplitudes", "old_amplitudes");
  // The new amplitudes come first here too, and blend raises before any output array exists.
  auto out = unwrap(b.blend(fresh, old));
  InterruptCounter stop;  // a new array that nothing else holds yet
  return to_numpy(out, stop);
}
std::string ema_repr(EmaAmplitudeBlender& b) {
  return "EmaAmplitudeBlender(alpha=" + text::num(b.alpha()) + ")";
}

// ---- TemporalPropagator

TemporalPropagator propagator_new(Args& a) {
  // A single alpha builds the propagator; with_separate_alpha builds one from separate phase and
  // amplitude values.
  return unwrap(TemporalPropagator::make(a.get<double>("alpha")));
}
pyb::object propagator_with_separate_alpha(Args& a) {
  const double phase_alpha = a.get<double>("phase_alpha");
  const double amplitude_alpha = a.get<double>("amplitude_alpha");
  // This is a static method, so it returns a fresh Python object through make and reads no
  // instance state.
  return make(unwrap(TemporalPropagator::with_separate_alpha(phase_alpha, amplitude_alpha)));
}
pyb::object propagator_phase_alpha(TemporalPropagator& p) { return pyb::float_(p.phase_alpha()); }
pyb::object propagator_amplitude_alpha(TemporalPropagator& p) {
  return pyb::float_(p.amplitude_alpha());
}
pyb::object propagator_init(TemporalPropagator& p, Args& a) {
  auto [phases, amplitudes] = array_pair(a, "phases", "amplitudes");
  // Registered as Exclusive, because this call changes the propagator's kept frame.
  unwrap(p.propagate_init(phases, amplitudes));
  return pyb::none();
}
pyb::object propagator_propagate(TemporalPropagator& p, Args& a) {
  auto [phases, amplitudes] = array_pair(a, "phases", "amplitudes");
  // The result arrays are filled by the call before it keeps the frame: nothing is copied after.
  const auto n = static_cast<pyb::ssize_t>(phases.size());
  // Both output arrays take the length of phases, and propagate receives that same length for each
  // of its two output spans.
  pyb::array_t<double> phases_out(n), amplitudes_out(n);
  // The call writes straight into the NumPy buffers, so no second copy follows; its error is
  // raised before the tuple is built.
  unwrap(p.propagate(phases, amplitudes, std::span<double>(phases_out.mutable_data(), phases.size()),
                     std::span<double>(amplitudes_out.mutable_data(), phases.size())));
  return pyb::make_tuple(phases_out, amplitudes_out);
}
pyb::object propagator_reset(TemporalPropagator& p, Args&) {
  // This clears the propagator's kept state. It is Exclusive, like every other method that changes
  // the propagator.
  p.reset();
  return pyb::none();
}
pyb::object propagator_is_initialized(TemporalPropagator& p, Args&) {
  // This only reads state, so it is registered without Exclusive, unlike the methods that change
  // the propagator.
  return pyb::bool_(p.is_initialized());
}
std::string propagator_repr(TemporalPropagator& p) {
  // The repr reports both alphas through text::num and whether a frame is currently kept.
  return "TemporalPropagator(phase_alpha=" + text::num(p.phase_alpha()) +
         ", amplitude_alpha=" + text::num(p.amplitude_alpha()) +
         ", initialized=" + (p.is_initialized() ? "true" : "false") + ")";
}

}  // namespace

void register_temporal(pyb::module_& m) {
  // The only method that changes this blender is set_alpha, so it is the only one marked
  // Exclusive.
  Class<ComplexPhasorBlender>("ComplexPhasorBlender", "ComplexPhasorBlender(alpha)",
                              "Blends phases as weighted unit phasors.")
      .init<phasor_new>()
      .getter<phasor_alpha>("alpha")
      .method<phasor_set_alpha, Borrow::Exclusive>("set_alpha($self, value)")
      .method<phasor_blend>("blend($self, new_phases, old_phases)")
      .method<phasor_blend_scalar>("blend_scalar($self, new_phase, old_phase)")
      .repr<phasor_repr>()
      .add_to(m);

  Class<EmaAmplitudeBlender>("EmaAmplitudeBlender", "EmaAmplitudeBlender(alpha)",
                             "Blends amplitudes by a clamped exponential moving average.")
      .init<ema_new>()
      .getter<ema_alpha>("alpha")
      .getter<ema_amp_min>("amp_min")
      .getter<ema_amp_max>("amp_max")
      .method<ema_set_alpha, Borrow::Exclusive>("set_alpha($self, value)")
      .method<ema_blend>("blend($self, new_amplitudes, old_amplitudes)")
      .repr<ema_repr>()
      .add_to(m);

  // Three methods change the kept frame (propagate_init, propagate and reset) and are marked
  // Exclusive; is_initialized only reads and is not.
  Class<TemporalPropagator>("TemporalPropagator", "TemporalPropagator(alpha)",
                            "Blends each frame of phases and amplitudes against the previous one.")
      .init<propagator_new>()
      .static_method<propagator_with_separate_alpha>(
          "with_separate_alpha(phase_alpha, amplitude_alpha)")
      .getter<propagator_phase_alpha>("phase_alpha")
      .getter<propagator_amplitude_alpha>("amplitude_alpha")
      .method<propagator_init, Borrow::Exclusive>("propagate_init($self, phases, amplitudes)")
      .method<propagator_propagate, Borrow::Exclusive>("propagate($self, phases, amplitudes)")
      .method<propagator_reset, Borrow::Exclusive>("reset($self)")
      .method<propagator_is_initialized>("is_initialized($self)")
      .repr<propagator_repr>()
      .add_to(m);
}

}  // namespace velk::py
