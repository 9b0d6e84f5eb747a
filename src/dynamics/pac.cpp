#include "dynamics/pac.hpp"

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
  }
  return {};
}

std::expected<PhaseAmplitudeCoupling, PacError> PhaseAmplitudeCoupling::make(double depth) {
  if (!(std::isfinite(depth) && depth >= 0.0 && depth <= 1.0))
    return std::unexpected(PacError::depth_out_of_range(depth));
  return PhaseAmplitudeCoupling{depth, AMPLITUDE_MIN, AMPLITUDE_MAX};
}

std::expected<std::vector<double>, PacError> PhaseAmplitudeCoupling::modulate(
    std::span<const double> slow, std::span<const double> fast, double offset) const {
  std::vector<double> out(fast.size());
  if (auto ok = modulate_into(slow, fast, offset, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, PacError> PhaseAmplitudeCoupling::modulate_into(std::span<const double> slow,
                                                                    std::span<const double> fast, double offset,
                                                                    std::span<double> out) const {
  if (slow.empty()) return std::unexpected(PacError::empty_input("slow_phase"));
  if (fast.empty()) return std::unexpected(PacError::empty_input("fast_amplitude"));
  if (!std::isfinite(offset)) return std::unexpected(PacError::non_finite_offset(offset));
  double sum = 0.0;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    if (!std::isfinite(slow[i]))
      return std::unexpected(PacError::non_finite_input("slow_phase", i, slow[i]));
    sum += slow[i];
  }
  for (std::size_t j = 0; j < fast.size(); ++j)
    if (!std::isfinite(fast[j])) return std::unexpected(PacError::non_finite_input("fast_amplitude", j, fast[j]));
  const double mean = sum / static_cast<double>(slow.size());
  const double gain = maths::cos(offset + mean) * modulation_depth + 1.0;
  for (std::size_t j = 0; j < fast.size(); ++j) {
    const double o = gain * fast[j];
    double r;
    if (std::isnan(o))
      r = amp_min;
    else if (std::isinf(o))
      r = o > 0 ? amp_max : amp_min;
    else
      r = o < amp_min ? amp_min : (o > amp_max ? amp_max : o);
    out[j] = r;
  }
  return {};
}

std::string PhaseAmplitudeCoupling::repr() const {
  return "PhaseAmplitudeCoupling(modulation_depth=" + text::num(modulation_depth) + ")";
}

}  // namespace velk
