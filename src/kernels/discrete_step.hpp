// The error type of discrete band steps; the simulation library carries it under its own prefix.
#pragma once
#include <cstdint>
#include <string>

namespace velk::kernels {

// One struct serves every kind. Which fields hold meaning depends on the factory that built it;
// the rest stay zero or empty.
struct DiscreteStepError {
  enum class Kind {
    LengthMismatch,
    EmptyBand,
    BandSizeMismatch,
    NonFiniteValue,
    NonFiniteBandParameter,
    NonFinitePacOffset,
    PacDepthOutOfRange,
    NonFiniteParameter,
    InvalidParameter,
    InvalidClamp,
    DeviceReadBack,
    BackendUnavailable,
  };
  // A default-constructed error therefore reads as a length mismatch with all three lengths zero.
  Kind kind = Kind::LengthMismatch;
  std::uint64_t phase_len = 0, amplitude_len = 0, frequency_len = 0;
  std::uint64_t index = 0;  // band, pac pair or element index
  // Set only by band_size_mismatch: the total of the band sizes and the oscillator count of the
  // state.
  std::uint64_t sum = 0, n = 0;
  std::string name;  // value / parameter name or backend text
  // `value` holds the offending number for the non-finite and invalid kinds. amp_min and amp_max
  // are set only for InvalidClamp.
  float value = 0, amp_min = 0, amp_max = 0;

  static DiscreteStepError length_mismatch(std::uint64_t phase, std::uint64_t amplitude,
                                           std::uint64_t frequency);
  static DiscreteStepError empty_band(std::uint64_t band);
  static DiscreteStepError band_size_mismatch(std::uint64_t sum, std::uint64_t n);
  static DiscreteStepError non_finite_value(std::string name, std::uint64_t index, float value);
  static DiscreteStepError non_finite_band_parameter(std::uint64_t band, std::string name,
                                                     float value);
  static DiscreteStepError non_finite_pac_offset(std::uint64_t pac, float value);
  static DiscreteStepError pac_depth_out_of_range(std::uint64_t pac, float value);
  static DiscreteStepError non_finite_parameter(std::string name, float value);
  static DiscreteStepError invalid_parameter(std::string name, float value);
  static DiscreteStepError invalid_clamp(float amp_min, float amp_max);
  static DiscreteStepError device_read_back();
  static DiscreteStepError backend_unavailable(std::string detail);
  std::string message() const;
};

}  // namespace velk::kernels
