/*
 * Applies phase-amplitude coupling to a fast population's amplitudes and formats its errors.
 * modulate builds a zeroed output of the fast input's length in pieces, then hands it to
 * modulate_into with its own InterruptCounter. modulate_into checks both inputs and the offset,
 * sums the slow phases, scans the fast amplitudes, and only then writes gained, clamped
 * amplitudes. All three passes go through one piecewise helper, so a stop reported by the counter
 * ends any of them as PacError::interrupted.
 */
#include "dynamics/pac.hpp"

#include <algorithm>
#include <cmath>

#include "base/maths.hpp"
#include "base/text.hpp"

namespace velk {

std::string PacError::message() const {
  using text::num;
  switch (kind) {
    case Kind::DepthOutOfRange:
      return "modulation_depth must be in [0, 1], got " + num(value);
    case Kind::EmptyInput:
      return "phase\u2013amplitude coupling requires non-empty `" + input + "`";
    case Kind::NonFiniteInput:
      return "non-finite value in `" + input + "` at index " + std::to_string(index) + ": " +
             num(value);
    case Kind::NonFiniteOffset:
      return "non-finite phase_offset: " + num(value);
    case Kind::InvalidClamp:
      return "invalid clamp range: amp_min=" + num(value) + ", amp_max=" + num(value2) +
             " (require finite amp_min <= amp_max)";
    case Kind::Interrupted:
      return "interrupted";
  }
  return {};
}

// The test is a negated conjunction so that NaN fails it as well; the clamp bounds are always the
// fixed AMPLITUDE_MIN and AMPLITUDE_MAX.
std::expected<PhaseAmplitudeCoupling, PacError> PhaseAmplitudeCoupling::make(double depth) {
  if (!(std::isfinite(depth) && depth >= 0.0 && depth <= 1.0))
    return std::unexpected(PacError::depth_out_of_range(depth));
  return PhaseAmplitudeCoupling{depth, AMPLITUDE_MIN, AMPLITUDE_MAX};
}

std::expected<std::vector<double>, PacError> PhaseAmplitudeCoupling::modulate(
    std::span<const double> slow, std::span<const double> fast, double offset) const {
  // One counter serves both the zero-filling loop below and every pass of modulate_into, because
  // the same pointer is handed on.
  InterruptCounter stop;
  std::vector<double> out;
  out.reserve(fast.size());
  // Growing `out` in pieces capped by steps_before_ask(1) lets a very long fast input be
  // interrupted before its whole output is written.
  while (out.size() < fast.size()) {  // zeroed in pieces, between asks
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(fast.size() - out.size(), stop.steps_before_ask(1)));
    out.resize(out.size() + len);
    if (stop.tick(len)) return std::unexpected(PacError::interrupted());
  }
  if (auto ok = modulate_into(slow, fast, offset, out, &stop); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, PacError> PhaseAmplitudeCoupling::modulate_into(std::span<const double> slow,
                                                                    std::span<const double> fast, double offset,
                                                                    std::span<double> out,
                                                                    InterruptCounter* stop) const {
  // Emptiness is checked before the offset, so an empty slow input reports EmptyInput even when
  // the offset is NaN.
  if (slow.empty()) return std::unexpected(PacError::empty_input("slow_phase"));
  if (fast.empty()) return std::unexpected(PacError::empty_input("fast_amplitude"));
  if (!std::isfinite(offset)) return std::unexpected(PacError::non_finite_offset(offset));
  // Each pass runs in pieces of its entries, with an ask after each piece when a counter is given.
  const auto in_pieces = [stop](std::size_t n, auto&& piece) {
    for (std::size_t lo = 0; lo < n;) {
      const std::size_t hi =
          stop ? lo + static_cast<std::size_t>(std::min<std::uint64_t>(n - lo, stop->steps_before_ask(1))) : n;
      if (auto ok = piece(lo, hi); !ok) return ok;
      if (stop && stop->tick(hi - lo)) return std::expected<void, PacError>(std::unexpected(PacError::interrupted()));
      lo = hi;
    }
    return std::expected<void, PacError>();
  };
  double sum = 0.0;
  if (auto ok = in_pieces(slow.size(), [&](std::size_t lo, std::size_t hi) -> std::expected<void, PacError> {
        // Writing the running total back after each piece keeps the result the same left-to-right
        // sum, whatever the piece sizes.
        double s = sum;  // a local, so that the chain stays in a register
        for (std::size_t i = lo; i < hi; ++i) {
          if (!std::isfinite(slow[i])) return std::unexpected(PacError::non_finite_input("slow_phase", i, slow[i]));
          s += slow[i];
        }
        sum = s;
        return {};
      });
      !ok)
    return ok;
  // Every fast amplitude is checked before any entry of `out` is written, so a non-finite value
  // late in the input fails before any gain is applied.
  if (auto ok = in_pieces(fast.size(), [&](std::size_t lo, std::size_t hi) -> std::expected<void, PacError> {
        for (std::size_t j = lo; j < hi; ++j)
          if (!std::isfinite(fast[j]))
            return std::unexpected(PacError::non_finite_input("fast_amplitude", j, fast[j]));
        return {};
      });
      !ok)
    return ok;
  // This is the arithmetic mean of the raw phases, not a circular one: phases 0.1 and 2π−0.1
  // average to π, so with offset 0 the gain is 1 − m.
  const double mean = sum / static_cast<double>(slow.size());
  const double gain = maths::cos(offset + mean) * modulation_depth + 1.0;
  return in_pieces(fast.size(), [&](std::size_t lo, std::size_t hi) -> std::expected<void, PacError> {
    for (std::size_t j = lo; j < hi; ++j) {
      const double o = gain * fast[j];
      double r;
      // NaN products map to amp_min and infinities to the bound on their side; with the default
      // bounds [1e-6, 10], gain 1.5 on amplitude 8 gives 12, written as 10.
      if (std::isnan(o))
        r = amp_min;
      else if (std::isinf(o))
        r = o > 0 ? amp_max : amp_min;
      else
        r = o < amp_min ? amp_min : (o > amp_max ? amp_max : o);
      out[j] = r;
    }
    return {};
  });
}

std::string PhaseAmplitudeCoupling::repr() const {
  return "PhaseAmplitudeCoupling(modulation_depth=" + text::num(modulation_depth) + ")";
}

}  // namespace velk
