// Telemetry snapshot and control signals exchanged between a training loop and its controller,
// with their fixed-size float32 vector forms.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/error.hpp"

namespace velk::daemon {

inline constexpr std::size_t STATE_DIM = 32;
inline constexpr std::size_t CONTROL_DIM = 8;

enum class CouplingRegime : std::uint8_t { MeanField = 0, SparseKnn = 1, Full = 2 };

// Exact byte comparison: "full" and "sparse_knn" name their regimes, every other text is mean_field.
CouplingRegime parse_regime(std::string_view name);
const char* regime_name(CouplingRegime r);

using StateVector = std::array<float, STATE_DIM>;
using ControlVector = std::array<float, CONTROL_DIM>;

struct SubconsciousState {
  std::vector<double> r_per_band{0.0, 0.0, 0.0};
  double r_global = 0.0;
  double loss_ema = 0.0;
  double loss_variance = 0.0;
  double grad_norm_ema = 0.0;
  double lr_current = 1e-3;
  double scalr_alpha = 1.0;
  double gpu_temp = 0.0;
  double gpu_util = 0.0;
  double vram_pct = 0.0;
  double cpu_util = 0.0;
  double step_latency_p50 = 0.0;
  double step_latency_p95 = 0.0;
  double throughput = 0.0;
  std::int64_t epoch = 0;
  double timestamp = 0.0;
  CouplingRegime regime = CouplingRegime::MeanField;

  // Position of the timestamp within its day, in [0, 1] (NaN for non-finite timestamps).
  double timestamp_fraction() const;
  // The 32-value controller input vector. Packing cannot fail today; callers treat the error
  // side like any other daemon error.
  std::expected<StateVector, DaemonError> to_tensor() const;
};

struct ControlSignals {
  double suggested_K_min = 0.5;
  double suggested_K_max = 5.0;
  double lr_multiplier = 1.0;
  double regime_mf_weight = 0.33;
  double regime_sk_weight = 0.33;
  double regime_full_weight = 0.34;
  double alert_level = 0.0;
  double coupling_mode_suggestion = 0.0;

  // Decode a controller output: narrow to float32, clamp lr_multiplier into [0.1, 10] and
  // alert_level into [0, 1] (NaN passes), widen back. Needs at least 8 values.
  static std::expected<ControlSignals, DaemonError> from_tensor(std::span<const float> values);
  static std::expected<ControlSignals, DaemonError> from_tensor_f64(std::span<const double> values);

  bool is_finite() const;  // every field finite after rounding to float32
  CouplingRegime preferred_regime() const;
  ControlVector to_tensor() const;
  std::array<double, CONTROL_DIM> fields() const;
};

}  // namespace velk::daemon
