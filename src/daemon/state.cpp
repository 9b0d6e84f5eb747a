/*
 * Converts daemon state to and from fixed-size float vectors. SubconsciousState::to_tensor packs
 * telemetry into a StateVector in a fixed order, scaling some fields. ControlSignals decodes a
 * float or double control vector with clamping, and fields() and to_tensor write it back out in
 * the same order. Coupling regimes also map to and from their names.
 */
#include "daemon/state.hpp"

#include <cmath>

namespace velk::daemon {

// Any other name, including the empty one, falls back to MeanField.
CouplingRegime parse_regime(std::string_view name) {
  if (name == "full") return CouplingRegime::Full;
  if (name == "sparse_knn") return CouplingRegime::SparseKnn;
  return CouplingRegime::MeanField;
}

const char* regime_name(CouplingRegime r) {
  switch (r) {
    case CouplingRegime::SparseKnn:
      return "sparse_knn";
    case CouplingRegime::Full:
      return "full";
    case CouplingRegime::MeanField:
      break;
  }
  return "mean_field";
}

// fmod keeps the sign of the timestamp, so negative values are shifted up: -3600 gives -3600 +
// 86400 = 82800, a fraction of about 0.958.
double SubconsciousState::timestamp_fraction() const {
  double r = std::fmod(timestamp, 86400.0);
  if (r < 0) r = r + 86400.0;
  return r / 86400.0;
}

std::expected<StateVector, DaemonError> SubconsciousState::to_tensor() const {
  StateVector v{};
  for (std::size_t i = 0; i < 3; ++i)
    v[i] = i < r_per_band.size() ? static_cast<float>(r_per_band[i]) : 0.0f;
  v[3] = static_cast<float>(r_global);
  v[4] = static_cast<float>(loss_ema);
  v[5] = static_cast<float>(loss_variance);
  v[6] = static_cast<float>(grad_norm_ema);
  v[7] = static_cast<float>(lr_current);
  v[8] = static_cast<float>(scalr_alpha);
  // Temperature is divided by 100, and throughput and epoch by 10000, before being narrowed to
  // float.
  v[9] = static_cast<float>(gpu_temp / 100.0);
  v[10] = static_cast<float>(gpu_util);
  v[11] = static_cast<float>(vram_pct);
  v[12] = static_cast<float>(cpu_util);
  v[13] = static_cast<float>(step_latency_p50);
  v[14] = static_cast<float>(step_latency_p95);
  v[15] = static_cast<float>(throughput / 10000.0);
  v[16] = static_cast<float>(static_cast<double>(epoch) / 10000.0);
  // The regime's numeric value is halved.
  v[17] = static_cast<float>(static_cast<double>(static_cast<std::uint8_t>(regime)) * 0.5);
  v[18] = static_cast<float>(timestamp_fraction());
  return v;
}

namespace {

template <class T>
std::expected<ControlSignals, DaemonError> decode(std::span<const T> values) {
  // Needs at least CONTROL_DIM values; any extra ones are ignored.
  if (values.size() < CONTROL_DIM) return std::unexpected(DaemonError::control_length(CONTROL_DIM, values.size()));
  float f[CONTROL_DIM];
  for (std::size_t i = 0; i < CONTROL_DIM; ++i) f[i] = static_cast<float>(values[i]);
  // Clamps the lr multiplier to [0.1, 10] and the alert level to [0, 1], so 25 becomes 10. A NaN
  // fails both comparisons and passes through unchanged.
  if (f[2] < 0.1f)
    f[2] = 0.1f;
  else if (f[2] > 10.0f)
    f[2] = 10.0f;
  if (f[6] < 0.0f)
    f[6] = 0.0f;
  else if (f[6] > 1.0f)
    f[6] = 1.0f;
  ControlSignals c;
  c.suggested_K_min = f[0];
  c.suggested_K_max = f[1];
  c.lr_multiplier = f[2];
  c.regime_mf_weight = f[3];
  c.regime_sk_weight = f[4];
  c.regime_full_weight = f[5];
  c.alert_level = f[6];
  c.coupling_mode_suggestion = f[7];
  return c;
}

}  // namespace

std::expected<ControlSignals, DaemonError> ControlSignals::from_tensor(std::span<const float> values) {
  return decode(values);
}
std::expected<ControlSignals, DaemonError> ControlSignals::from_tensor_f64(
    std::span<const double> values) {
  return decode(values);
}

std::array<double, CONTROL_DIM> ControlSignals::fields() const {
  return {suggested_K_min,    suggested_K_max, lr_multiplier, regime_mf_weight, regime_sk_weight,
          regime_full_weight, alert_level,     coupling_mode_suggestion};
}

bool ControlSignals::is_finite() const {
  // Checks each value after narrowing to float, so a double beyond float range counts as not
  // finite.
  for (double x : fields())
    if (!std::isfinite(static_cast<float>(x))) return false;
  return true;
}

CouplingRegime ControlSignals::preferred_regime() const {
  const double mf = regime_mf_weight, sk = regime_sk_weight, full = regime_full_weight;
  // Only strictly greater weights win, so ties fall back to the earlier regime: with mf = sk =
  // full the result is MeanField, and with sk = full = 0.5 and mf = 0.2 it is SparseKnn.
  if (sk > mf) return full > sk ? CouplingRegime::Full : CouplingRegime::SparseKnn;
  return full > mf ? CouplingRegime::Full : CouplingRegime::MeanField;
}

ControlVector ControlSignals::to_tensor() const {
  ControlVector v{};
  const auto f = fields();
  // Uses the same order as fields() and decode, so from_tensor(to_tensor()) gives back the same
  // values.
  for (std::size_t i = 0; i < CONTROL_DIM; ++i) v[i] = static_cast<float>(f[i]);
  return v;
}

}  // namespace velk::daemon
