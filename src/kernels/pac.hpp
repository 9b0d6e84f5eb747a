// Float32 phase-amplitude modulation: fast amplitudes scaled by the cosine of the mean slow phase.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velk::kernels {

struct PacParams {
  float modulation_depth = 0;
  float phase_offset = 0;
  float amp_min = 0;
  float amp_max = 0;
};

struct PacError {
  enum class Kind {
    EmptySlowPhase,
    EmptyFastAmplitude,
    NonFiniteSlowPhase,
    NonFiniteFastAmplitude,
    NonFiniteParameter,
    InvalidClampRange,
    DeviceReadBack,
    BackendUnavailable,
    Interrupted,
  };
  Kind kind = Kind::EmptySlowPhase;
  std::uint64_t index = 0;
  float value = 0, amp_min = 0, amp_max = 0;
  std::string name;  // parameter name or backend text

  static PacError empty_slow_phase();
  static PacError empty_fast_amplitude();
  static PacError non_finite_slow_phase(std::uint64_t index, float value);
  static PacError non_finite_fast_amplitude(std::uint64_t index, float value);
  static PacError non_finite_parameter(std::string name, float value);
  static PacError invalid_clamp_range(float amp_min, float amp_max);
  static PacError device_read_back();
  static PacError backend_unavailable(std::string detail);
  // The interrupt probe stopped the modulation: "interrupted".
  static PacError interrupted();
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  std::string message() const;
};

// clamp(gain · fast_amplitude[i], amp_min, amp_max) with gain = depth·cos(offset + mean) + 1 and
// mean the arithmetic mean of the slow phases.
std::expected<std::vector<float>, PacError> pac_modulate_cpu(std::span<const float> slow_phase,
                                                             std::span<const float> fast_amplitude,
                                                             const PacParams& params);

}  // namespace velk::kernels
