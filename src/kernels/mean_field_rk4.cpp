/*
 * Advances an oscillator population one classical RK4 step in float32 against its own mean field.
 * step_with checks lengths and parameters, then requires the caller's buffer pool to match n. It
 * then alternates four derivative passes with three stage builds: each build writes the pool's
 * stage vectors, and the next derivative pass reads them. Finally it combines k1..k4 into the
 * pool's result vectors. Every pass runs in pieces of kPiece oscillators and, when a counter is
 * given, asks it after each piece. A stop anywhere returns the Interrupted error instead of a
 * partial state.
 */
#include "kernels/mean_field_rk4.hpp"

#include <algorithm>
#include <cmath>

#include "base/maths.hpp"
#include "base/text.hpp"

namespace velk::kernels {

MeanFieldRk4Error MeanFieldRk4Error::length_mismatch(std::uint64_t phase, std::uint64_t amplitude,
                                                     std::uint64_t frequency) {
  MeanFieldRk4Error e;
  e.kind = Kind::LengthMismatch;
  e.phase_len = phase;
  e.amplitude_len = amplitude;
  e.frequency_len = frequency;
  return e;
}
// Returns a default-constructed error; unlike the other factories it sets no kind explicitly.
MeanFieldRk4Error MeanFieldRk4Error::empty() { return {}; }
MeanFieldRk4Error MeanFieldRk4Error::non_finite_parameter(std::string name, float value) {
  MeanFieldRk4Error e;
  e.kind = Kind::NonFiniteParameter;
  e.name = std::move(name);
  e.value = value;
  return e;
}
MeanFieldRk4Error MeanFieldRk4Error::invalid_parameter(std::string name, float value) {
  MeanFieldRk4Error e;
  e.kind = Kind::InvalidParameter;
  e.name = std::move(name);
  e.value = value;
  return e;
}
MeanFieldRk4Error MeanFieldRk4Error::buffer_capacity(std::uint64_t capacity, std::uint64_t n) {
  MeanFieldRk4Error e;
  e.kind = Kind::BufferCapacity;
  e.capacity = capacity;
  e.n = n;
  return e;
}
MeanFieldRk4Error MeanFieldRk4Error::device_read_back() {
  MeanFieldRk4Error e;
  e.kind = Kind::DeviceReadBack;
  return e;
}
MeanFieldRk4Error MeanFieldRk4Error::backend_unavailable(std::string detail) {
  MeanFieldRk4Error e;
  e.kind = Kind::BackendUnavailable;
  e.name = std::move(detail);
  return e;
}
MeanFieldRk4Error MeanFieldRk4Error::device_profiling(std::string detail) {
  MeanFieldRk4Error e;
  e.kind = Kind::DeviceProfiling;
  e.name = std::move(detail);
  return e;
}
MeanFieldRk4Error MeanFieldRk4Error::interrupted() {
  MeanFieldRk4Error e;
  e.kind = Kind::Interrupted;
  return e;
}

std::string MeanFieldRk4Error::message() const {
  using std::to_string;
  switch (kind) {
    case Kind::LengthMismatch:
      return "input length mismatch: phase=" + to_string(phase_len) +
             ", amplitude=" + to_string(amplitude_len) + ", frequency=" + to_string(frequency_len);
    case Kind::Empty:
      return "oscillator population is empty";
    case Kind::NonFiniteParameter:
      return "non-finite parameter: " + name + " = " + text::num(value);
    case Kind::InvalidParameter:
      return "invalid parameter: " + name + " = " + text::num(value);
    case Kind::BufferCapacity:
      return "buffer pool capacity (" + to_string(capacity) + ") does not match oscillator count (" +
             to_string(n) + ")";
    case Kind::DeviceReadBack:
      return "device backend read-back failed";
    case Kind::BackendUnavailable:
      return "backend unavailable: " + name;
    case Kind::DeviceProfiling:
      return "device profiling failed: " + name;
    case Kind::Interrupted:
      return "interrupted";
  }
  return {};
}

namespace {

// Oscillators per piece of a pass between two asks, and the work of one oscillator in a
// derivative pass (a single-precision sine and cosine and a few products) and in a stage or
// combination pass, in interrupt units.
constexpr std::size_t kPiece = std::size_t{1} << 16;
constexpr std::uint64_t kDerivativeWork = 4;
constexpr std::uint64_t kStageWork = 2;

// Returns true to stop. With no counter it never stops. Otherwise the piece length and
// per-oscillator work are folded into interrupt units by interrupt_work, and the counter's tick
// decides.
bool ask(InterruptCounter* stop, std::size_t len, std::uint64_t work) {
  return stop && stop->tick(interrupt_work({len, work}));
}

}  // namespace

// Appends n entries to each output vector instead of overwriting, so step_with clears the pool
// before the first pass. Returns false when stopped, with the appended parts only partly written.
bool mean_field_derivatives_into(std::span<const float> phase, std::span<const float> amplitude,
                                 std::span<const float> frequency, const MeanFieldParams& params,
                                 float inv_n, std::vector<float>& dphase,
                                 std::vector<float>& damplitude, std::vector<float>& dfrequency,
                                 InterruptCounter* stop) {
  // The sums cover the oscillators that have both phase and amplitude, while derivatives are
  // written only for those that also have a frequency. For lengths 5, 5, 3 the sums span 5 and 3
  // entries are written. Indices from n up to n_sum have no slot, so their sine and cosine are
  // computed one at a time.
  const std::size_t n_sum = std::min(phase.size(), amplitude.size());
  const std::size_t n = std::min({phase.size(), amplitude.size(), frequency.size()});
  // The sine and cosine of every phase once (array form), held in the appended parts of dphase
  // and damplitude until the derivatives overwrite them.
  const std::size_t o = dphase.size();
  // `o` keeps dphase's old size so the new sine slots start after any existing entries.
  dphase.resize(o + n);
  damplitude.resize(damplitude.size() + n);
  dfrequency.resize(dfrequency.size() + n);
  float* sn_out = dphase.data() + o;
  float* cs_out = damplitude.data() + damplitude.size() - n;
  float* df_out = dfrequency.data() + dfrequency.size() - n;

  // Population sums in float64, index order, each term from the float32 sine / cosine; the sines
  // and cosines are taken piece by piece just ahead of the sums.
  double c_sum = 0.0, s_sum = 0.0;
  for (std::size_t p = 0; p < n_sum; p += kPiece) {
    const std::size_t end = std::min(n_sum, p + kPiece);
    // Only the part of this piece below n has slots to hold its sines and cosines.
    if (p < n) {
      const std::size_t m = std::min(n, end) - p;
      maths::sincosf(phase.subspan(p, m), std::span(sn_out + p, m), std::span(cs_out + p, m));
    }
    for (std::size_t j = p; j < end; ++j) {
      float s, c;
      if (j < n) {
        s = sn_out[j];
        c = cs_out[j];
      } else {
        maths::sincosf(phase[j], &s, &c);
      }
      const double a = static_cast<double>(amplitude[j]);
      c_sum += a * static_cast<double>(c);
      s_sum += a * static_cast<double>(s);
    }
    if (ask(stop, end - p, kDerivativeWork)) return false;
  }
  // The float64 sums are scaled by 1/n before rounding to float32, so cn and sn are
  // amplitude-weighted means.
  const double inv_n64 = static_cast<double>(inv_n);
  const float cn = static_cast<float>(c_sum * inv_n64);
  const float sn = static_cast<float>(s_sum * inv_n64);

  const float k = params.k, decay = params.decay;
  const float kg = k * params.gamma;
  const float* a = amplitude.data();
  const float* w = frequency.data();
  for (std::size_t p = 0; p < n; p += kPiece) {
    const std::size_t end = std::min(n, p + kPiece);
    for (std::size_t i = p; i < end; ++i) {
      const float s = sn_out[i], c = cs_out[i];
      // Since cn and sn are means, l equals the mean of a_j·sin(θj − θi), and c·cn + s·sn equals
      // the mean of a_j·cos(θj − θi). For n = 1, a = 1, θ = 0: cn = 1, sn = 0, so l = 0 and the
      // amplitude derivative is k − decay.
      const float l = c * sn - s * cn;
      // Each slot is overwritten only after its sine and cosine were read on the line above, so
      // reusing the buffers is safe.
      sn_out[i] = w[i] + k * l;
      cs_out[i] = k * (c * cn + s * sn) - decay * a[i];
      // The frequency derivative is scaled by inv_n on top of the 1/n already inside l.
      df_out[i] = inv_n * (kg * l);
    }
    if (ask(stop, end - p, kStageWork)) return false;
  }
  return true;
}

namespace {

// Checks run in this order: lengths, emptiness, finiteness of k, decay, gamma and dt, then dt > 0.
// For example, dt = 0 passes the finiteness check and is reported here as an invalid dt.
std::expected<void, MeanFieldRk4Error> validate(std::size_t np, std::size_t na, std::size_t nf,
                                                const MeanFieldParams& p) {
  if (np != na || np != nf) return std::unexpected(MeanFieldRk4Error::length_mismatch(np, na, nf));
  if (np == 0) return std::unexpected(MeanFieldRk4Error::empty());
  const std::pair<const char*, float> named[] = {
      {"k", p.k}, {"decay", p.decay}, {"gamma", p.gamma}, {"dt", p.dt}};
  for (const auto& [name, v] : named)
    if (!std::isfinite(v)) return std::unexpected(MeanFieldRk4Error::non_finite_parameter(name, v));
  if (!(p.dt > 0.0f)) return std::unexpected(MeanFieldRk4Error::invalid_parameter("dt", p.dt));
  return {};
}

// stage = (wrap(θ + g·kθ), max(a + g·ka, 0), ω + g·kω)
bool build_stage(std::span<const float> phase, std::span<const float> amplitude,
                 std::span<const float> frequency, const std::vector<float>& kp,
                 const std::vector<float>& ka, const std::vector<float>& kf, float g,
                 MeanFieldRk4Buffers& b, InterruptCounter* stop) {
  // Each build overwrites the previous stage. This is safe because the derivative pass that read
  // that stage has already run.
  const std::size_t n = phase.size();
  b.stage_phase.resize(n);
  b.stage_amplitude.resize(n);
  b.stage_frequency.resize(n);
  float* sp = b.stage_phase.data();
  float* sa = b.stage_amplitude.data();
  float* sf = b.stage_frequency.data();
  for (std::size_t p = 0; p < n; p += kPiece) {
    const std::size_t end = std::min(n, p + kPiece);
    for (std::size_t i = p; i < end; ++i) {
      sp[i] = wrap_phase_f32(phase[i] + g * kp[i]);
      sa[i] = floor_zero_f32(amplitude[i] + g * ka[i]);
      sf[i] = frequency[i] + g * kf[i];
    }
    if (ask(stop, end - p, kStageWork)) return false;
  }
  return true;
}

// Computes x + h/6·(k1 + 2k2 + 2k3 + k4) with a fixed grouping of the additions, which fixes the
// float32 rounding. With x = 0, dt = 1 and all k = 1, the result is 0 + (1/6)·6 = 1.
inline float rk4_combine(float x, float h6, float k1, float k2, float k3, float k4) {
  return x + h6 * (k4 + ((k1 + (k2 + k2)) + (k3 + k3)));
}

}  // namespace

// Validates before allocating the pool, and sizes the pool to phase.size() so the capacity check
// in step_with always passes. The new counter is passed to step_cpu_with_pool on every call.
std::expected<Oscillators32, MeanFieldRk4Error> step_cpu(std::span<const float> phase,
                                                         std::span<const float> amplitude,
                                                         std::span<const float> frequency,
                                                         const MeanFieldParams& params) {
  if (auto ok = validate(phase.size(), amplitude.size(), frequency.size(), params); !ok)
    return std::unexpected(ok.error());
  MeanFieldRk4Buffers buffers(phase.size());
  InterruptCounter stop;
  return step_cpu_with_pool(phase, amplitude, frequency, params, buffers, stop);
}

namespace {

std::expected<Oscillators32, MeanFieldRk4Error> step_with(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, const MeanFieldParams& params, MeanFieldRk4Buffers& b,
    InterruptCounter* stop) {
  const std::size_t n = phase.size();
  if (auto ok = validate(n, amplitude.size(), frequency.size(), params); !ok)
    return std::unexpected(ok.error());
  // The capacity must equal n exactly; a pool built for 100 is rejected for 99 oscillators.
  if (b.capacity != n) return std::unexpected(MeanFieldRk4Error::buffer_capacity(b.capacity, n));

  b.clear();
  // n is at least 1 here, since validate has rejected an empty population.
  const float inv_n = 1.0f / static_cast<float>(n);
  const float dt = params.dt;
  const float h2 = dt * 0.5f;
  const float h6 = dt / 6.0f;

  // The && chain stops at the first pass that reports a stop. The stages use offsets h/2, h/2 and
  // h from the original state, as classical RK4 requires.
  const bool done =
      mean_field_derivatives_into(phase, amplitude, frequency, params, inv_n, b.k1_phase, b.k1_amplitude,
                                  b.k1_frequency, stop) &&
      build_stage(phase, amplitude, frequency, b.k1_phase, b.k1_amplitude, b.k1_frequency, h2, b, stop) &&
      mean_field_derivatives_into(b.stage_phase, b.stage_amplitude, b.stage_frequency, params, inv_n,
                                  b.k2_phase, b.k2_amplitude, b.k2_frequency, stop) &&
      build_stage(phase, amplitude, frequency, b.k2_phase, b.k2_amplitude, b.k2_frequency, h2, b, stop) &&
      mean_field_derivatives_into(b.stage_phase, b.stage_amplitude, b.stage_frequency, params, inv_n,
                                  b.k3_phase, b.k3_amplitude, b.k3_frequency, stop) &&
      build_stage(phase, amplitude, frequency, b.k3_phase, b.k3_amplitude, b.k3_frequency, dt, b, stop) &&
      mean_field_derivatives_into(b.stage_phase, b.stage_amplitude, b.stage_frequency, params, inv_n,
                                  b.k4_phase, b.k4_amplitude, b.k4_frequency, stop);
  if (!done) return std::unexpected(MeanFieldRk4Error::interrupted());

  // The combination reads the original inputs and the four k vectors, and writes only the result
  // vectors.
  b.result_phase.resize(n);
  b.result_amplitude.resize(n);
  b.result_frequency.resize(n);
  for (std::size_t p = 0; p < n; p += kPiece) {
    const std::size_t end = std::min(n, p + kPiece);
    for (std::size_t i = p; i < end; ++i) {
      b.result_phase[i] = wrap_phase_f32(
          rk4_combine(phase[i], h6, b.k1_phase[i], b.k2_phase[i], b.k3_phase[i], b.k4_phase[i]));
      b.result_amplitude[i] = floor_zero_f32(rk4_combine(amplitude[i], h6, b.k1_amplitude[i],
                                                         b.k2_amplitude[i], b.k3_amplitude[i],
                                                         b.k4_amplitude[i]));
      b.result_frequency[i] = rk4_combine(frequency[i], h6, b.k1_frequency[i], b.k2_frequency[i],
                                          b.k3_frequency[i], b.k4_frequency[i]);
    }
    if (ask(stop, end - p, kStageWork)) return std::unexpected(MeanFieldRk4Error::interrupted());
  }
  return Oscillators32{b.result_phase, b.result_amplitude, b.result_frequency};
}

}  // namespace

std::expected<Oscillators32, MeanFieldRk4Error> step_cpu_with_pool(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, const MeanFieldParams& params, MeanFieldRk4Buffers& b) {
  // Without a counter this overload runs all passes to the end and never reports Interrupted.
  return step_with(phase, amplitude, frequency, params, b, nullptr);
}

std::expected<Oscillators32, MeanFieldRk4Error> step_cpu_with_pool(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, const MeanFieldParams& params, MeanFieldRk4Buffers& b,
    InterruptCounter& stop) {
  return step_with(phase, amplitude, frequency, params, b, &stop);
}

}  // namespace velk::kernels
