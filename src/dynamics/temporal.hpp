// Frame-to-frame smoothing of oscillator phases and amplitudes: phases blended as weighted unit
// phasors (so the 0/2π seam blends correctly), amplitudes by a clamped exponential moving
// average, and a propagator that carries the previous frame from call to call.
#pragma once
#include "base/interrupt.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velk {

struct TemporalError {
  enum class Kind { InvalidBlendingFactor, EmptyInput, LengthMismatch, NonFinite, StateSizeChanged, Interrupted };
  Kind kind = Kind::InvalidBlendingFactor;
  double value = 0;                  // blending factor, non-finite value
  std::string name, other_name;      // argument names
  std::uint64_t a = 0, b = 0;        // lengths; index; prior and new sizes

  static TemporalError invalid_blending_factor(double v) {
    return {Kind::InvalidBlendingFactor, v, {}, {}, 0, 0};
  }
  static TemporalError empty_input(std::string name) {
    return {Kind::EmptyInput, 0, std::move(name), {}, 0, 0};
  }
  static TemporalError length_mismatch(std::string first, std::uint64_t first_len,
                                       std::string second, std::uint64_t second_len) {
    return {Kind::LengthMismatch, 0, std::move(first), std::move(second), first_len, second_len};
  }
  static TemporalError non_finite(std::string name, std::uint64_t index, double v) {
    return {Kind::NonFinite, v, std::move(name), {}, index, 0};
  }
  static TemporalError state_size_changed(std::uint64_t expected, std::uint64_t got) {
    return {Kind::StateSizeChanged, 0, {}, {}, expected, got};
  }
  // The interrupt probe stopped a blend ("interrupted").
  static TemporalError interrupted() { return {Kind::Interrupted, 0, {}, {}, 0, 0}; }
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  std::string message() const;
};

// Weighted unit-phasor mix: alpha on the new frame, 1 − alpha on the old one.
class ComplexPhasorBlender {
 public:
  // alpha in (0, 1].
  static std::expected<ComplexPhasorBlender, TemporalError> make(double alpha);
  double alpha() const { return alpha_; }
  std::expected<void, TemporalError> set_alpha(double alpha);

  std::expected<std::vector<double>, TemporalError> blend(std::span<const double> new_phases,
                                                          std::span<const double> old_phases) const;
  std::expected<double, TemporalError> blend_scalar(double new_phase, double old_phase) const;

 private:
  explicit ComplexPhasorBlender(double alpha) : alpha_(alpha) {}
  double mix(double new_phase, double old_phase) const;
  double alpha_;
};

// alpha·new + (1 − alpha)·old, clamped into [amp_min, amp_max] = [1e-6, 10].
class EmaAmplitudeBlender {
 public:
  static std::expected<EmaAmplitudeBlender, TemporalError> make(double alpha);
  double alpha() const { return alpha_; }
  double amp_min() const { return amp_min_; }
  double amp_max() const { return amp_max_; }
  std::expected<void, TemporalError> set_alpha(double alpha);

  std::expected<std::vector<double>, TemporalError> blend(std::span<const double> new_amplitudes,
                                                          std::span<const double> old_amplitudes) const;

 private:
  explicit EmaAmplitudeBlender(double alpha) : alpha_(alpha) {}
  double alpha_;
  double amp_min_ = 1e-6;
  double amp_max_ = 10.0;
};

struct TemporalFrame {
  std::vector<double> phases, amplitudes;
};

// Blends every frame against the previous frame's result. The first frame is stored with its
// phases wrapped and its amplitudes as given.
class TemporalPropagator {
 public:
  static std::expected<TemporalPropagator, TemporalError> make(double alpha);
  // The phase alpha is checked first.
  static std::expected<TemporalPropagator, TemporalError> with_separate_alpha(double phase_alpha,
                                                                              double amplitude_alpha);

  double phase_alpha() const { return phase_blender_.alpha(); }
  double amplitude_alpha() const { return amplitude_blender_.alpha(); }
  bool is_initialized() const { return prior_.has_value(); }

  std::expected<void, TemporalError> propagate_init(std::span<const double> phases,
                                                    std::span<const double> amplitudes);
  // Blends the frame with the one kept (a first frame is taken as propagate_init takes it) and
  // keeps the result, having first written its values to `phases_out` and `amplitudes_out` (each
  // as long as the frame) between asks. A failure or a stop leaves the propagator as it was.
  std::expected<void, TemporalError> propagate(std::span<const double> phases, std::span<const double> amplitudes,
                                               std::span<double> phases_out, std::span<double> amplitudes_out);
  void reset() { prior_.reset(); }

 private:
  TemporalPropagator(ComplexPhasorBlender p, EmaAmplitudeBlender a)
      : phase_blender_(p), amplitude_blender_(a) {}
  // The frame a first call keeps (phases wrapped), made between asks of the interrupt probe.
  static std::expected<TemporalFrame, TemporalError> first_frame(std::span<const double> phases,
                                                                 std::span<const double> amplitudes,
                                                                 InterruptCounter& stop);

  std::optional<TemporalFrame> prior_;  // both sequences present, or neither
  ComplexPhasorBlender phase_blender_;
  EmaAmplitudeBlender amplitude_blender_;
};

}  // namespace velk
