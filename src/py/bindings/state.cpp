// Binding module "state": OscillatorState, StateDerivatives, Seed, the two DLPack helpers of
// the state module and the five float constants.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dynamics/coupling.hpp"
#include "dynamics/seed.hpp"
#include "dynamics/state.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "base/interrupt.hpp"
#include "kernels/ops.hpp"
#include "py/copy_asking.hpp"
#include "py/core.hpp"
#include "py/dlpack.hpp"
#include "py/registry.hpp"

namespace velk::py {

namespace {

// ---- OscillatorState

OscillatorState state_new(Args& a) {
  static const char* names[] = {"phase", "amplitude", "frequency"};
  for (const char* n : names) check_array(a[n], a.name_of(n), Dtype::F64);
  const bool has_bands = !a.is_none("freq_band");
  if (has_bands) check_array(a["freq_band"], a.name_of("freq_band"), Dtype::U32);
  // The copies in pieces between asks of the interrupt probe (the arrays can be gigabytes long).
  InterruptCounter stop;
  auto phase = array_f64(a["phase"], a.name_of("phase"), stop, PyExc_TypeError);
  auto amplitude = array_f64(a["amplitude"], a.name_of("amplitude"), stop, PyExc_TypeError);
  auto frequency = array_f64(a["frequency"], a.name_of("frequency"), stop, PyExc_TypeError);
  std::optional<std::vector<std::uint32_t>> bands;
  if (has_bands) bands = array_u32(a["freq_band"], a.name_of("freq_band"), stop, PyExc_TypeError);
  return unwrap(OscillatorState::make(std::move(phase), std::move(amplitude), std::move(frequency), std::move(bands)));
}

pyb::object state_create_random(Args& a) {
  const auto n = a.get<std::uint64_t>("n");
  auto range = to_tuple(a["freq_range"], a.name_of("freq_range"), 2);
  const double low = to_f64(range[0], a.name_of("freq_range"));
  const double high = to_f64(range[1], a.name_of("freq_range"));
  auto seed = borrow<Seed>(a, "seed", Borrow::Exclusive);
  return make(unwrap(OscillatorState::create_random(n, *seed, low, high)));
}

pyb::object state_create_synchronized(Args& a) {
  const auto n = a.get<std::uint64_t>("n");
  const double base_frequency = a.get<double>("base_frequency");
  return make(unwrap(OscillatorState::create_synchronized(n, base_frequency)));
}

pyb::object state_phase_knn_index(OscillatorState& s, Args& a) {
  const auto k = a.get<std::uint64_t>("k");
  // Per oscillator: its row of k indices twice (the index's table while its rows are cut out of
  // it, then the rows while they are copied into arrays), the row's vector and block header, and
  // its array's own cost. (k >= n is refused below, as the index refuses it.)
  if (k < s.n())
    require_memory(s.n(), size_sum({size_product({k, 2 * sizeof(std::size_t)}), 40, kNumpyRowBytes}));
  auto lists = unwrap(build_phase_knn_index(s.phase, k));
  pyb::list out;
  InterruptCounter stop;
  for (const auto& l : lists) {
    if (stop.tick(l.size() + kInterruptStepWork)) raise_interrupted();
    out.append(to_numpy(l));
  }
  return out;
}

pyb::object state_phase(OscillatorState& s) { return to_numpy(s.phase); }
pyb::object state_amplitude(OscillatorState& s) { return to_numpy(s.amplitude); }
pyb::object state_frequency(OscillatorState& s) { return to_numpy(s.frequency); }
pyb::object state_freq_band(OscillatorState& s) {
  if (!s.freq_band) return pyb::none();
  return to_numpy(*s.freq_band);
}
pyb::object state_n_oscillators(OscillatorState& s) { return pyb::int_(s.n()); }
pyb::object state_n_bands(OscillatorState& s) { return pyb::int_(unwrap(s.n_bands())); }
std::string state_repr(OscillatorState& s) {
  return "OscillatorState(n_oscillators=" + std::to_string(s.n()) + ", n_bands=" + std::to_string(unwrap(s.n_bands())) +
         ")";
}

// ---- StateDerivatives

pyb::object deriv_dphase(StateDerivatives& d) { return to_numpy(d.dphase); }
pyb::object deriv_damplitude(StateDerivatives& d) { return to_numpy(d.damplitude); }
pyb::object deriv_dfrequency(StateDerivatives& d) { return to_numpy(d.dfrequency); }
std::string deriv_repr(StateDerivatives& d) { return "StateDerivatives(n=" + std::to_string(d.n()) + ")"; }

// ---- Seed

Seed seed_new(Args& a) { return Seed(a.get<u128>("counter"), a.get<u128>("key")); }
pyb::object seed_counter(Seed& s) { return to_pyint(s.counter()); }
pyb::object seed_key(Seed& s) { return to_pyint(s.key()); }
pyb::object seed_next_u64(Seed& s, Args&) { return pyb::int_(s.next_u64()); }
pyb::object seed_next_f64(Seed& s, Args&) { return pyb::float_(s.next_f64()); }
pyb::object seed_next_f64_range(Seed& s, Args& a) {
  const double lo = a.get<double>("lo");
  const double hi = a.get<double>("hi");
  return pyb::float_(unwrap(s.next_f64_range(lo, hi)));
}
pyb::object seed_jump(Seed& s, Args& a) {
  unwrap(s.jump(a.get<u128>("delta")));
  return pyb::none();
}
std::string seed_repr(Seed& s) { return "Seed(counter=" + text::u128(s.counter()) + ", key=" + text::u128(s.key()) + ")"; }

// ---- DLPack helpers

// Runs body(lo, hi) over [0, n) in pieces between asks of the interrupt probe, `work` units an
// entry; KeyboardInterrupt when the probe says stop (these helpers change nothing they are given).
template <class Body>
void in_pieces(std::size_t n, std::uint64_t work, InterruptCounter& stop, Body&& body) {
  for (std::size_t lo = 0; lo < n;) {
    const std::size_t hi = lo + static_cast<std::size_t>(std::min<std::uint64_t>(n - lo, stop.steps_before_ask(work)));
    body(lo, hi);
    if (stop.tick(interrupt_work({hi - lo, work}))) raise_interrupted();
    lo = hi;
  }
}

pyb::object clamp_finite_dlpack(Args& a) {
  const double limit = a.get_or<double>("limit", DERIV_CLAMP);
  HeldF64 held = hold_dlpack_f64(a["values"]);
  require_memory(held.values.size(), sizeof(double));  // the result
  if (!std::isfinite(limit) || limit < 0)
    raise_error(StateError::out_of_range("limit", 0, limit, 0.0, std::numeric_limits<double>::max()));
  // Written straight into the result's storage, in pieces between asks.
  ExportBlock out(std::move(held.shape), 64);
  InterruptCounter stop;
  in_pieces(held.values.size(), 1, stop, [&](std::size_t lo, std::size_t hi) {
    kernels::clamp_finite_into(held.values.subspan(lo, hi - lo), std::span<double>(out.f64() + lo, hi - lo), limit);
  });
  return out.release();
}

pyb::object safe_phase_diffs_dlpack(Args& a) {
  // The first tensor is copied before the second is converted (its producer may reuse the first's
  // memory), in pieces between asks; the result is then written over the copy.
  InterruptCounter stop;
  std::vector<std::int64_t> shape;
  std::vector<double> x;
  {
    HeldF64 held = hold_dlpack_f64(a["a"]);
    shape = std::move(held.shape);
    x = copy_asking(held.values, stop);
  }
  HeldF64 y = hold_dlpack_f64(a["b"]);
  if (shape != y.shape)
    raise_value("phase shapes differ: " + text::list(shape) + " and " + text::list(y.shape));
  // d wrapped into [-pi, pi] as atan2(sin d, cos d), element by element: a sine, a cosine and an
  // arctangent, some tens of units an entry, through buffers of one piece.
  constexpr std::uint64_t kWork = 32;
  std::vector<double> s, c;
  in_pieces(x.size(), kWork, stop, [&](std::size_t lo, std::size_t hi) {
    const std::size_t m = hi - lo;
    const std::span<double> d = std::span<double>(x).subspan(lo, m);
    for (std::size_t i = 0; i < m; ++i) d[i] -= y.values[lo + i];
    s.resize(m);
    c.resize(m);
    maths::sin(d, s);
    maths::cos(d, c);
    maths::atan2(s, c, d);
  });
  return export_dlpack_f64(std::move(shape), std::move(x));
}

}  // namespace

void register_state(pyb::module_& m) {
  Class<OscillatorState>("OscillatorState", "OscillatorState(phase, amplitude, frequency, freq_band=None)",
                         "A population of oscillators: phases, amplitudes, natural frequencies and optional band labels.")
      .init<state_new>()
      .static_method<state_create_random>("create_random(n, freq_range, seed)")
      .static_method<state_create_synchronized>("create_synchronized(n, base_frequency)")
      .method<state_phase_knn_index>("phase_knn_index($self, k)")
      .getter<state_phase>("phase")
      .getter<state_amplitude>("amplitude")
      .getter<state_frequency>("frequency")
      .getter<state_freq_band>("freq_band")
      .getter<state_n_oscillators>("n_oscillators")
      .getter<state_n_bands>("n_bands")
      .repr<state_repr>()
      .add_to(m);

  Class<StateDerivatives>("StateDerivatives", {}, "Time derivatives of an oscillator state.")
      .getter<deriv_dphase>("dphase")
      .getter<deriv_damplitude>("damplitude")
      .getter<deriv_dfrequency>("dfrequency")
      .repr<deriv_repr>()
      .add_to(m);

  Class<Seed>("Seed", "Seed(counter, key)", "A reproducible position in a PCG-64 stream.")
      .init<seed_new>()
      .getter<seed_counter>("counter")
      .getter<seed_key>("key")
      .method<seed_next_u64, Borrow::Exclusive>("next_u64($self)")
      .method<seed_next_f64, Borrow::Exclusive>("next_f64($self)")
      .method<seed_next_f64_range, Borrow::Exclusive>("next_f64_range($self, lo, hi)")
      .method<seed_jump, Borrow::Exclusive>("jump($self, delta)")
      .repr<seed_repr>()
      .add_to(m);

  def<safe_phase_diffs_dlpack>(m, "safe_phase_diffs_dlpack(a, b)");
  def<clamp_finite_dlpack>(m, "clamp_finite_dlpack(values, limit=...)");

  add(m, "TAU", pyb::float_(TAU));
  add(m, "AMPLITUDE_MIN", pyb::float_(AMPLITUDE_MIN));
  add(m, "AMPLITUDE_MAX", pyb::float_(AMPLITUDE_MAX));
  add(m, "DERIV_CLAMP", pyb::float_(DERIV_CLAMP));
  add(m, "SPARSE_EPS", pyb::float_(SPARSE_EPS));
}

}  // namespace velk::py
