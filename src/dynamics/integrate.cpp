/*
 * Advances oscillator states (one phase, amplitude and frequency per oscillator) through time with
 * forward Euler, classical RK4, adaptive Dormand-Prince 5(4), exponential Euler on a
 * finite-difference Jacobian, and a multi-rate wrapper that runs Euler or RK4 sub-steps. Every
 * stepper evaluates the model into flat 3N vectors laid out as phases, then amplitudes, then
 * frequencies. Stage and result states are built element-wise, two lanes at a time, in pieces
 * between asks of the interrupt probe. Results pass through write_result or finish_state, which
 * wrap phases, sanitise amplitudes, copy freq_band and reject non-finite phases or frequencies.
 * Steppers keep their derivative and stage buffers as members, so repeated step_into calls reuse
 * storage.
 */
#include "dynamics/integrate.hpp"

#include "base/memory.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "base/maths.hpp"
#include "base/parallel.hpp"
#include "dynamics/matfun.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "dynamics/asking.hpp"
#include "dynamics/lanes.hpp"

namespace velk {

// Formats one message per kind; `count` is the step budget, the bad index, the dimension or the
// rank depending on the kind, and `value` the offending number.
std::string IntegrateError::message() const {
  using text::num;
  switch (kind) {
    case Kind::InvalidTimestep:
      return "invalid timestep: dt=" + num(value);
    case Kind::InvalidTolerance:
      return "invalid tolerance: " + name + "=" + num(value);
    case Kind::ZeroSteps:
      return "number of steps must be positive, got 0";
    case Kind::Dynamics:
      // A model failure carries its own StateError, whose message is appended as the cause.
      return "dynamics evaluation failed: " + state.message();
    case Kind::StepBudgetExhausted:
      return "adaptive integration did not meet tolerance within " + std::to_string(count) +
             " steps";
    case Kind::StepSizeTooSmall:
      return "adaptive step size dropped below minimum " + num(value);
    case Kind::NonFinite:
      return "non-finite value in `" + name + "` at index " + std::to_string(count) + ": " +
             num(value);
    case Kind::BadDimension:
      return "system dimension must be positive, got " + std::to_string(count);
    case Kind::BadKrylovRank:
      return "krylov_rank must be >= 2, got " + std::to_string(count);
    case Kind::SingularMatrix:
      return "LU decomposition failed: singular matrix";
    case Kind::BadKrylovStiff:
      return "max_krylov_stiff must be >= 1 in stiff mode, got " + std::to_string(count);
    case Kind::Interrupted:
      return "interrupted";
  }
  // Reached only by a kind value outside the enumerators; it gives an empty message.
  return {};
}

namespace {

// Runs body(lo, hi) over pieces of the oscillators [0, n): the element-wise passes of a step, on
// the worker pool for long states. Each piece writes its own oscillators, so nothing depends on
// the split.
template <class Body>
void over_pieces(std::size_t n, Body&& body) {
  // Between asks of the interrupt probe under a step (dynamics/asking.hpp): three values an
  // oscillator, a few units each.
  asking_rows(n, 16, body, kParallelElements / 3, 1024);
}

// v resized to n; fresh memory is zeroed in pieces between asks under a step. A step's working
// storage keeps its size from step to step: the check is inlined, the resize is not.
[[gnu::noinline]] void resize_working(std::vector<double>& v, std::size_t n) { asking_resize(v, n); }
[[gnu::always_inline]] inline void grow(std::vector<double>& v, std::size_t n) {
  if (n != v.size()) resize_working(v, n);
}

// A copy of a state, made in pieces between asks under a step.
OscillatorState copy_state(const OscillatorState& s) {
  // Only the three length-N arrays are copied in pieces; freq_band is copied directly as part of
  // the aggregate.
  return {asking_copy(s.phase), asking_copy(s.amplitude), asking_copy(s.frequency), s.freq_band};
}

}  // namespace

// Writes base + scale·d into scratch.state and returns a reference to it, so the result stays
// valid only until the next call with the same scratch. RK4 relies on this: each stage state is
// evaluated before the next one overwrites it.
const OscillatorState& make_intermediate_state(const OscillatorState& base,
                                        std::span<const double> dp,
                                        std::span<const double> da,
                                        std::span<const double> df, double scale,
                                        StageScratch& scratch) {
  const std::size_t n = base.phase.size();
  // Longer derivative spans are accepted; only their first n entries are read.
  invariant(dp.size() >= n && da.size() >= n && df.size() >= n,
            "stage derivatives shorter than the state");
  OscillatorState& st = scratch.state;
  grow(st.phase, n);
  grow(st.amplitude, n);
  grow(st.frequency, n);
  // Phases are not wrapped here and frequencies pass unchanged; only amplitudes are sanitised.
  // Pieces cover disjoint oscillators, so parallel pieces never write the same entry.
  over_pieces(n, [&](std::size_t lo, std::size_t hi) {
    auto advance = [&](const double* from, const double* d, double* to, auto finish) {
      // `finish` is applied to the finished sum of each pair, so sanitize_amplitude sees the new
      // value rather than the base one.
      lanes::for_pairs(lo, hi, [&](std::size_t i, auto io) { io.put(to + i, finish(io.get(from + i) + scale * io.get(d + i))); });
    };
    auto as_is = [](lanes::F2 v) { return v; };
    advance(base.phase.data(), dp.data(), st.phase.data(), as_is);
    advance(base.amplitude.data(), da.data(), st.amplitude.data(), [](lanes::F2 v) { return lanes::sanitize_amplitude(v); });
    advance(base.frequency.data(), df.data(), st.frequency.data(), as_is);
  });
  // The stage state must carry the base's band so that the model evaluates it exactly as it would
  // the base.
  st.freq_band = base.freq_band;
  return st;
}

namespace {

// wrap_phase on both lanes of v when both lie in (−2π, 4π), the values a step produces: the two
// comparisons of its common cases without a branch (fmod is exact there: x, or x − 2π). False,
// leaving `out` alone, when a lane lies elsewhere (or is not finite).
inline bool wrap_common(lanes::F2 v, lanes::F2& out) {
  using lanes::F2, lanes::splat;
  const F2 tau = splat(TAU);
  // A NaN lane fails both comparisons and infinities lie outside the bounds, so non-finite input
  // always takes the false path.
  const auto inside = (v > -tau) & (v < splat(2.0 * TAU));
  if (!(inside[0] && inside[1])) return false;
  // Worked example with 2π ≈ 6.283: v = 7.0 is at least τ, so r = 0.717; v = −1.0 stays as r, is
  // negative, and becomes 5.283.
  const F2 r = v >= tau ? v - tau : v;
  out = r < F2{} ? r + tau : r;
  return true;
}

// wrap_phase over finite phases in place.
void wrap_phases(std::span<double> xs) {
  double* x = xs.data();
  const std::size_t n = xs.size();
  std::size_t i = 0;
  // Two entries at a time; a pair with either lane outside (−2π, 4π) falls back to wrap_phase on
  // each of its elements.
  for (; i + 2 <= n; i += 2) {
    lanes::F2 w;
    if (wrap_common(lanes::load(x + i), w)) {
      lanes::store(x + i, w);
    } else {
      x[i] = wrap_phase(x[i]);
      x[i + 1] = wrap_phase(x[i + 1]);
    }
  }
  // The last element when n is odd.
  for (; i < n; ++i) x[i] = wrap_phase(x[i]);
}

// A step's result state written from its new values: value(part, i, io) gives the new phases
// (part 0), amplitudes (1) or frequencies (2) at i, two lanes at a time (lanes::for_pairs). The
// phases are wrapped, the amplitudes sanitised, `freq_band` copied from `source`: what
// finish_state does, fused into the pass that writes the values.
template <class Value>
std::expected<void, IntegrateError> write_result(const OscillatorState& source, std::size_t n, Value&& value,
                                                 OscillatorState& out) {
  using lanes::F2;
  // The output keeps its storage from step to step, so after the first step these calls resize
  // nothing.
  grow(out.phase, n);
  grow(out.amplitude, n);
  grow(out.frequency, n);
  double *ph = out.phase.data(), *am = out.amplitude.data(), *fr = out.frequency.data();
  // Pieces may run on the worker pool at once, so the smallest bad index is kept in an atomic. The
  // CAS loop below lowers it, which makes the reported index the first overall whatever the split.
  std::atomic<std::size_t> bad_phase{n};  // the first non-finite phase
  std::atomic<bool> bad_frequency{false};
  over_pieces(n, [&](std::size_t p0, std::size_t p1) {
    // Within a piece, indices rise, so the first bad entry found is that piece's smallest.
    std::size_t bad = n;
    lanes::for_pairs(p0, p1, [&](std::size_t i, auto io) {
      const F2 v = value(0, i, io);
      if (F2 w; wrap_common(v, w)) {
        io.put(ph + i, w);
        return;
      }
      // Slow path, one lane at a time: a finite phase is wrapped, while a non-finite one is stored
      // unchanged and only its first index is kept.
      for (std::size_t l = 0; l < io.width; ++l) {
        const double x = v[l];
        if (!std::isfinite(x) && bad == n) bad = i + l;
        ph[i + l] = std::isfinite(x) ? wrap_phase(x) : x;
      }
    });
    // Stores this piece's index only if it is smaller than the one held. On failure
    // compare_exchange_weak reloads `seen`, so the loop ends once the store succeeds or another
    // piece has stored a smaller index.
    for (std::size_t seen = bad_phase.load(); bad < seen && !bad_phase.compare_exchange_weak(seen, bad);) {
    }
    // A second pass over the same piece: `value` is called again with part 1, so amplitudes cost
    // another read of the derivatives.
    lanes::for_pairs(p0, p1, [&](std::size_t i, auto io) { io.put(am + i, lanes::sanitize_amplitude(value(1, i, io))); });
    // Each frequency adds v·0, which is 0 for finite v and NaN for ±∞ or NaN. One NaN persists
    // through +=, so one check per piece replaces a check per entry.
    F2 probe{};  // NaN once a non-finite frequency has gone by (∞·0 and NaN·0 are NaN)
    lanes::for_pairs(p0, p1, [&](std::size_t i, auto io) {
      const F2 v = value(2, i, io);
      probe += v * F2{};
      io.put(fr + i, v);
    });
    // NaN is the only value unequal to itself.
    if (probe[0] != probe[0] || probe[1] != probe[1]) bad_frequency.store(true);
  });
  // Phases are checked before frequencies, so a state bad in both reports its phase.
  if (const std::size_t bad = bad_phase.load(); bad < n)
    return std::unexpected(IntegrateError::non_finite("phase", bad, ph[bad]));
  // The probe only says that some frequency is non-finite; the index is found afterwards by a scan
  // of the whole written array.
  if (bad_frequency.load()) {
    const std::size_t i = first_non_finite(out.frequency);
    return std::unexpected(IntegrateError::non_finite("frequency", i, fr[i]));
  }
  // Reached only when both checks pass; on an error `out` holds the new values but keeps its
  // previous freq_band.
  out.freq_band = source.freq_band;
  return {};
}

}  // namespace

// Validates and normalises a state in place: it rejects the first non-finite phase, then the first
// non-finite frequency, then wraps phases and sanitises amplitudes. Amplitudes are never rejected.
std::expected<void, IntegrateError> finish_state(const OscillatorState& source, OscillatorState& out) {
  // Each pass in pieces between asks under a step (pairs stay pairs: pieces of even length).
  const auto first_bad = [](std::span<const double> xs) {
    // Once a bad index is found, later pieces are still visited but not scanned.
    std::size_t bad = xs.size();
    asking_sequence(xs.size(), 1, 2, [&](std::size_t lo, std::size_t hi) {
      if (bad == xs.size())
        if (const std::size_t i = first_non_finite(xs.subspan(lo, hi - lo)); i < hi - lo) bad = lo + i;
    });
    return bad;
  };
  if (const std::size_t i = first_bad(out.phase); i < out.phase.size())
    return std::unexpected(IntegrateError::non_finite("phase", i, out.phase[i]));
  if (const std::size_t i = first_bad(out.frequency); i < out.frequency.size())
    return std::unexpected(IntegrateError::non_finite("frequency", i, out.frequency[i]));
  const std::span<double> phase(out.phase), amplitude(out.amplitude);
  // Wrapping runs only after both checks pass, so wrap_phases sees only finite phases, as it
  // requires; it is charged 4 units an entry against 1 for the other passes.
  asking_sequence(phase.size(), 4, 2, [&](std::size_t lo, std::size_t hi) { wrap_phases(phase.subspan(lo, hi - lo)); });
  asking_sequence(amplitude.size(), 1, 2,
                  [&](std::size_t lo, std::size_t hi) { sanitize_amplitudes(amplitude.subspan(lo, hi - lo)); });
  out.freq_band = source.freq_band;
  return {};
}

// Takes the three vectors by value and moves them into the result, so a caller passing temporaries
// copies nothing.
std::expected<OscillatorState, IntegrateError> make_final_state(const OscillatorState& source,
                                                                std::vector<double> phase,
                                                                std::vector<double> amplitude,
                                                                std::vector<double> frequency) {
  // The band starts empty here and is set from `source` by finish_state.
  OscillatorState out{std::move(phase), std::move(amplitude), std::move(frequency), std::nullopt};
  if (auto ok = finish_state(source, out); !ok) return std::unexpected(ok.error());
  return out;
}

// Flattens a state into the same 3N layout as the derivative vectors, so entry part·n + i means
// the same oscillator in both.
std::vector<double> state_to_vec(const OscillatorState& s) {
  std::vector<double> v;
  v.reserve(3 * s.n());
  v.insert(v.end(), s.phase.begin(), s.phase.end());
  v.insert(v.end(), s.amplitude.begin(), s.amplitude.end());
  v.insert(v.end(), s.frequency.begin(), s.frequency.end());
  return v;
}

// Clears and refills `out`, so its capacity is kept across calls.
void derivatives_to_vec(const StateDerivatives& d, std::vector<double>& out) {
  out.clear();
  out.reserve(3 * d.dphase.size());
  out.insert(out.end(), d.dphase.begin(), d.dphase.end());
  out.insert(out.end(), d.damplitude.begin(), d.damplitude.end());
  out.insert(out.end(), d.dfrequency.begin(), d.dfrequency.end());
}

// General form built on step: it allocates a fresh state and moves it into `out`, which is left
// untouched on an error. Euler, RK4 and RK45 define their own step_into that write into `out`'s
// storage.
std::expected<void, IntegrateError> Integrator::step_into(const Dynamics& model, const OscillatorState& state,
                                                         double dt, OscillatorState& out) {
  auto next = step(model, state, dt);
  if (!next) return std::unexpected(next.error());
  out = std::move(*next);
  return {};
}

// Step count and dt are checked before entering asking; the copy and all steps then run inside one
// asking scope.
std::expected<FixedRun, IntegrateError> integrate_fixed(Integrator& integrator,
                                                        const Dynamics& model,
                                                        const OscillatorState& state,
                                                        std::uint64_t n_steps,
                                                        bool record_trajectory, double dt) {
  if (n_steps == 0) return std::unexpected(IntegrateError::zero_steps());
  if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
  return asking([&]() -> std::expected<FixedRun, IntegrateError> {
  FixedRun run{copy_state(state), std::nullopt};
  if (record_trajectory) {
    run.trajectory.emplace();
    // One recorded state per step: the state after each step, never the initial one.
    run.trajectory->reserve(n_steps);
  }
  // The work of one step is computed once, from the initial population size.
  const std::uint64_t work = integrator.step_work(model, state.n());
  InterruptCounter stop;
  // Two states take turns: each step writes into the storage of the one before the last.
  OscillatorState next;
  for (std::uint64_t s = 0; s < n_steps; ++s) {
    // The probe is asked before each step, so a run can stop even before its first step.
    if (stop.tick(work)) return std::unexpected(IntegrateError::interrupted());
    if (auto ok = integrator.step_into(model, run.final_state, dt, next); !ok) return std::unexpected(ok.error());
    // After the swap, `next` holds the previous state, whose storage the following step
    // overwrites.
    std::swap(run.final_state, next);
    // Pushing the state as an lvalue copies it, so the recorded entry is unaffected by later
    // swaps.
    if (record_trajectory) run.trajectory->push_back(run.final_state);
  }
  return run;
  });
}

namespace {

// Evaluates the model into a state vector (3N entries, resized) inside the caller's entry point
// (a step): the evaluation asks through its counter. A model error becomes the dynamics case.
std::expected<void, IntegrateError> eval_into(const Dynamics& model, const OscillatorState& s,
                                              std::vector<double>& out, EvalScratch& scratch) {
  // Resizes `out` to 3N and lets the model write straight into its three thirds.
  const std::size_t n = s.n();
  grow(out, 3 * n);
  const std::span<double> v(out);
  // The three spans alias `out`: derivatives of phases at [0, n), of amplitudes at [n, 2n), of
  // frequencies at [2n, 3n).
  auto d = model.derivatives_into(s, {v.subspan(0, n), v.subspan(n, n), v.subspan(2 * n, n)}, scratch);
  if (!d) return std::unexpected(IntegrateError::dynamics(d.error()));
  return {};
}

// The same as an entry point of its own, with scratch of its own.
std::expected<void, IntegrateError> eval_into(const Dynamics& model, const OscillatorState& s,
                                              std::vector<double>& out) {
  // A fresh EvalScratch each call, so repeated calls through this form do not reuse evaluation
  // storage.
  return asking([&] {
    EvalScratch scratch;
    return eval_into(model, s, out, scratch);
  });
}

}  // namespace

std::expected<OscillatorState, IntegrateError> EulerIntegrator::step(const Dynamics& model,
                                                                     const OscillatorState& y,
                                                                     double dt) {
  OscillatorState out;
  if (auto ok = step_into(model, y, dt, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, IntegrateError> EulerIntegrator::step_into(const Dynamics& model, const OscillatorState& y,
                                                               double dt, OscillatorState& out) {
  return asking([&]() -> std::expected<void, IntegrateError> {
    if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
    // k_ holds f(y) as a 3N vector and is kept between calls.
    if (auto ok = eval_into(model, y, k_, eval_); !ok) return std::unexpected(ok.error());
    const std::size_t n = y.n();
    const std::array<const double*, 3> from = {y.phase.data(), y.amplitude.data(), y.frequency.data()};
    const double* k = k_.data();
    // The new value of part `part` at i is y + dt·f; the closure captures the pointers and dt by
    // value.
    return write_result(y, n, [=](int part, std::size_t i, auto io) {
      return io.get(from[part] + i) + dt * io.get(k + part * n + i);
    }, out);
  });
}

// Reserves 3N doubles for each stage vector and N for each part of the stage state, so the first
// step finds the capacity already there.
RK4Integrator RK4Integrator::with_capacity(std::size_t n) {
  RK4Integrator r;
  for (auto* k : {&r.k1_, &r.k2_, &r.k3_, &r.k4_}) k->reserve(3 * n);
  r.scratch_.state.phase.reserve(n);
  r.scratch_.state.amplitude.reserve(n);
  r.scratch_.state.frequency.reserve(n);
  return r;
}

std::expected<OscillatorState, IntegrateError> RK4Integrator::step(const Dynamics& model,
                                                                   const OscillatorState& y,
                                                                   double dt) {
  OscillatorState out;
  if (auto ok = step_into(model, y, dt, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, IntegrateError> RK4Integrator::step_into(const Dynamics& model, const OscillatorState& y,
                                                             double dt, OscillatorState& out) {
  return asking([&]() -> std::expected<void, IntegrateError> {
    if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
    const std::size_t n = y.n();
    // Splits a 3N stage vector into its three parts of n; eval_into has sized it to exactly 3N.
    auto thirds = [n](const std::vector<double>& k) {
      const std::span<const double> s(k);
      return std::array<std::span<const double>, 3>{s.subspan(0, n), s.subspan(n, n),
                                                    s.subspan(2 * n, n)};
    };
    if (auto ok = eval_into(model, y, k1_, eval_); !ok) return std::unexpected(ok.error());
    // Stages 2 and 3 are taken from y with a half step, stage 4 with the full step.
    const double half = dt / 2;
    {
      auto [p, a, f] = thirds(k1_);
      // y2 refers to scratch_; the next make_intermediate_state overwrites it, so it must be
      // evaluated first. The scope ends the bindings before that happens.
      const OscillatorState& y2 = make_intermediate_state(y, p, a, f, half, scratch_);
      if (auto ok = eval_into(model, y2, k2_, eval_); !ok) return std::unexpected(ok.error());
    }
    {
      auto [p, a, f] = thirds(k2_);
      const OscillatorState& y3 = make_intermediate_state(y, p, a, f, half, scratch_);
      if (auto ok = eval_into(model, y3, k3_, eval_); !ok) return std::unexpected(ok.error());
    }
    {
      auto [p, a, f] = thirds(k3_);
      const OscillatorState& y4 = make_intermediate_state(y, p, a, f, dt, scratch_);
      if (auto ok = eval_into(model, y4, k4_, eval_); !ok) return std::unexpected(ok.error());
    }
    const double sixth = dt / 6;
    // Plain pointers, copied into the closure, so that the loop keeps them in registers.
    const std::array<const double*, 3> from = {y.phase.data(), y.amplitude.data(), y.frequency.data()};
    const double *k1 = k1_.data(), *k2 = k2_.data(), *k3 = k3_.data(), *k4 = k4_.data();
    // y + dt/6·(k1 + 2k2 + 2k3 + k4), summed left to right. For example, with dt = 0.1 and every k
    // equal to 1 the entry grows by exactly 0.1.
    return write_result(y, n, [=](int part, std::size_t i, auto io) {
      const std::size_t j = part * n + i;
      return io.get(from[part] + i) +
             sixth * (((io.get(k1 + j) + 2 * io.get(k2 + j)) + 2 * io.get(k3 + j)) + io.get(k4 + j));
    }, out);
  });
}

}  // namespace velk

// ============================================================== Dormand-Prince 5(4)

namespace velk {

namespace {

// Dormand-Prince 5(4) tableau. Rows 2..7 hold only their non-zero coefficients as
// (stage index, coefficient); row 7 equals the fifth-order weights, so stage 7 is the
// derivative at the fifth-order solution.
struct Coef {
  // Index of the earlier stage whose derivative is weighted, counted from 0.
  int stage;
  double a;
};
constexpr Coef kRow2[] = {{0, 1.0 / 5.0}};
constexpr Coef kRow3[] = {{0, 3.0 / 40.0}, {1, 9.0 / 40.0}};
constexpr Coef kRow4[] = {{0, 44.0 / 45.0}, {1, -56.0 / 15.0}, {2, 32.0 / 9.0}};
constexpr Coef kRow5[] = {{0, 19372.0 / 6561.0}, {1, -25360.0 / 2187.0}, {2, 64448.0 / 6561.0},
                          {3, -212.0 / 729.0}};
constexpr Coef kRow6[] = {{0, 9017.0 / 3168.0}, {1, -355.0 / 33.0}, {2, 46732.0 / 5247.0},
                          {3, 49.0 / 176.0}, {4, -5103.0 / 18656.0}};
constexpr Coef kRow7[] = {{0, 35.0 / 384.0}, {2, 500.0 / 1113.0}, {3, 125.0 / 192.0},
                          {4, -2187.0 / 6784.0}, {5, 11.0 / 84.0}};
// Indexed by the stage number s of eval_stage; entries 0 and 1 are empty because stage 1 is the
// plain evaluation at y.
constexpr std::span<const Coef> kRows[8] = {{}, {}, kRow2, kRow3, kRow4, kRow5, kRow6, kRow7};

// Fifth-order weights (b2 = b7 = 0) and fourth-order weights (b̂2 = 0).
constexpr double B1 = 35.0 / 384.0, B3 = 500.0 / 1113.0, B4 = 125.0 / 192.0,
                 B5 = -2187.0 / 6784.0, B6 = 11.0 / 84.0;
// The error estimate is y5 − y4; E7 weights the derivative at the fifth-order solution, which only
// the adaptive loop computes.
constexpr double E1 = 5179.0 / 57600.0, E3 = 7571.0 / 16695.0, E4 = 393.0 / 640.0,
                 E5 = -92097.0 / 339200.0, E6 = 187.0 / 2100.0, E7 = 1.0 / 40.0;

}  // namespace

std::string AdaptiveResult::repr() const {
  return "AdaptiveResult(accepted=" + std::to_string(accepted_steps) +
         ", rejected=" + std::to_string(rejected_steps) +
         ", final_dt=" + text::sci_fixed(final_dt, 2) + ")";
}

// rtol must be finite and positive. atol may be zero, which leaves a purely relative error and is
// why the error sum skips the 0/0 case.
std::expected<RK45Integrator, IntegrateError> RK45Integrator::make(double rtol, double atol,
                                                                   std::uint64_t max_steps) {
  if (!std::isfinite(rtol) || !(rtol > 0.0))
    return std::unexpected(IntegrateError::invalid_tolerance("rtol", rtol));
  // A NaN tolerance fails the finiteness test and is refused.
  if (!std::isfinite(atol) || atol < 0.0)
    return std::unexpected(IntegrateError::invalid_tolerance("atol", atol));
  if (max_steps == 0) return std::unexpected(IntegrateError::zero_steps());
  RK45Integrator r;
  r.rtol_ = rtol;
  r.atol_ = atol;
  r.max_steps_ = max_steps;
  return r;
}

namespace {

// One part of a stage state over [lo, hi): o = ((y + ha_0·k_0) + ha_1·k_1) + … with R terms, two
// lanes at a time, each entry built with the same operations in the same order as alone; the
// amplitudes sanitised as they are written.
template <std::size_t R, bool Amplitude>
inline void stage_part(const double* y, const std::array<const double*, 5>& k, const std::array<double, 5>& ha,
                       double* o, std::size_t lo, std::size_t hi) {
  using lanes::F2, lanes::splat;
  lanes::for_pairs(lo, hi, [&](std::size_t i, auto io) {
    F2 v = io.get(y + i);
    // The comma fold adds the R terms in order c = 0, 1, …, so the rounding matches a plain loop
    // over the row.
    [&]<std::size_t... c>(std::index_sequence<c...>) { ((v = v + splat(ha[c]) * io.get(k[c] + i)), ...); }(
        std::make_index_sequence<R>{});
    if constexpr (Amplitude) v = lanes::sanitize_amplitude(v);
    io.put(o + i, v);
  });
}

template <std::size_t R>
inline void stage_parts(const std::array<const double*, 3>& from, const std::array<const double*, 5>& k,
                        const std::array<double, 5>& ha, std::size_t n, const std::array<double*, 3>& out,
                        std::size_t lo, std::size_t hi) {
  // The stage pointers start at the phase third; each advance by n moves them to the amplitude,
  // then the frequency third.
  std::array<const double*, 5> kp = k;
  stage_part<R, false>(from[0], kp, ha, out[0], lo, hi);
  for (auto& p : kp) p += n;
  stage_part<R, true>(from[1], kp, ha, out[1], lo, hi);
  for (auto& p : kp) p += n;
  stage_part<R, false>(from[2], kp, ha, out[2], lo, hi);
}

}  // namespace

std::expected<void, IntegrateError> RK45Integrator::eval_stage(const Dynamics& model,
                                                               const OscillatorState& y, int s,
                                                               double h) {
  const std::size_t n = y.n();
  // Valid for s in 2..7; row s has s − 1 entries except row 7, whose zero coefficient on stage 2
  // is left out, so it has 5.
  const std::span<const Coef> row = kRows[s];
  // Each entry is built as ((y + (h·a_1)·k_1) + (h·a_2)·k_2) + …: the same operations in the same
  // order as entry by entry, all of a row's terms at once over a piece of each part, the
  // amplitudes sanitised as they are written, piece by piece between asks under a step. The stage
  // state lives in the integrator and is rebuilt in place for every stage.
  const std::array<const double*, 3> from = {y.phase.data(), y.amplitude.data(), y.frequency.data()};
  grow(stage_.phase, n);
  grow(stage_.amplitude, n);
  grow(stage_.frequency, n);
  const std::array<double*, 3> out = {stage_.phase.data(), stage_.amplitude.data(), stage_.frequency.data()};
  // Unused slots stay null and zero; only the first row.size() are read by the chosen
  // instantiation.
  std::array<const double*, 5> k{};
  std::array<double, 5> ha{};
  for (std::size_t c = 0; c < row.size(); ++c) {
    k[c] = k_[row[c].stage].data();
    // h·a is formed once per coefficient, not once per element.
    ha[c] = h * row[c].a;
  }
  auto pass = [&](auto terms) {
    // Units per element: three parts of (2 per term + 1), plus 1; for example one term costs 10
    // and five cost 34.
    asking_sequence(n, 3 * (2 * terms.value + 1) + 1, 2, [&](std::size_t lo, std::size_t hi) {
      stage_parts<terms.value>(from, k, ha, n, out, lo, hi);
    });
  };
  // Row sizes run 1, 2, 3, 4, 5, 5 for stages 2..7, so rows 6 and 7 both take the default.
  switch (row.size()) {
    case 1: pass(std::integral_constant<std::size_t, 1>{}); break;
    case 2: pass(std::integral_constant<std::size_t, 2>{}); break;
    case 3: pass(std::integral_constant<std::size_t, 3>{}); break;
    case 4: pass(std::integral_constant<std::size_t, 4>{}); break;
    default: pass(std::integral_constant<std::size_t, 5>{}); break;
  }
  stage_.freq_band = y.freq_band;
  // Stage s goes into k_[s − 1]; stage 7 lands in k_[6].
  return eval_into(model, stage_, k_[s - 1], eval_);
}

std::expected<OscillatorState, IntegrateError> RK45Integrator::step(const Dynamics& model,
                                                                    const OscillatorState& y,
                                                                    double dt) {
  OscillatorState out;
  if (auto ok = step_into(model, y, dt, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, IntegrateError> RK45Integrator::step_into(const Dynamics& model, const OscillatorState& y,
                                                              double dt, OscillatorState& out) {
  return asking([&]() -> std::expected<void, IntegrateError> {
    if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
    if (auto ok = eval_into(model, y, k_[0], eval_); !ok) return std::unexpected(ok.error());
    // A plain step stops at stage 6: the fifth-order weights do not use stage 7, which only the
    // error estimate needs.
    for (int s = 2; s <= 6; ++s)
      if (auto ok = eval_stage(model, y, s, dt); !ok) return std::unexpected(ok.error());
    const std::size_t n = y.n();
    // Plain pointers, copied into the closure, so that the loop keeps them in registers.
    const double *k1 = k_[0].data(), *k3 = k_[2].data(), *k4 = k_[3].data(), *k5 = k_[4].data(), *k6 = k_[5].data();
    const std::array<const double*, 3> from = {y.phase.data(), y.amplitude.data(), y.frequency.data()};
    using lanes::splat;
    // Fifth-order weights only; the stage-2 term is absent because its weight is zero.
    return write_result(y, n, [=](int part, std::size_t i, auto io) {
      const std::size_t j = part * n + i;
      return io.get(from[part] + i) +
             splat(dt) * ((((splat(B1) * io.get(k1 + j) + splat(B3) * io.get(k3 + j)) + splat(B4) * io.get(k4 + j)) +
                           splat(B5) * io.get(k5 + j)) +
                          splat(B6) * io.get(k6 + j));
    }, out);
  });
}

std::expected<AdaptiveResult, IntegrateError> RK45Integrator::integrate_adaptive(
    const Dynamics& model, const OscillatorState& state, bool record_trajectory, double t_span,
    double dt_init) {
  return asking([&]() -> std::expected<AdaptiveResult, IntegrateError> {
    if (!valid_timestep(dt_init)) return std::unexpected(IntegrateError::invalid_timestep(dt_init));
    if (!valid_timestep(t_span)) return std::unexpected(IntegrateError::invalid_timestep(t_span));
    // Clears any first-same-as-last derivative left in k_[0] by an earlier call, which may have
    // used another model or state.
    fsal_ = false;
    AdaptiveResult res{copy_state(state), std::nullopt, 0, 0, 0};
    if (record_trajectory) res.trajectory.emplace();
    double t = 0.0;
    // The first trial step never overshoots the span.
    double dt = std::min(dt_init, t_span);
    std::uint64_t attempts = 0;
    const std::uint64_t work = step_work(model, state.n());
    InterruptCounter stop;
    while (true) {
      // Counts accepted and rejected attempts alike against the budget.
      if (attempts >= max_steps_)
        return std::unexpected(IntegrateError::step_budget_exhausted(max_steps_));
      if (stop.tick(work)) return std::unexpected(IntegrateError::interrupted());
      // After the first pass dt is never below MIN_DT, because both update paths floor it with
      // fmax; in practice this catches a starting dt_init or t_span below the minimum.
      if (dt < MIN_DT) return std::unexpected(IntegrateError::step_size_too_small(MIN_DT));
      const OscillatorState& cur = res.final_state;
      const std::size_t n = cur.n(), d = 3 * n;
      // After an accepted step k_[0] already holds f at the new state (stage 7), so the evaluation
      // is skipped; the size test guards against a population of another size.
      if (!(fsal_ && k_[0].size() == d))
        if (auto ok = eval_into(model, cur, k_[0], eval_); !ok) return std::unexpected(ok.error());
      // The last step is shortened to land exactly on t_span; dt itself is kept to propose the
      // next step.
      const double h = std::min(dt, t_span - t);
      for (int s = 2; s <= 7; ++s)
        if (auto ok = eval_stage(model, cur, s, h); !ok) return std::unexpected(ok.error());
      // The fifth-order solution goes straight into next_ (kept only if the step is accepted),
      // part by part, while the sum of squares of the scaled errors is carried in order over the
      // 3N components (phases, amplitudes, frequencies), in pieces between asks.
      grow(next_.phase, n);
      grow(next_.amplitude, n);
      grow(next_.frequency, n);
      const std::array<const double*, 3> from = {cur.phase.data(), cur.amplitude.data(), cur.frequency.data()};
      const std::array<double*, 3> to = {next_.phase.data(), next_.amplitude.data(), next_.frequency.data()};
      // The sum runs in element order through all three parts: each piece starts from the running
      // total, so the result does not depend on where pieces are cut.
      double ss = 0.0;
      for (std::size_t part = 0; part < 3; ++part) {
        const std::size_t at = part * n;
        const double *y = from[part], *k1 = k_[0].data() + at, *k3 = k_[2].data() + at, *k4 = k_[3].data() + at,
                     *k5 = k_[4].data() + at, *k6 = k_[5].data() + at, *k7 = k_[6].data() + at;
        double* y5_out = to[part];
        asking_sequence(n, 40, 2, [&](std::size_t lo, std::size_t hi) {
          using lanes::F2, lanes::splat;
          double acc = ss;
          lanes::for_pairs(lo, hi, [&](std::size_t i, auto io) {
            const F2 y0 = io.get(y + i), c1 = io.get(k1 + i), c3 = io.get(k3 + i), c4 = io.get(k4 + i),
                     c5 = io.get(k5 + i), c6 = io.get(k6 + i);
            const F2 y5 = y0 + splat(h) * ((((splat(B1) * c1 + splat(B3) * c3) + splat(B4) * c4) + splat(B5) * c5) +
                                           splat(B6) * c6);
            const F2 y4 = y0 + splat(h) * (((((splat(E1) * c1 + splat(E3) * c3) + splat(E4) * c4) + splat(E5) * c5) +
                                            splat(E6) * c6) +
                                           splat(E7) * io.get(k7 + i));
            io.put(y5_out + i, y5);
            const F2 e = y5 - y4;
            // Per-component tolerance atol + rtol·max(|y0|, |y5|).
            const F2 scale = splat(atol_) + splat(rtol_) * lanes::fmax(lanes::abs(y0), lanes::abs(y5));
            const F2 q = e / scale;
            const F2 qq = q * q;
            // A component that is exactly zero in both solutions with atol = 0 has no error (0/0).
            for (std::size_t l = 0; l < io.width; ++l)
              if (!(e[l] == 0.0 && scale[l] == 0.0)) acc += qq[l];
          });
          ss = acc;
        });
      }
      // RMS of the scaled errors over the 3N components; for example, with d = 3 and a sum of
      // 0.75, err = 0.5 and the step is accepted.
      const double err = std::sqrt(ss / static_cast<double>(d));
      if (err <= 1.0) {
        // The accepted state is still validated; a non-finite phase or frequency ends the run
        // here.
        if (auto ok = finish_state(cur, next_); !ok) return std::unexpected(ok.error());
        // next_ receives the old state's storage for the next attempt.
        std::swap(res.final_state, next_);
        // Copy, not move: k_[6] keeps its storage for the next stage 7.
        k_[0] = k_[6];
        fsal_ = true;
        if (record_trajectory) {
          // The states recorded so far and, when the list is full, the next one and the list's
          // doubled buffer: no more than twice as many states.
          std::vector<OscillatorState>& seen = *res.trajectory;
          // A push into a full list reallocates, so the memory check is made only then.
          if (seen.size() == seen.capacity()) require_memory(size_sum({seen.size(), seen.size(), 1}), res.final_state.held_bytes());
          seen.push_back(res.final_state);
        }
        double factor = 5.0;
        // Growth factor 0.9·err^(−1/5) clamped to [0.2, 5], or 5 for a zero error; for example err
        // = 0.5 gives 0.9·1.149 ≈ 1.03.
        if (err != 0.0) factor = std::min(std::max(0.9 * std::pow(err, -0.2), 0.2), 5.0);
        t = t + h;
        ++res.accepted_steps;
        // Grows from dt, not from the possibly shortened h.
        dt = std::fmax(dt * factor, MIN_DT);
        if (t >= t_span) break;
      } else {
        k_[0].clear();
        fsal_ = false;
        ++res.rejected_steps;
        // On rejection the factor is capped at 1, so dt never grows; for example err = 2 gives
        // 0.9·0.871 ≈ 0.78.
        double factor = 0.9 * std::pow(err, -0.2);  // NaN stays NaN
        if (factor < 0.2) factor = 0.2;
        if (factor > 1.0) factor = 1.0;
        dt = std::fmax(dt * factor, MIN_DT);  // a NaN product gives the minimum
      }
      // Counts every attempt; the budget test at the top of the loop uses it.
      ++attempts;
      if (!(t < t_span)) break;
    }
    // The step size proposed for a next step, not the last h taken.
    res.final_dt = dt;
    return res;
  });
}

// ============================================================== exponential Euler

std::expected<ExponentialIntegrator, IntegrateError> ExponentialIntegrator::make(
    std::uint64_t dim, std::uint64_t krylov_rank, std::uint64_t max_direct_dim, bool stiff_mode,
    double stiff_cond_threshold, std::uint64_t max_krylov_stiff) {
  // dim is the flat state length 3N, checked against each state by check_dim.
  if (dim == 0) return std::unexpected(IntegrateError::bad_dimension(0));
  if (krylov_rank < 2) return std::unexpected(IntegrateError::bad_krylov_rank(krylov_rank));
  // A stiff Krylov space of dimension 0 would wipe the state on every step.
  if (stiff_mode && max_krylov_stiff < 1)
    return std::unexpected(IntegrateError::bad_krylov_stiff(max_krylov_stiff));
  ExponentialIntegrator e;
  e.dim_ = dim;
  // The Krylov rank is capped at the dimension.
  e.krylov_rank_ = std::min(dim, krylov_rank);
  e.max_direct_dim_ = max_direct_dim;
  e.stiff_mode_ = stiff_mode;
  // The stiff settings are stored only in stiff mode; otherwise those members keep their default
  // values.
  if (stiff_mode) {
    e.stiff_cond_threshold_ = stiff_cond_threshold;
    e.max_krylov_stiff_ = max_krylov_stiff;
  }
  return e;
}

std::string ExponentialIntegrator::repr() const {
  return "ExponentialIntegrator(dim=" + std::to_string(dim_) +
         ", krylov_rank=" + std::to_string(krylov_rank_) +
         ", use_krylov=" + (use_krylov() ? "true" : "false") +
         ", stiff_mode=" + (stiff_mode_ ? "true" : "false") + ")";
}

std::expected<void, IntegrateError> ExponentialIntegrator::check_dim(
    const OscillatorState& state) const {
  // 3N is formed in 64 bits before comparing with dim_.
  const std::uint64_t d = 3 * static_cast<std::uint64_t>(state.n());
  if (d != dim_) return std::unexpected(IntegrateError::bad_dimension(d));
  return {};
}

namespace {

// f at the state and the finite-difference Jacobian around it.
std::expected<Matrix, IntegrateError> jacobian_at(const Dynamics& model,
                                                  const OscillatorState& state) {
  // f is evaluated at the state and handed to the finite-difference builder as the base point.
  std::vector<double> f0;
  if (auto ok = eval_into(model, state, f0); !ok) return std::unexpected(ok.error());
  auto j = build_jacobian_fd(model, state, f0);
  if (!j) return std::unexpected(IntegrateError::dynamics(j.error()));
  return std::move(*j);
}

}  // namespace

void ExponentialIntegrator::require_step_memory() const {
  // Dense matrices of the Jacobian's size: the direct exponential holds about 60 at its peak (as
  // measured: its powers, Padé terms, solve and squarings, in pieces across the worker pool); the
  // Krylov and stiff paths about five (the Jacobian, the stiff test's LU and inverse, and their
  // products). Then a Krylov basis of up to krylov_rank + max_krylov_stiff vectors.
  const std::size_t d = dim_;
  // The direct exponential is charged only when neither the Krylov nor the stiff path is taken.
  const std::size_t direct = use_krylov() || stiff_mode_ ? 5 : 60;
  // d·d·direct doubles for dense matrices, plus a d-long vector for each of krylov_rank +
  // max_krylov_stiff + 1 basis entries.
  require_memory(size_sum({size_product({d, d, direct}), size_product({d, size_sum({krylov_rank_, max_krylov_stiff_, 1})})}),
                 sizeof(double));
}

std::expected<OscillatorState, IntegrateError> ExponentialIntegrator::step(
    const Dynamics& model, const OscillatorState& state, double dt) {
  // Checks, then the memory refusal, then the Jacobian; no model evaluation happens before the
  // memory check.
  if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
  if (auto ok = check_dim(state); !ok) return std::unexpected(ok.error());
  require_step_memory();
  auto j = jacobian_at(model, state);
  if (!j) return std::unexpected(j.error());
  return exp_step(model, state, *j, dt);
}

std::uint64_t ExponentialIntegrator::step_work(const Dynamics& model, std::size_t n) const {
  const std::uint64_t d = 3 * static_cast<std::uint64_t>(n);
  const std::uint64_t jacobian = interrupt_work({d + 2, model.evaluation_work(n)});
  const std::uint64_t matfun = use_krylov() || stiff_mode_ ? interrupt_work({d, d, krylov_rank_ + max_krylov_stiff_, 4})
                                                           : interrupt_work({d, d, d, 8});
  // A sum that would pass UINT64_MAX saturates there instead of wrapping.
  return jacobian > UINT64_MAX - matfun ? UINT64_MAX : jacobian + matfun;
}

std::uint64_t ExponentialIntegrator::stiff_krylov_dim(const Matrix& jac) const {
  const auto m = stiff_krylov_dim_or_stop(jac);
  // An interrupted estimate falls back to the cap min(dim, max_krylov_stiff).
  return m ? *m : std::min(dim_, max_krylov_stiff_);
}

std::expected<std::uint64_t, IntegrateError> ExponentialIntegrator::stiff_krylov_dim_or_stop(const Matrix& jac) const {
  const std::size_t d = jac.rows;
  // Stays at the largest double when the LU solve fails other than by interruption, which then
  // selects the cap below.
  double kappa = std::numeric_limits<double>::max();
  InterruptCounter stop;
  std::optional<Matrix> eye = zero_matrix(d, d, stop);
  if (!eye) return std::unexpected(IntegrateError::interrupted());
  for (std::size_t i = 0; i < d; ++i) (*eye)(i, i) = 1.0;
  // The explicit inverse, solved against the identity, gives the one-norm condition number
  // ‖J‖₁·‖J⁻¹‖₁.
  auto inv = lu_solve(jac, *eye);
  if (inv)
    kappa = one_norm(jac) * one_norm(*inv);
  else if (inv.error().is_interrupted())
    return std::unexpected(inv.error());
  // The threshold is floored at 1e-8, and fmax ignores a NaN threshold, so the divisor is always
  // positive.
  const double tau = std::fmax(stiff_cond_threshold_, 1e-8);
  const double x = kappa / tau;
  const std::uint64_t cap = std::min(dim_, max_krylov_stiff_);
  // 2^64 as a double: values below it convert to uint64 without overflow.
  constexpr double two64 = 18446744073709551616.0;
  // An infinite, NaN or too-large ratio selects the cap.
  if (!(std::isfinite(x) && x < two64)) return cap;
  const auto extra = static_cast<std::uint64_t>(std::floor(x));
  // For example, krylov_rank 10, kappa 5e3 and threshold 1e3 give 10 + 5 = 15, then min(cap, 15).
  const std::uint64_t sum = krylov_rank_ > UINT64_MAX - extra ? UINT64_MAX : krylov_rank_ + extra;
  return std::min(cap, sum);
}

std::expected<OscillatorState, IntegrateError> ExponentialIntegrator::exp_step(
    const Dynamics& model, const OscillatorState& state, const Matrix& jac, double dt) const {
  const std::size_t n = state.n();
  // Works on the flat 3N form: the phases, amplitudes and frequencies of y in one vector.
  const std::vector<double> y = state_to_vec(state);
  std::vector<double> f;
  if (auto ok = eval_into(model, state, f); !ok) return std::unexpected(ok.error());
  const std::vector<double> jy = mat_vec(jac, y);
  std::vector<double> g(f.size());
  // g = f(y) − J·y, the part of f that the linearisation misses; the step is e^{dtJ}·y +
  // dt·φ1(dtJ)·g.
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = f[i] - jy[i];
  std::vector<double> a, b;
  // The dense matrix functions are used only outside stiff mode and up to max_direct_dim.
  if (!stiff_mode_ && dim_ <= max_direct_dim_) {
    Matrix scaled = jac;
    // Both matrix functions take dt·J.
    for (double& v : scaled.data) v = dt * v;
    auto e = matrix_exp(scaled);
    if (!e) return std::unexpected(e.error());
    auto p = phi1_matrix(scaled);
    if (!p) return std::unexpected(p.error());
    a = mat_vec(*e, y);
    b = mat_vec(*p, g);
    // φ1 was taken of dt·J, so its product is scaled by dt once more.
    for (double& v : b) v = dt * v;
  } else {
    // The Krylov dimension is krylov_rank, or in stiff mode the condition-based size.
    std::size_t m = krylov_rank_;
    if (stiff_mode_) {
      const auto stiff_m = stiff_krylov_dim_or_stop(jac);
      if (!stiff_m) return std::unexpected(stiff_m.error());
      m = *stiff_m;
    }
    auto ea = krylov_exp_vec(jac, y, m, dt);
    if (!ea) return std::unexpected(ea.error());
    auto pb = krylov_phi1_vec(jac, g, m, dt);
    if (!pb) return std::unexpected(pb.error());
    a = std::move(*ea);
    b = std::move(*pb);
  }
  std::vector<double> ph(n), am(n), fr(n);
  // Splits the flat sum back into the three parts.
  for (std::size_t i = 0; i < n; ++i) {
    ph[i] = a[i] + b[i];
    am[i] = a[n + i] + b[n + i];
    fr[i] = a[2 * n + i] + b[2 * n + i];
  }
  // Wraps phases, sanitises amplitudes, copies the band and rejects non-finite values.
  return make_final_state(state, std::move(ph), std::move(am), std::move(fr));
}

std::expected<FixedRun, IntegrateError> ExponentialIntegrator::integrate(
    const Dynamics& model, const OscillatorState& state, std::uint64_t n_steps,
    bool record_trajectory, std::uint64_t every, double dt) const {
  if (n_steps == 0) return std::unexpected(IntegrateError::zero_steps());
  if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
  if (auto ok = check_dim(state); !ok) return std::unexpected(ok.error());
  require_step_memory();
  // every = 0 is treated as 1, refreshing the Jacobian at each step.
  const std::uint64_t e = std::max<std::uint64_t>(every, 1);
  // The initial state is a plain copy here, not the piecewise copy_state.
  FixedRun run{state, std::nullopt};
  if (record_trajectory) {
    run.trajectory.emplace();
    run.trajectory->reserve(n_steps);
  }
  std::optional<Matrix> jac;
  const std::uint64_t work = step_work(model, state.n());
  InterruptCounter stop;
  for (std::uint64_t i = 0; i < n_steps; ++i) {
    if (stop.tick(work)) return std::unexpected(IntegrateError::interrupted());
    // The Jacobian is rebuilt at steps 0, e, 2e, …; for example every = 3 rebuilds it at i = 0, 3,
    // 6, and the steps between reuse the last one.
    if (!jac || i % e == 0) {
      auto j = jacobian_at(model, run.final_state);
      if (!j) return std::unexpected(j.error());
      jac = std::move(*j);
    }
    auto next = exp_step(model, run.final_state, *jac, dt);
    if (!next) return std::unexpected(next.error());
    run.final_state = std::move(*next);
    if (record_trajectory) run.trajectory->push_back(run.final_state);
  }
  return run;
}

}  // namespace velk

// ---------------------------------------------------------------- multi-rate integration

#include <algorithm>
#include <limits>
#include <utility>

namespace velk {

// Any method other than RK4 prints as Euler.
const char* debug_text(MultiRateMethod m) { return m == MultiRateMethod::RK4 ? "RK4" : "Euler"; }

std::expected<MultiRateIntegrator, IntegrateError> MultiRateIntegrator::make(
    std::uint64_t sub_steps, MultiRateMethod method) {
  // Zero sub-steps would divide dt by zero.
  if (sub_steps == 0) return std::unexpected(IntegrateError::zero_steps());
  return MultiRateIntegrator(sub_steps, method);
}

std::expected<OscillatorState, IntegrateError> MultiRateIntegrator::step(
    const Dynamics& model, const OscillatorState& state, double dt) {
  // Delegates to the const outer_step; no member changes between calls.
  return outer_step(model, state, dt);
}

std::expected<OscillatorState, IntegrateError> MultiRateIntegrator::outer_step(
    const Dynamics& model, const OscillatorState& state, double dt) const {
  return asking([&]() -> std::expected<OscillatorState, IntegrateError> {
    if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
    // `current` advances; `next` lends its storage to each sub-step, and the two swap.
    OscillatorState current = copy_state(state), next;
    // For example, dt = 0.1 with 4 sub-steps gives inner steps of 0.025.
    const double inner = dt / static_cast<double>(sub_steps_);
    auto run = [&](Integrator& stepper) -> std::expected<void, IntegrateError> {
      const std::uint64_t work = stepper.step_work(model, state.n());
      InterruptCounter stop;
      for (std::uint64_t s = 0; s < sub_steps_; ++s) {
        if (stop.tick(work)) return std::unexpected(IntegrateError::interrupted());
        if (auto ok = stepper.step_into(model, current, inner, next); !ok) return std::unexpected(ok.error());
        std::swap(current, next);
      }
      return {};
    };
    std::expected<void, IntegrateError> ok;
    if (method_ == MultiRateMethod::Euler) {
      // A fresh stepper for each outer step: its buffers live only for this call.
      EulerIntegrator euler;
      ok = run(euler);
    } else {
      // Capacity reserved for this population, so the sub-steps do not grow the buffers.
      RK4Integrator rk4 = RK4Integrator::with_capacity(state.n());
      ok = run(rk4);
    }
    if (!ok) return std::unexpected(ok.error());
    return current;
  });
}

std::expected<FixedRun, IntegrateError> MultiRateIntegrator::integrate(
    const Dynamics& model, const OscillatorState& state, std::uint64_t n_steps,
    bool record_trajectory, double dt) const {
  // integrate_fixed takes a mutable Integrator, while this method is const, so it runs on a copy.
  MultiRateIntegrator copy = *this;
  return integrate_fixed(copy, model, state, n_steps, record_trajectory, dt);
}

namespace {

// The signed angle from b to a, in [−π, π].
double circular_diff(double a, double b) {
  // For example, a = 0.1 and b = 6.2 give d = −6.1, and atan2 of its sine and cosine gives about
  // 0.183, the shorter arc.
  const double d = a - b;
  return maths::atan2(maths::sin(d), maths::cos(d));
}

}  // namespace

std::expected<StateDerivatives, IntegrateError> MultiRateIntegrator::step_vjp(
    const Dynamics& model, const OscillatorState& state, double dt,
    std::span<const double> g_phase, std::span<const double> g_amp,
    std::span<const double> g_freq) const {
  if (!valid_timestep(dt)) return std::unexpected(IntegrateError::invalid_timestep(dt));
  const std::size_t n = state.n();
  const std::pair<const char*, std::size_t> lengths[3] = {
      {"grad_phase", g_phase.size()}, {"grad_amplitude", g_amp.size()},
      {"grad_frequency", g_freq.size()}};
  // Each cotangent must have one entry per oscillator; the first mismatch is reported by name.
  for (const auto& [name, len] : lengths)
    if (len != n) return std::unexpected(IntegrateError::dynamics(StateError::length_mismatch(name, n, len)));

  // Cube root of machine epsilon, about 6.06e-6, the usual step for central differences.
  static const double h0 = std::cbrt(std::numeric_limits<double>::epsilon());

  // Amplitude and frequency terms of the cotangent-weighted output, one running sum.
  auto linear_part = [&](const OscillatorState& out) {
    // −0.0 is the exact additive identity, so a sum of zeros keeps the sign of its terms.
    double l = -0.0;
    for (std::size_t i = 0; i < n; ++i) l += g_amp[i] * out.amplitude[i];
    for (std::size_t i = 0; i < n; ++i) l += g_freq[i] * out.frequency[i];
    return l;
  };

  StateDerivatives grad{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
                        std::vector<double>(n, 0.0)};
  // Pointers to members let one loop perturb each of the three fields in turn.
  std::vector<double> OscillatorState::*fields[3] = {
      &OscillatorState::phase, &OscillatorState::amplitude, &OscillatorState::frequency};
  std::vector<double>* results[3] = {&grad.dphase, &grad.damplitude, &grad.dfrequency};
  // Each component costs two outer steps and two copies of the state.
  const std::uint64_t work = interrupt_work({2, std::max<std::uint64_t>(step_work(model, n), 3 * static_cast<std::uint64_t>(n))});
  InterruptCounter stop;
  for (int f = 0; f < 3; ++f) {
    // Component (f, k) is found by central difference: that one entry moves by ±h, both states
    // take one outer step, and the cotangent-weighted outputs are compared, which makes 6N outer
    // steps in all.
    for (std::size_t k = 0; k < n; ++k) {
      if (stop.tick(work)) return std::unexpected(IntegrateError::interrupted());
      const double x = (state.*fields[f])[k];
      // The step scales with |x| and is never below h0: x = 100 uses 100·h0, while |x| ≤ 1 or NaN
      // uses h0.
      const double h = std::isnan(x) ? h0 : h0 * std::max(std::fabs(x), 1.0);
      // Whole copies of the state for each component; only entry k differs.
      OscillatorState plus = state, minus = state;
      (plus.*fields[f])[k] = x + h;
      (minus.*fields[f])[k] = x - h;
      auto out_p = outer_step(model, plus, dt);
      if (!out_p) return std::unexpected(out_p.error());
      auto out_m = outer_step(model, minus, dt);
      if (!out_m) return std::unexpected(out_m.error());
      // Result phases live on the circle: their difference is taken as the shorter arc.
      double dphase = -0.0;
      // A phase result that crosses the wrap gives a small difference rather than one of about 2π;
      // the total is divided by 2h together with the amplitude and frequency terms.
      for (std::size_t i = 0; i < n; ++i)
        dphase += g_phase[i] * circular_diff(out_p->phase[i], out_m->phase[i]);
      (*results[f])[k] = (dphase + (linear_part(*out_p) - linear_part(*out_m))) / (h + h);
    }
  }

  const char* names[3] = {"gradient_phase", "gradient_amplitude", "gradient_frequency"};
  // Checked after all components; the first non-finite entry is reported, in field order, then by
  // index.
  for (int f = 0; f < 3; ++f)
    for (std::size_t k = 0; k < n; ++k)
      if (!std::isfinite((*results[f])[k]))
        return std::unexpected(
            IntegrateError::dynamics(StateError::non_finite(names[f], k, (*results[f])[k])));
  return grad;
}

}  // namespace velk
