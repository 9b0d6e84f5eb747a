/*
 * Checks the inputs of a phase-amplitude modulation and then builds its output. It rejects empty
 * inputs, scans both arrays for non-finite values, checks the parameters and the clamp range, sums
 * the slow phases in float64 to get their mean, computes one gain from that mean, and writes a
 * clamped product for each fast amplitude. Each pass walks its array in pieces of 2^20 elements.
 * All four passes report to one InterruptCounter, so the count carries over between passes. When
 * it says stop, the interrupted error comes back and no partial output is returned.
 */
#include "kernels/pac.hpp"

#include <math.h>

#include <cmath>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/text.hpp"
#include "kernels/mean_field_rk4.hpp"

namespace velk::kernels {

// Returns a default PacError, so this relies on Kind defaulting to EmptySlowPhase; changing that
// default changes what this factory reports.
PacError PacError::empty_slow_phase() { return {}; }
PacError PacError::empty_fast_amplitude() {
  PacError e;
  e.kind = Kind::EmptyFastAmplitude;
  return e;
}
PacError PacError::non_finite_slow_phase(std::uint64_t index, float value) {
  PacError e;
  e.kind = Kind::NonFiniteSlowPhase;
  e.index = index;
  e.value = value;
  return e;
}
PacError PacError::non_finite_fast_amplitude(std::uint64_t index, float value) {
  PacError e;
  e.kind = Kind::NonFiniteFastAmplitude;
  e.index = index;
  e.value = value;
  return e;
}
PacError PacError::non_finite_parameter(std::string name, float value) {
  PacError e;
  e.kind = Kind::NonFiniteParameter;
  e.name = std::move(name);
  e.value = value;
  return e;
}
PacError PacError::invalid_clamp_range(float amp_min, float amp_max) {
  PacError e;
  e.kind = Kind::InvalidClampRange;
  e.amp_min = amp_min;
  e.amp_max = amp_max;
  return e;
}
PacError PacError::device_read_back() {
  PacError e;
  e.kind = Kind::DeviceReadBack;
  return e;
}
PacError PacError::backend_unavailable(std::string detail) {
  PacError e;
  e.kind = Kind::BackendUnavailable;
  e.name = std::move(detail);
  return e;
}
PacError PacError::interrupted() {
  PacError e;
  e.kind = Kind::Interrupted;
  return e;
}

// Each case reads only the fields that its kind's factory filled. The final return is reached only
// for a kind value outside the enum.
std::string PacError::message() const {
  using text::num;
  switch (kind) {
    case Kind::EmptySlowPhase:
      return "PAC modulation requires non-empty slow_phase";
    case Kind::EmptyFastAmplitude:
      return "PAC modulation requires non-empty fast_amplitude";
    case Kind::NonFiniteSlowPhase:
      return "non-finite value in slow_phase at index " + std::to_string(index) + ": " + num(value);
    case Kind::NonFiniteFastAmplitude:
      return "non-finite value in fast_amplitude at index " + std::to_string(index) + ": " +
             num(value);
    case Kind::NonFiniteParameter:
      return "non-finite parameter: " + name + " = " + num(value);
    case Kind::InvalidClampRange:
      return "invalid clamp range: amp_min=" + num(amp_min) + ", amp_max=" + num(amp_max) +
             " (require amp_min <= amp_max)";
    case Kind::DeviceReadBack:
      return "device backend read-back failed";
    case Kind::BackendUnavailable:
      return "backend unavailable: " + name;
    case Kind::Interrupted:
      return "interrupted";
  }
  return {};
}

std::expected<std::vector<float>, PacError> pac_modulate_cpu(std::span<const float> slow_phase,
                                                             std::span<const float> fast_amplitude,
                                                             const PacParams& params) {
  // The slow phase is checked first, so when both inputs are empty, the slow-phase error is the
  // one reported.
  if (slow_phase.empty()) return std::unexpected(PacError::empty_slow_phase());
  if (fast_amplitude.empty()) return std::unexpected(PacError::empty_fast_amplitude());
  // Every pass goes in pieces between asks of the interrupt probe.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // One counter spans every pass below, so a stop can land after any piece of any pass.
  InterruptCounter stop;
  for (std::size_t p = 0; p < slow_phase.size(); p += kPiece) {
    const std::size_t end = std::min(slow_phase.size(), p + kPiece);
    // The lowest non-finite index is the one reported. Pieces already scanned have been ticked,
    // but that changes no output.
    for (std::size_t i = p; i < end; ++i)
      if (!std::isfinite(slow_phase[i]))
        return std::unexpected(PacError::non_finite_slow_phase(i, slow_phase[i]));
    // The last piece may be shorter: 2,500,000 elements tick 1,048,576, then 1,048,576, then
    // 402,848.
    if (stop.tick(end - p)) return std::unexpected(PacError::interrupted());
  }
  for (std::size_t p = 0; p < fast_amplitude.size(); p += kPiece) {
    const std::size_t end = std::min(fast_amplitude.size(), p + kPiece);
    for (std::size_t i = p; i < end; ++i)
      if (!std::isfinite(fast_amplitude[i]))
        return std::unexpected(PacError::non_finite_fast_amplitude(i, fast_amplitude[i]));
    if (stop.tick(end - p)) return std::unexpected(PacError::interrupted());
  }
  // Parameters are checked only after both arrays pass, so a bad array value is reported ahead of
  // a bad parameter.
  if (!std::isfinite(params.modulation_depth))
    return std::unexpected(PacError::non_finite_parameter("modulation_depth", params.modulation_depth));
  if (!std::isfinite(params.phase_offset))
    return std::unexpected(PacError::non_finite_parameter("phase_offset", params.phase_offset));
  // Both bounds must be finite. Equal bounds are accepted and make every output that one value.
  if (!std::isfinite(params.amp_min) || !std::isfinite(params.amp_max) ||
      !(params.amp_min <= params.amp_max))
    return std::unexpected(PacError::invalid_clamp_range(params.amp_min, params.amp_max));

  // A float64 sum keeps long float32 inputs from losing their small terms. The mean is rounded to
  // float32 only once, after the division.
  double sum = 0.0;
  for (std::size_t p = 0; p < slow_phase.size(); p += kPiece) {
    const std::size_t end = std::min(slow_phase.size(), p + kPiece);
    for (std::size_t i = p; i < end; ++i) sum += static_cast<double>(slow_phase[i]);
    if (stop.tick(end - p)) return std::unexpected(PacError::interrupted());
  }
  const float mean = static_cast<float>(sum / static_cast<double>(slow_phase.size()));
  // Gain is not floored. With depth 0.5 and offset + mean = 0, the gain is 1.5. With depth 2 and a
  // cosine of −1, it is −1, and only the clamp bounds the result.
  const float gain = params.modulation_depth * maths::cosf(params.phase_offset + mean) + 1.0f;

  // The output length follows fast_amplitude alone; slow_phase may have any non-zero length.
  std::vector<float> out(fast_amplitude.size());
  for (std::size_t p = 0; p < out.size(); p += kPiece) {
    const std::size_t end = std::min(out.size(), p + kPiece);
    // Both factors are finite here, but a product that overflows to ±infinity is clamped to
    // amp_min or amp_max.
    for (std::size_t i = p; i < end; ++i) out[i] = clamp_f32(gain * fast_amplitude[i], params.amp_min, params.amp_max);
    if (stop.tick(end - p)) return std::unexpected(PacError::interrupted());
  }
  return out;
}

}  // namespace velk::kernels
