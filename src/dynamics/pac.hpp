// Phase-amplitude coupling: the mean phase of a slow population sets a gain on the amplitudes
// of a fast one.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/interrupt.hpp"
#include "dynamics/state.hpp"

namespace velk {

struct PacError {
  enum class Kind { DepthOutOfRange, EmptyInput, NonFiniteInput, NonFiniteOffset, InvalidClamp, Interrupted };
  Kind kind = Kind::DepthOutOfRange;
  std::string input;  // "slow_phase" / "fast_amplitude"
  std::uint64_t index = 0;
  double value = 0;   // depth, offset, input value or amp_min
  double value2 = 0;  // amp_max

  static PacError depth_out_of_range(double depth) { return {Kind::DepthOutOfRange, {}, 0, depth, 0}; }
  static PacError empty_input(std::string name) { return {Kind::EmptyInput, std::move(name), 0, 0, 0}; }
  static PacError non_finite_input(std::string name, std::uint64_t index, double value) {
    return {Kind::NonFiniteInput, std::move(name), index, value, 0};
  }
  static PacError non_finite_offset(double offset) { return {Kind::NonFiniteOffset, {}, 0, offset, 0}; }
  static PacError invalid_clamp(double lo, double hi) { return {Kind::InvalidClamp, {}, 0, lo, hi}; }
  // The interrupt probe stopped the call: "interrupted".
  static PacError interrupted() { return {Kind::Interrupted, {}, 0, 0, 0}; }
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  std::string message() const;
};

struct PhaseAmplitudeCoupling {
  double modulation_depth = 0;  // finite, in [0, 1]
  double amp_min = AMPLITUDE_MIN;
  double amp_max = AMPLITUDE_MAX;

  // Depth finite in [0, 1], else DepthOutOfRange; clamp fixed to [1e-6, 10].
  static std::expected<PhaseAmplitudeCoupling, PacError> make(double modulation_depth);

  // Gain g = cos(offset + mean(slow_phase))·m + 1 (arithmetic mean), applied to every fast
  // amplitude and clamped into [amp_min, amp_max]. Asks the interrupt probe between pieces of
  // its passes.
  std::expected<std::vector<double>, PacError> modulate(std::span<const double> slow_phase,
                                                        std::span<const double> fast_amplitude,
                                                        double phase_offset) const;
  // The same into `out` (the length of fast_amplitude), asking the probe through `stop` when one
  // is given; after an error `out` is unspecified.
  std::expected<void, PacError> modulate_into(std::span<const double> slow_phase,
                                              std::span<const double> fast_amplitude, double phase_offset,
                                              std::span<double> out, InterruptCounter* stop = nullptr) const;
  std::string repr() const;
};

}  // namespace velk
