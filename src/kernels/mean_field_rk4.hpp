// Float32 mean-field RK4 step: the population order parameter is accumulated in float64, all
// per-oscillator arithmetic is float32 with the maths layer's single-precision sine and cosine.
#pragma once
#include <math.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/interrupt.hpp"
#include "kernels/buffers.hpp"

namespace velk::kernels {

// The float32 nearest to 2π.
inline constexpr float TAU_F32 = 6.2831855f;

// fmodf(x, TAU_F32) without the library call where it is not needed: for |x| < 2·TAU_F32 the
// exact remainder is x itself or x −/+ TAU_F32, which is exact in floating point (Sterbenz), with
// the sign of the dividend as fmodf gives it.
inline float fmod_tau_f32(float x) {
  const float ax = std::fabs(x);
  if (ax < 2.0f * TAU_F32) return std::copysign(ax < TAU_F32 ? ax : ax - TAU_F32, x);
  return ::fmodf(x, TAU_F32);
}
// fmodf by TAU_F32, plus TAU_F32 when the remainder is negative (-0 stays -0).
inline float wrap_phase_f32(float x) {
  const float r = fmod_tau_f32(x);
  return r < 0.0f ? r + TAU_F32 : r;
}
// max(x, 0) where NaN gives 0.
inline float floor_zero_f32(float x) { return x > 0.0f ? x : 0.0f; }
// Clamp into [lo, hi]; NaN stays NaN.
inline float clamp_f32(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

struct MeanFieldParams {
  float k = 0;      // coupling strength K
  float decay = 0;  // amplitude decay rate
  float gamma = 0;  // frequency-adaptation rate
  float dt = 0;     // time step, > 0
};

struct MeanFieldRk4Error {
  enum class Kind {
    LengthMismatch,
    Empty,
    NonFiniteParameter,
    InvalidParameter,
    BufferCapacity,
    DeviceReadBack,
    BackendUnavailable,
    DeviceProfiling,
    Interrupted,
  };
  Kind kind = Kind::Empty;
  std::uint64_t phase_len = 0, amplitude_len = 0, frequency_len = 0;
  std::string name;  // parameter name, or the backend / profiling detail
  float value = 0;
  std::uint64_t capacity = 0, n = 0;

  static MeanFieldRk4Error length_mismatch(std::uint64_t phase, std::uint64_t amplitude,
                                           std::uint64_t frequency);
  static MeanFieldRk4Error empty();
  static MeanFieldRk4Error non_finite_parameter(std::string name, float value);
  static MeanFieldRk4Error invalid_parameter(std::string name, float value);
  static MeanFieldRk4Error buffer_capacity(std::uint64_t capacity, std::uint64_t n);
  static MeanFieldRk4Error device_read_back();
  static MeanFieldRk4Error backend_unavailable(std::string detail);
  static MeanFieldRk4Error device_profiling(std::string detail);
  // The interrupt probe stopped the step: "interrupted".
  static MeanFieldRk4Error interrupted();
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  std::string message() const;
};

// Appends dθ, da, dω of every oscillator to the three outputs (mean field of the given state).
// With `stop`, asks it between pieces of each pass (the pieces change no bits); false when it said
// stop (the outputs are then incomplete).
bool mean_field_derivatives_into(std::span<const float> phase, std::span<const float> amplitude,
                                 std::span<const float> frequency, const MeanFieldParams& params,
                                 float inv_n, std::vector<float>& dphase,
                                 std::vector<float>& damplitude, std::vector<float>& dfrequency,
                                 InterruptCounter* stop = nullptr);

// One RK4 step with a fresh buffer set; asks the interrupt probe between pieces of its passes.
std::expected<Oscillators32, MeanFieldRk4Error> step_cpu(std::span<const float> phase,
                                                         std::span<const float> amplitude,
                                                         std::span<const float> frequency,
                                                         const MeanFieldParams& params);

// One RK4 step through a caller-owned buffer set of capacity n.
std::expected<Oscillators32, MeanFieldRk4Error> step_cpu_with_pool(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, const MeanFieldParams& params, MeanFieldRk4Buffers& buffers);
// The same step asking `stop` between pieces of its passes (the interrupted error when it said stop).
std::expected<Oscillators32, MeanFieldRk4Error> step_cpu_with_pool(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, const MeanFieldParams& params, MeanFieldRk4Buffers& buffers,
    InterruptCounter& stop);

}  // namespace velk::kernels
