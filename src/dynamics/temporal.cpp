/*
 * Validates and smooths successive frames of oscillator phases and amplitudes. The two blenders
 * check their alpha when made and in set_alpha; each blend first runs check_pair, then computes
 * entry by entry in pieces sized by an InterruptCounter, returning the interrupted error when the
 * counter says stop. TemporalPropagator owns one blender of each kind and an optional kept frame.
 * propagate_init, or the first propagate, stores a frame with wrapped phases; each later propagate
 * blends the incoming frame against the kept one, writes the result to the caller's outputs and
 * only then keeps it.
 */
#include "dynamics/temporal.hpp"

#include <algorithm>
#include <cmath>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/panic.hpp"
#include "dynamics/state.hpp"
#include "base/text.hpp"

namespace velk {

// Reads the fields each factory fills: a and b are the two lengths for LengthMismatch, the index
// for NonFinite, and the kept and received sizes for StateSizeChanged.
std::string TemporalError::message() const {
  using text::num;
  switch (kind) {
    case Kind::InvalidBlendingFactor:
      return "blending_factor must be in (0, 1], got " + num(value);
    case Kind::EmptyInput:
      return "temporal propagation requires non-empty `" + name + "`";
    case Kind::LengthMismatch:
      return "length mismatch: `" + name + "` has " + std::to_string(a) + ", `" + other_name +
             "` has " + std::to_string(b);
    case Kind::NonFinite:
      return "non-finite value in `" + name + "` at index " + std::to_string(a) + ": " + num(value);
    case Kind::StateSizeChanged:
      return "state size changed: propagator expects " + std::to_string(a) + " oscillators, got " +
             std::to_string(b);
    case Kind::Interrupted:
      return "interrupted";
  }
  // Reached only when kind holds a value outside the enumerators; the message is then empty.
  return {};
}

namespace {

// Accepted exactly when 0 < alpha <= 1 (NaN fails both tests).
std::expected<void, TemporalError> check_alpha(double alpha) {
  // For example 0 and 1.5 are refused and 1 is accepted; with 1 the old frame's weight 1 − alpha
  // is 0, so a blend follows the new frame alone.
  if (!(alpha > 0.0 && alpha <= 1.0))
    return std::unexpected(TemporalError::invalid_blending_factor(alpha));
  return {};
}

// Runs body(lo, hi) over the entries [0, n) in pieces between asks of the interrupt probe, `work`
// units an entry; stops at the first error a piece returns, or with the interrupted error.
template <class Body>
std::expected<void, TemporalError> in_pieces(std::size_t n, std::uint64_t work, InterruptCounter& stop, Body&& body) {
  // Each piece is as long as the counter allows before its next ask, cut at n; with n = 0 the body
  // never runs and success is returned.
  for (std::size_t lo = 0; lo < n;) {
    const std::size_t hi = lo + static_cast<std::size_t>(std::min<std::uint64_t>(n - lo, stop.steps_before_ask(work)));
    // A body error ends the loop before the tick, so a failed piece is not charged to the counter.
    if (std::expected<void, TemporalError> ok = body(lo, hi); !ok) return ok;
    // The piece is charged as its length times `work` units through interrupt_work; a true tick
    // ends the loop with the interrupted error.
    if (stop.tick(interrupt_work({hi - lo, work}))) return std::unexpected(TemporalError::interrupted());
    lo = hi;
  }
  return {};
}

// n zeros, written in pieces between asks.
std::expected<std::vector<double>, TemporalError> zeros(std::size_t n, InterruptCounter& stop) {
  std::vector<double> out;
  // One reservation keeps the piecewise resizes from reallocating, and writing the zeros by resize
  // piece by piece lets the probe be asked during a long fill.
  out.reserve(n);
  if (auto ok = in_pieces(n, 1, stop, [&](std::size_t, std::size_t hi) -> std::expected<void, TemporalError> {
        out.resize(hi);
        return {};
      });
      !ok)
    return std::unexpected(ok.error());
  return out;
}

// The checks every pairwise blend runs before computing: non-empty first argument, equal
// lengths, then finiteness index by index (the new value before the old one).
std::expected<void, TemporalError> check_pair(std::span<const double> fresh, const char* fresh_name,
                                              std::span<const double> old, const char* old_name,
                                              InterruptCounter& stop) {
  // Emptiness is judged on the first span only; an empty old span beside a non-empty new one is
  // reported as a length mismatch.
  if (fresh.empty()) return std::unexpected(TemporalError::empty_input(fresh_name));
  if (fresh.size() != old.size())
    return std::unexpected(
        TemporalError::length_mismatch(fresh_name, fresh.size(), old_name, old.size()));
  return in_pieces(fresh.size(), 1, stop, [&](std::size_t lo, std::size_t hi) -> std::expected<void, TemporalError> {
    for (std::size_t i = lo; i < hi; ++i) {
      // At a given index the fresh value is tested first, so when both are non-finite the error
      // names the fresh argument.
      if (!std::isfinite(fresh[i])) return std::unexpected(TemporalError::non_finite(fresh_name, i, fresh[i]));
      if (!std::isfinite(old[i])) return std::unexpected(TemporalError::non_finite(old_name, i, old[i]));
    }
    return {};
  });
}

}  // namespace

// ---- ComplexPhasorBlender

std::expected<ComplexPhasorBlender, TemporalError> ComplexPhasorBlender::make(double alpha) {
  // Same rule as set_alpha; a refused factor gives the error and no blender.
  if (auto ok = check_alpha(alpha); !ok) return std::unexpected(ok.error());
  return ComplexPhasorBlender(alpha);
}

std::expected<void, TemporalError> ComplexPhasorBlender::set_alpha(double alpha) {
  // On failure alpha_ keeps its previous value.
  if (auto ok = check_alpha(alpha); !ok) return ok;
  alpha_ = alpha;
  return {};
}

double ComplexPhasorBlender::mix(double new_phase, double old_phase) const {
  // Unit phasors are mixed, not angles: with alpha 0.5, new 0.1 and old 6.183 (just under 2π) the
  // sines cancel and the cosines agree, so atan2 gives 0, where averaging the angles would give
  // about π.
  const double beta = 1.0 - alpha_;
  const double y = alpha_ * maths::sin(new_phase) + beta * maths::sin(old_phase);
  const double x = alpha_ * maths::cos(new_phase) + beta * maths::cos(old_phase);
  // atan2 answers in (−π, π]; wrap_phase lifts the negative half by 2π, so the result lies in the
  // stored phase range.
  return wrap_phase(maths::atan2(y, x));
}

std::expected<std::vector<double>, TemporalError> ComplexPhasorBlender::blend(
    std::span<const double> new_phases, std::span<const double> old_phases) const {
  InterruptCounter stop;
  if (auto ok = check_pair(new_phases, "new_phases", old_phases, "old_phases", stop); !ok)
    return std::unexpected(ok.error());
  // In pieces between asks of the interrupt probe: an entry's two sines, two cosines, arctangent
  // and wrap take a few hundred nanoseconds, a hundred units or so.
  constexpr std::uint64_t kMixWork = 128;
  // The output is zero-filled between asks first, then overwritten piece by piece; after an
  // interruption the partly written vector is dropped.
  auto zeroed = zeros(new_phases.size(), stop);
  if (!zeroed) return std::unexpected(zeroed.error());
  std::vector<double> out = std::move(*zeroed);
  for (std::size_t i = 0; i < out.size();) {
    // Each piece is cut so that its len·kMixWork units fit before the counter's next ask.
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - i, stop.steps_before_ask(kMixWork)));
    for (const std::size_t end = i + len; i < end; ++i) out[i] = mix(new_phases[i], old_phases[i]);
    if (stop.tick(interrupt_work({len, kMixWork}))) return std::unexpected(TemporalError::interrupted());
  }
  return out;
}

std::expected<double, TemporalError> ComplexPhasorBlender::blend_scalar(double new_phase,
                                                                        double old_phase) const {
  // The scalar form uses no interrupt counter; a non-finite argument is reported with index 0, the
  // new phase tested first.
  if (!std::isfinite(new_phase)) return std::unexpected(TemporalError::non_finite("new_phase", 0, new_phase));
  if (!std::isfinite(old_phase)) return std::unexpected(TemporalError::non_finite("old_phase", 0, old_phase));
  return mix(new_phase, old_phase);
}

// ---- EmaAmplitudeBlender

std::expected<EmaAmplitudeBlender, TemporalError> EmaAmplitudeBlender::make(double alpha) {
  if (auto ok = check_alpha(alpha); !ok) return std::unexpected(ok.error());
  return EmaAmplitudeBlender(alpha);
}

std::expected<void, TemporalError> EmaAmplitudeBlender::set_alpha(double alpha) {
  if (auto ok = check_alpha(alpha); !ok) return ok;
  alpha_ = alpha;
  return {};
}

std::expected<std::vector<double>, TemporalError> EmaAmplitudeBlender::blend(
    std::span<const double> new_amplitudes, std::span<const double> old_amplitudes) const {
  InterruptCounter stop;
  if (auto ok = check_pair(new_amplitudes, "new_amplitudes", old_amplitudes, "old_amplitudes", stop); !ok)
    return std::unexpected(ok.error());
  // Inputs are finite after check_pair, so v is never NaN: alpha 0.3, new 2 and old 1 give 0.6 +
  // 0.7 = 1.3, while new 40 with old 1 gives 12.7, clamped to 10.
  const double beta = 1.0 - alpha_;
  std::vector<double> out;
  out.reserve(new_amplitudes.size());
  if (auto ok = in_pieces(new_amplitudes.size(), 1, stop, [&](std::size_t lo, std::size_t hi) -> std::expected<void, TemporalError> {
        // out grows to hi before the piece fills [lo, hi), inside the storage reserved above.
        out.resize(hi);
        for (std::size_t i = lo; i < hi; ++i) {
          const double v = alpha_ * new_amplitudes[i] + beta * old_amplitudes[i];
          // An overflow to ±inf lands on the bound of its sign.
          out[i] = v < amp_min_ ? amp_min_ : (v > amp_max_ ? amp_max_ : v);
        }
        return {};
      });
      !ok)
    return std::unexpected(ok.error());
  return out;
}

// ---- TemporalPropagator

std::expected<TemporalPropagator, TemporalError> TemporalPropagator::make(double alpha) {
  // One factor serves both blenders.
  return with_separate_alpha(alpha, alpha);
}

std::expected<TemporalPropagator, TemporalError> TemporalPropagator::with_separate_alpha(
    double phase_alpha, double amplitude_alpha) {
  // The phase blender is built first, so when both factors are invalid the error carries the phase
  // alpha.
  auto p = ComplexPhasorBlender::make(phase_alpha);
  if (!p) return std::unexpected(p.error());
  auto a = EmaAmplitudeBlender::make(amplitude_alpha);
  if (!a) return std::unexpected(a.error());
  return TemporalPropagator(*p, *a);
}

namespace {

std::expected<void, TemporalError> check_frame(std::span<const double> phases,
                                               std::span<const double> amplitudes, InterruptCounter& stop) {
  // The whole frame is checked before any blend: non-empty phases, equal lengths, then every phase
  // finite before any amplitude is looked at.
  if (phases.empty()) return std::unexpected(TemporalError::empty_input("phases"));
  if (phases.size() != amplitudes.size())
    return std::unexpected(
        TemporalError::length_mismatch("phases", phases.size(), "amplitudes", amplitudes.size()));
  const auto finite = [&](std::span<const double> xs, const char* name) {
    return in_pieces(xs.size(), 1, stop, [&](std::size_t lo, std::size_t hi) -> std::expected<void, TemporalError> {
      for (std::size_t i = lo; i < hi; ++i)
        if (!std::isfinite(xs[i])) return std::unexpected(TemporalError::non_finite(name, i, xs[i]));
      return {};
    });
  };
  if (auto ok = finite(phases, "phases"); !ok) return ok;
  return finite(amplitudes, "amplitudes");
}

}  // namespace

std::expected<TemporalFrame, TemporalError> TemporalPropagator::first_frame(std::span<const double> phases,
                                                                            std::span<const double> amplitudes,
                                                                            InterruptCounter& stop) {
  TemporalFrame f;
  // Phases are wrapped but amplitudes are copied as given, with no clamp; both vectors grow piece
  // by piece together.
  f.phases.reserve(phases.size());
  f.amplitudes.reserve(amplitudes.size());
  // A wrap costs a division: a few units an entry.
  if (auto ok = in_pieces(phases.size(), 4, stop, [&](std::size_t lo, std::size_t hi) -> std::expected<void, TemporalError> {
        f.phases.resize(hi);
        for (std::size_t i = lo; i < hi; ++i) f.phases[i] = wrap_phase(phases[i]);
        f.amplitudes.insert(f.amplitudes.end(), amplitudes.begin() + static_cast<std::ptrdiff_t>(lo),
                            amplitudes.begin() + static_cast<std::ptrdiff_t>(hi));
        return {};
      });
      !ok)
    return std::unexpected(ok.error());
  return f;
}

std::expected<void, TemporalError> TemporalPropagator::propagate_init(
    std::span<const double> phases, std::span<const double> amplitudes) {
  InterruptCounter stop;
  // Any frame kept before is replaced whatever its size; only propagate refuses a change of size.
  if (auto ok = check_frame(phases, amplitudes, stop); !ok) return ok;
  auto frame = first_frame(phases, amplitudes, stop);
  if (!frame) return std::unexpected(frame.error());
  // The kept frame changes only after the new one was fully checked and built, so an error or a
  // stop leaves the old one in place.
  prior_ = std::move(*frame);
  return {};
}

std::expected<void, TemporalError> TemporalPropagator::propagate(std::span<const double> phases,
                                                                 std::span<const double> amplitudes,
                                                                 std::span<double> phases_out,
                                                                 std::span<double> amplitudes_out) {
  InterruptCounter stop;
  if (auto ok = check_frame(phases, amplitudes, stop); !ok) return std::unexpected(ok.error());
  std::expected<TemporalFrame, TemporalError> next;
  // Without a kept frame the result is the wrapped frame itself, as propagate_init would store it.
  if (!prior_) {
    next = first_frame(phases, amplitudes, stop);
  } else {
    // The kept frame fixes the population size; a frame of another length is refused, the kept
    // size given first.
    if (phases.size() != prior_->phases.size())
      return std::unexpected(TemporalError::state_size_changed(prior_->phases.size(), phases.size()));
    // Each blender runs with an InterruptCounter of its own and checks the pair again, kept values
    // included, before blending.
    auto p = phase_blender_.blend(phases, prior_->phases);
    if (!p) return std::unexpected(p.error());
    auto a = amplitude_blender_.blend(amplitudes, prior_->amplitudes);
    if (!a) return std::unexpected(a.error());
    next = TemporalFrame{std::move(*p), std::move(*a)};
  }
  // Only first_frame can leave an error here; the blend branch returns its errors at once.
  if (!next) return std::unexpected(next.error());
  invariant(phases_out.size() == next->phases.size() && amplitudes_out.size() == next->amplitudes.size(),
            "propagate: outputs as long as the frame");
  // The values are written out before the frame is kept, between asks (the outputs may be fresh
  // pages): once kept, the call returns.
  for (auto [from, to] : {std::pair{&next->phases, phases_out}, std::pair{&next->amplitudes, amplitudes_out}}) {
    // Copies each array piece by piece; a stop part way leaves the outputs partly written while
    // prior_ still holds the previous frame.
    if (auto ok = in_pieces(from->size(), 1, stop, [&](std::size_t lo, std::size_t hi) -> std::expected<void, TemporalError> {
          std::copy(from->begin() + static_cast<std::ptrdiff_t>(lo), from->begin() + static_cast<std::ptrdiff_t>(hi),
                    to.begin() + static_cast<std::ptrdiff_t>(lo));
          return {};
        });
        !ok)
      return std::unexpected(ok.error());
  }
  // Only now is the result kept; every earlier return left prior_ as it was.
  prior_ = std::move(*next);
  return {};
}

}  // namespace velk
