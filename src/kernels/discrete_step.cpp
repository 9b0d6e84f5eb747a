/*
 * Builds DiscreteStepError values and turns them into text. Each named constructor starts from a
 * blank error of the requested kind through the local helper `of`, fills only the fields that kind
 * reports, and leaves every other field at its default. message() reads back just those fields for
 * the active kind. Names passed in are moved into the error. backend_unavailable stores its detail
 * in the same `name` field that message() prints after "backend unavailable: ".
 */
#include "kernels/discrete_step.hpp"

#include "base/text.hpp"

namespace velk::kernels {

namespace {
// Every field other than kind keeps its default member initializer, so a kind never carries
// leftovers that belong to another kind.
DiscreteStepError of(DiscreteStepError::Kind kind) {
  DiscreteStepError e;
  e.kind = kind;
  return e;
}
}  // namespace

DiscreteStepError DiscreteStepError::length_mismatch(std::uint64_t phase, std::uint64_t amplitude,
                                                     std::uint64_t frequency) {
  // The three lengths are kept as given, in the order phase, amplitude, frequency, so the message
  // shows which of them disagree.
  auto e = of(Kind::LengthMismatch);
  e.phase_len = phase;
  e.amplitude_len = amplitude;
  e.frequency_len = frequency;
  return e;
}
// The band number goes into the shared `index` field; message() prints it as "band N".
DiscreteStepError DiscreteStepError::empty_band(std::uint64_t band) {
  auto e = of(Kind::EmptyBand);
  e.index = band;
  return e;
}
DiscreteStepError DiscreteStepError::band_size_mismatch(std::uint64_t sum, std::uint64_t n) {
  auto e = of(Kind::BandSizeMismatch);
  e.sum = sum;
  e.n = n;
  return e;
}
DiscreteStepError DiscreteStepError::non_finite_value(std::string name, std::uint64_t index,
                                                      float value) {
  auto e = of(Kind::NonFiniteValue);
  e.name = std::move(name);
  e.index = index;
  e.value = value;
  return e;
}
// The band number again uses `index`, and `name` is the parameter printed after "bands[N].", as in
// "bands[2].mu" for a band named 2.
DiscreteStepError DiscreteStepError::non_finite_band_parameter(std::uint64_t band,
                                                               std::string name, float value) {
  auto e = of(Kind::NonFiniteBandParameter);
  e.index = band;
  e.name = std::move(name);
  e.value = value;
  return e;
}
// The pac pair number is stored in `index`; message() prints it as pac[N].phase_offset.
DiscreteStepError DiscreteStepError::non_finite_pac_offset(std::uint64_t pac, float value) {
  auto e = of(Kind::NonFinitePacOffset);
  e.index = pac;
  e.value = value;
  return e;
}
// The range [0, 1] appears only in the message text; this factory just records the pair and the
// offending depth.
DiscreteStepError DiscreteStepError::pac_depth_out_of_range(std::uint64_t pac, float value) {
  auto e = of(Kind::PacDepthOutOfRange);
  e.index = pac;
  e.value = value;
  return e;
}
DiscreteStepError DiscreteStepError::non_finite_parameter(std::string name, float value) {
  auto e = of(Kind::NonFiniteParameter);
  e.name = std::move(name);
  e.value = value;
  return e;
}
DiscreteStepError DiscreteStepError::invalid_parameter(std::string name, float value) {
  auto e = of(Kind::InvalidParameter);
  e.name = std::move(name);
  e.value = value;
  return e;
}
DiscreteStepError DiscreteStepError::invalid_clamp(float amp_min, float amp_max) {
  auto e = of(Kind::InvalidClamp);
  e.amp_min = amp_min;
  e.amp_max = amp_max;
  return e;
}
// Carries no detail, so its message is a fixed sentence.
DiscreteStepError DiscreteStepError::device_read_back() { return of(Kind::DeviceReadBack); }
DiscreteStepError DiscreteStepError::backend_unavailable(std::string detail) {
  auto e = of(Kind::BackendUnavailable);
  e.name = std::move(detail);
  return e;
}

// Each case builds its text only from the fields set by the matching factory. Counts go through
// to_string and floats through text::num.
std::string DiscreteStepError::message() const {
  using std::to_string;
  using text::num;
  switch (kind) {
    case Kind::LengthMismatch:
      return "input length mismatch: phase=" + to_string(phase_len) +
             ", amplitude=" + to_string(amplitude_len) + ", frequency=" + to_string(frequency_len);
    case Kind::EmptyBand:
      return "band " + to_string(index) + " has zero oscillators";
    case Kind::BandSizeMismatch:
      return "band sizes sum to " + to_string(sum) + " but state has " + to_string(n) +
             " oscillators";
    case Kind::NonFiniteValue:
      return "non-finite value in " + name + " at index " + to_string(index) + ": " + num(value);
    case Kind::NonFiniteBandParameter:
      return "non-finite parameter: bands[" + to_string(index) + "]." + name + " = " + num(value);
    case Kind::NonFinitePacOffset:
      return "non-finite parameter: pac[" + to_string(index) + "].phase_offset = " + num(value);
    case Kind::PacDepthOutOfRange:
      return "invalid parameter: pac[" + to_string(index) + "].modulation_depth = " + num(value) +
             " (must be in [0, 1])";
    case Kind::NonFiniteParameter:
      return "non-finite parameter: " + name + " = " + num(value);
    case Kind::InvalidParameter:
      return "invalid parameter: " + name + " = " + num(value);
    case Kind::InvalidClamp:
      return "invalid clamp range: amp_min=" + num(amp_min) + ", amp_max=" + num(amp_max) +
             " (require finite amp_min <= amp_max)";
    case Kind::DeviceReadBack:
      return "device backend read-back failed";
    case Kind::BackendUnavailable:
      return "backend unavailable: " + name;
  }
  // Reached only when kind holds a value outside the listed enumerators, which yields an empty
  // string.
  return {};
}

}  // namespace velk::kernels
