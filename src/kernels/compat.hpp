// Float32 band kernels: multi-rate RK4 steps, band derivatives, cross-band modulation, per-band
// order parameters and the discrete delta/theta/gamma step, with their shared error type.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/interrupt.hpp"
#include "kernels/buffers.hpp"
#include "kernels/mean_field_rk4.hpp"

namespace velk::kernels {

struct CompatError {
  enum class Kind {
    LengthMismatch,
    Empty,
    NonFiniteValue,
    InvalidBandLabel,
    ParentOutOfRange,
    DimensionMismatch,
    InvalidParameter,
    ZeroSubSteps,
    InvalidClamp,
    DimensionOverflow,
    MeanFieldStep,
    Interrupted,
  };
  Kind kind = Kind::Empty;
  std::string name;
  std::uint64_t expected = 0, actual = 0;  // lengths and dimensions
  std::uint64_t index = 0;                 // element, band or position
  std::uint64_t label = 0;                 // band label or parent index
  std::uint64_t slow_len = 0;
  float value = 0, lower = 0, upper = 0;
  MeanFieldRk4Error mean_field;  // MeanFieldStep

  static CompatError length_mismatch(std::string name, std::uint64_t expected,
                                     std::uint64_t actual);
  static CompatError empty(std::string name);
  static CompatError non_finite_value(std::string name, std::uint64_t index, float value);
  static CompatError invalid_band_label(std::uint64_t index, std::uint64_t label);
  static CompatError parent_out_of_range(std::uint64_t position, std::uint64_t parent,
                                         std::uint64_t slow_len);
  static CompatError dimension_mismatch(std::string name, std::uint64_t expected,
                                        std::uint64_t actual);
  static CompatError invalid_parameter(std::string name, float value);
  static CompatError zero_sub_steps(std::uint64_t band);
  static CompatError invalid_clamp(float lower, float upper);
  static CompatError dimension_overflow(std::string name);
  static CompatError mean_field_step(MeanFieldRk4Error error);
  // The interrupt probe stopped the sub-steps: "interrupted".
  static CompatError interrupted();
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  std::string message() const;
};

// Coupling strength K, amplitude decay and frequency adaptation γ.
struct CompatParams {
  float k = 0;
  float decay = 0;
  float gamma = 0;
};

// ---- multi-rate band kernels ----------------------------------------------------------------

// S_i = Σ_j sin(θj − θi) and C_i = Σ_j cos(θj − θi) over all j (j = i included), through the
// angle-difference identity in float64 (n sin/cos evaluations instead of n² pairs); each within the
// pair-by-pair float32 sum's bound n·ε·Σ|terms|. Outputs have the length of `phase`.
void all_pairs_sums(std::span<const float> phase, std::span<float> s_sum, std::span<float> c_sum);

// All-pairs derivatives in float32 from all_pairs_sums, amplitudes unweighted.
Derivatives32 all_pairs_derivatives(std::span<const float> phase, std::span<const float> amplitude,
                                    std::span<const float> frequency, const CompatParams& params);

// One RK4 step of length h with all_pairs_derivatives.
Oscillators32 single_all_pairs_rk4(const Oscillators32& state, const CompatParams& params, float h);

// Mean-field formulas against a given order parameter (Cn, Sn).
Derivatives32 frozen_order_derivatives(std::span<const float> phase,
                                       std::span<const float> amplitude,
                                       std::span<const float> frequency, const CompatParams& params,
                                       float cn, float sn, float inv_n);

// Band b takes counts[b] RK4 steps of dt / counts[b] against an order parameter refreshed every
// iteration; labels are 0, 1, 2.
std::expected<Oscillators32, CompatError> fused_sub_step_rk4_cpu(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, std::span<const std::uint8_t> freq_band, float dt,
    const CompatParams& params, const std::array<std::uint64_t, 3>& sub_steps);

// sub_steps equal steps of dt / sub_steps, mean-field (step_cpu) or all-pairs.
std::expected<Oscillators32, CompatError> multi_rate_rk4_step_cpu(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, const CompatParams& params, std::uint64_t sub_steps,
    float dt, bool mean_field);

// Mean-field derivatives with each oscillator's natural frequency taken from its band.
std::expected<Derivatives32, CompatError> multi_rate_derivatives_cpu(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, std::span<const std::uint8_t> freq_band,
    const CompatParams& params, const std::array<float, 3>& band_frequencies);

struct CrossBandResult {
  std::vector<float> amplitude;  // modulated fast amplitudes
  std::vector<float> phase;      // copy of the fast phases
};

std::expected<CrossBandResult, CompatError> cross_band_coupling_cpu(
    std::span<const float> slow_phase, std::span<const float> fast_phase,
    std::span<const float> fast_amplitude, std::span<const std::uint64_t> parent_idx,
    float modulation_depth, float lower, float upper);

// One Kuramoto order parameter per consecutive band slice of `phase` (float64 inside).
std::expected<std::vector<float>, CompatError> hierarchical_order_parameter_cpu(
    std::span<const float> phase, std::span<const std::uint64_t> band_sizes);

// ---- discrete delta / theta / gamma step ----------------------------------------------------

// A batch of rows of n = Σ sizes oscillators; bands in the order delta, theta, gamma.
struct DenseBandInputs {
  std::span<const float> phase, amplitude;  // batch × n, row-major
  std::size_t batch = 0;
  std::array<std::span<const float>, 3> frequency;  // n_b each
  std::array<std::span<const float>, 3> weight;     // n_b × n_b each, row-major
  std::array<std::size_t, 3> sizes{};
};

struct DenseStepSettings {
  std::array<float, 3> mu{};  // amplitude targets per band
  float dt = 0.01f;
  float amp_min = 1e-6f;
  float amp_max = 10.0f;
};

struct PacWeights {
  std::span<const float> dt_weight;  // n_θ × 2n_δ
  std::span<const float> dt_bias;    // n_θ
  std::span<const float> tg_weight;  // n_γ × 2n_θ
  std::span<const float> tg_bias;    // n_γ
};

struct PhaseAmplitude32 {
  std::vector<float> phase, amplitude;
};

// Checks every shape and value; returns n.
std::expected<std::size_t, CompatError> validate_dense(const DenseBandInputs& in,
                                                       const DenseStepSettings& settings);

// S_i = Σ_j W(i, j)·sin(θj − θi) over the nb phases of one band for `rows` rows, through the
// identity sin(θj − θi) = sin θj cos θi − cos θj sin θi: one dense float64 product with W for all
// rows, within the pair-by-pair float32 sum's bound. `sc` holds the float64 sines of the band's
// phases, row r at sc + r·row_stride, then their cosines, row r at sc + (rows + r)·row_stride.
// Row r's sums go to out + r·out_stride.
void band_sine_sums(const double* sc, std::size_t row_stride, std::size_t rows, std::span<const float> weight,
                    std::size_t nb, float* out, std::size_t out_stride);

// The base step of already validated inputs.
PhaseAmplitude32 dense_base_step(const DenseBandInputs& in, const DenseStepSettings& settings);
// The same step asking `stop` between pieces of its passes and products; nothing when it said stop.
std::optional<PhaseAmplitude32> dense_base_step(const DenseBandInputs& in, const DenseStepSettings& settings,
                                                InterruptCounter& stop);

// validate_dense, then the base step, then the delta→theta and theta→gamma amplitude gating.
std::expected<PhaseAmplitude32, CompatError> fused_discrete_step_full_cpu(
    const DenseBandInputs& in, const PacWeights& pac, const DenseStepSettings& settings);

}  // namespace velk::kernels
