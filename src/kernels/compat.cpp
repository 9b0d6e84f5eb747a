#include "kernels/compat.hpp"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/interrupt.hpp"
#include "base/text.hpp"

namespace velk::kernels {

// ---- CompatError -----------------------------------------------------------------------------

namespace {
CompatError of(CompatError::Kind kind) {
  CompatError e;
  e.kind = kind;
  return e;
}
}  // namespace

CompatError CompatError::length_mismatch(std::string name, std::uint64_t expected,
                                         std::uint64_t actual) {
  auto e = of(Kind::LengthMismatch);
  e.name = std::move(name);
  e.expected = expected;
  e.actual = actual;
  return e;
}
CompatError CompatError::empty(std::string name) {
  auto e = of(Kind::Empty);
  e.name = std::move(name);
  return e;
}
CompatError CompatError::non_finite_value(std::string name, std::uint64_t index, float value) {
  auto e = of(Kind::NonFiniteValue);
  e.name = std::move(name);
  e.index = index;
  e.value = value;
  return e;
}
CompatError CompatError::invalid_band_label(std::uint64_t index, std::uint64_t label) {
  auto e = of(Kind::InvalidBandLabel);
  e.index = index;
  e.label = label;
  return e;
}
CompatError CompatError::parent_out_of_range(std::uint64_t position, std::uint64_t parent,
                                             std::uint64_t slow_len) {
  auto e = of(Kind::ParentOutOfRange);
  e.index = position;
  e.label = parent;
  e.slow_len = slow_len;
  return e;
}
CompatError CompatError::dimension_mismatch(std::string name, std::uint64_t expected,
                                            std::uint64_t actual) {
  auto e = of(Kind::DimensionMismatch);
  e.name = std::move(name);
  e.expected = expected;
  e.actual = actual;
  return e;
}
CompatError CompatError::invalid_parameter(std::string name, float value) {
  auto e = of(Kind::InvalidParameter);
  e.name = std::move(name);
  e.value = value;
  return e;
}
CompatError CompatError::zero_sub_steps(std::uint64_t band) {
  auto e = of(Kind::ZeroSubSteps);
  e.index = band;
  return e;
}
CompatError CompatError::invalid_clamp(float lower, float upper) {
  auto e = of(Kind::InvalidClamp);
  e.lower = lower;
  e.upper = upper;
  return e;
}
CompatError CompatError::dimension_overflow(std::string name) {
  auto e = of(Kind::DimensionOverflow);
  e.name = std::move(name);
  return e;
}
CompatError CompatError::mean_field_step(MeanFieldRk4Error error) {
  auto e = of(Kind::MeanFieldStep);
  e.mean_field = std::move(error);
  return e;
}

CompatError CompatError::interrupted() { return of(Kind::Interrupted); }

std::string CompatError::message() const {
  using std::to_string;
  using text::num;
  switch (kind) {
    case Kind::LengthMismatch:
      return "length mismatch for " + name + ": expected " + to_string(expected) + ", got " +
             to_string(actual);
    case Kind::Empty:
      return name + " must be non-empty";
    case Kind::NonFiniteValue:
      return "non-finite value in " + name + " at index " + to_string(index) + ": " + num(value);
    case Kind::InvalidBandLabel:
      return "invalid band label at index " + to_string(index) + ": " + to_string(label) +
             " (expected 0, 1, or 2)";
    case Kind::ParentOutOfRange:
      return "parent index at position " + to_string(index) + " is " + to_string(label) +
             ", but slow length is " + to_string(slow_len);
    case Kind::DimensionMismatch:
      return "dimension mismatch for " + name + ": expected " + to_string(expected) + ", got " +
             to_string(actual);
    case Kind::InvalidParameter:
      return "invalid parameter " + name + ": " + num(value);
    case Kind::ZeroSubSteps:
      return "sub-step count for band " + to_string(index) + " must be positive";
    case Kind::InvalidClamp:
      return "invalid amplitude clamp [" + num(lower) + ", " + num(upper) + "]";
    case Kind::DimensionOverflow:
      return "dimension overflow while validating " + name;
    case Kind::MeanFieldStep:
      return "mean-field compatibility step failed: " + mean_field.message();
    case Kind::Interrupted:
      return "interrupted";
  }
  return {};
}

// ---- shared validation -------------------------------------------------------------------------

namespace {

using Result = std::expected<void, CompatError>;

Result check_finite(const char* name, std::span<const float> xs) {
  for (std::size_t i = 0; i < xs.size(); ++i)
    if (!std::isfinite(xs[i])) return std::unexpected(CompatError::non_finite_value(name, i, xs[i]));
  return {};
}

Result check_scalar(const char* name, float x) {
  if (!std::isfinite(x)) return std::unexpected(CompatError::non_finite_value(name, 0, x));
  return {};
}

// n ≥ 1, equal lengths, finite values.
Result check_population(std::span<const float> phase, std::span<const float> amplitude,
                        std::span<const float> frequency) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(CompatError::empty("phase"));
  if (amplitude.size() != n)
    return std::unexpected(CompatError::length_mismatch("amplitude", n, amplitude.size()));
  if (frequency.size() != n)
    return std::unexpected(CompatError::length_mismatch("frequency", n, frequency.size()));
  if (auto r = check_finite("phase", phase); !r) return r;
  if (auto r = check_finite("amplitude", amplitude); !r) return r;
  return check_finite("frequency", frequency);
}

Result check_labels(std::span<const std::uint8_t> freq_band, std::size_t n) {
  if (freq_band.size() != n)
    return std::unexpected(CompatError::length_mismatch("freq_band", n, freq_band.size()));
  for (std::size_t i = 0; i < n; ++i)
    if (freq_band[i] > 2) return std::unexpected(CompatError::invalid_band_label(i, freq_band[i]));
  return {};
}

Result check_params(const CompatParams& p) {
  if (auto r = check_scalar("k", p.k); !r) return r;
  if (auto r = check_scalar("decay", p.decay); !r) return r;
  return check_scalar("gamma", p.gamma);
}

Result check_dt(float dt) {
  if (auto r = check_scalar("dt", dt); !r) return r;
  if (!(dt > 0.0f)) return std::unexpected(CompatError::invalid_parameter("dt", dt));
  return {};
}

inline float rk4_combine(float x, float h6, float k1, float k2, float k3, float k4) {
  return x + h6 * (k4 + ((k1 + (k2 + k2)) + (k3 + k3)));
}

// Frozen-order derivative of one oscillator.
struct Deriv1 {
  float dp, da, df;
};
inline Deriv1 frozen_one(float theta, float a, float omega, const CompatParams& p, float kg,
                         float cn, float sn, float inv_n) {
  float s, c;
  ::sincosf(theta, &s, &c);
  const float l = sn * c - cn * s;
  return {p.k * l + omega, p.k * (cn * c + sn * s) - p.decay * a, inv_n * (kg * l)};
}

}  // namespace

// ---- multi-rate band kernels ---------------------------------------------------------------

namespace {

// Pair sums over a block of phases, accumulated in float32 over j in index order:
//   S_i = Σ_j w(i, j)·sin(θj − θi)  (w = 1 when no weights are given), and, with WithCos,
//   C_i = Σ_j cos(θj − θi).
// θi − θj is exactly −(θj − θi) in IEEE arithmetic, and the C library's single-precision sine is
// odd and its cosine even (true of glibc's sinf and sincosf for every finite float32), so one
// call serves both (i, j) and (j, i). Tiles of the upper triangle are visited so that every row
// still receives its terms in ascending j: row block I gets column blocks J < I from the
// transposed tiles (J, I) first, then its own tiles (I, J ≥ I). A non-finite difference is
// evaluated directly for both orders.
constexpr std::size_t kTile = 64;

struct PairTiles {
  // For rows i0 + a and columns j0 + b, with d = θ_{j0+b} − θ_{i0+a}:
  //   ts[b][a], tc[b][a]  the terms of row i0 + a for column j0 + b (sin d, cos d);
  //   us[a][b], uc[a][b]  the terms of row j0 + b for column i0 + a (sin −d, cos −d).
  float ts[kTile][kTile], tc[kTile][kTile], us[kTile][kTile], uc[kTile][kTile];
  float rs[kTile], rc[kTile];
};

template <bool WithCos>
void pair_sums(const float* th, std::size_t n, const float* weight, float* s_sum, float* c_sum,
               PairTiles& t) {
  constexpr std::size_t B = kTile;
  auto& [ts, tc, us, uc, rs, rc] = t;
  auto w = [&](std::size_t i, std::size_t j) { return weight[i * n + j]; };
  std::fill(s_sum, s_sum + n, 0.0f);
  if (WithCos) std::fill(c_sum, c_sum + n, 0.0f);
  for (std::size_t i0 = 0; i0 < n; i0 += B) {
    const std::size_t ni = std::min(B, n - i0);
    for (std::size_t j0 = i0; j0 < n; j0 += B) {
      const std::size_t nj = std::min(B, n - j0);
      const bool diagonal = j0 == i0;
      for (std::size_t a = 0; a < ni; ++a) {
        const float ti = th[i0 + a];
        for (std::size_t b = diagonal ? a : 0; b < nj; ++b) {
          const float d = th[j0 + b] - ti;
          float s, c = 0.0f, s_back, c_back = 0.0f;
          if (WithCos)
            ::sincosf(d, &s, &c);
          else
            s = ::sinf(d);
          if (std::isfinite(d)) {
            s_back = -s;
            c_back = c;
          } else if (WithCos) {
            ::sincosf(ti - th[j0 + b], &s_back, &c_back);
          } else {
            s_back = ::sinf(ti - th[j0 + b]);
          }
          if (weight) {
            ts[b][a] = w(i0 + a, j0 + b) * s;
            us[a][b] = w(j0 + b, i0 + a) * s_back;
          } else {
            ts[b][a] = s;
            us[a][b] = s_back;
          }
          if (WithCos) {
            tc[b][a] = c;
            uc[a][b] = c_back;
          }
        }
      }
      if (diagonal)  // row i0 + a, column i0 + b < i0 + a: computed in row b as its column a
        for (std::size_t a = 1; a < ni; ++a)
          for (std::size_t b = 0; b < a; ++b) {
            ts[b][a] = us[b][a];
            if (WithCos) tc[b][a] = uc[b][a];
          }
      // The inner loops run over the full tile width (a constant, so they vectorise); lanes
      // past the last row add stale tile values into accumulators that are never stored.
      for (std::size_t a = 0; a < ni; ++a) {
        rs[a] = s_sum[i0 + a];
        if (WithCos) rc[a] = c_sum[i0 + a];
      }
      for (std::size_t b = 0; b < nj; ++b) {
        for (std::size_t a = 0; a < B; ++a) rs[a] += ts[b][a];
        if (WithCos)
          for (std::size_t a = 0; a < B; ++a) rc[a] += tc[b][a];
      }
      for (std::size_t a = 0; a < ni; ++a) {
        s_sum[i0 + a] = rs[a];
        if (WithCos) c_sum[i0 + a] = rc[a];
      }
      if (!diagonal) {
        for (std::size_t b = 0; b < nj; ++b) {
          rs[b] = s_sum[j0 + b];
          if (WithCos) rc[b] = c_sum[j0 + b];
        }
        for (std::size_t a = 0; a < ni; ++a) {
          for (std::size_t b = 0; b < B; ++b) rs[b] += us[a][b];
          if (WithCos)
            for (std::size_t b = 0; b < B; ++b) rc[b] += uc[a][b];
        }
        for (std::size_t b = 0; b < nj; ++b) {
          s_sum[j0 + b] = rs[b];
          if (WithCos) c_sum[j0 + b] = rc[b];
        }
      }
    }
  }
}

// The tiles live on the heap: callers may run on threads with small stacks.
std::unique_ptr<PairTiles> make_tiles() { return std::make_unique<PairTiles>(); }

}  // namespace

Derivatives32 all_pairs_derivatives(std::span<const float> phase, std::span<const float> amplitude,
                                    std::span<const float> frequency, const CompatParams& params) {
  const std::size_t n = phase.size();
  const float inv_n = 1.0f / static_cast<float>(n);
  std::vector<float> s_sum(n), c_sum(n);
  pair_sums<true>(phase.data(), n, nullptr, s_sum.data(), c_sum.data(), *make_tiles());
  // One derivative per oscillator of the shortest vector (callers pass equal lengths).
  const std::size_t m = std::min({n, amplitude.size(), frequency.size()});
  Derivatives32 d;
  d.dphase.resize(m);
  d.damplitude.resize(m);
  d.dfrequency.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    const float ms = inv_n * s_sum[i];
    d.dphase[i] = params.k * ms + frequency[i];
    d.damplitude[i] = params.k * (inv_n * c_sum[i]) - params.decay * amplitude[i];
    d.dfrequency[i] = inv_n * (params.gamma * ms);
  }
  return d;
}

namespace {
void stage_into(const Oscillators32& start, const Derivatives32& k, float g, Oscillators32& out) {
  const std::size_t n = start.phase.size();
  out.phase.resize(n);
  out.amplitude.resize(n);
  out.frequency.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.phase[i] = wrap_phase_f32(start.phase[i] + g * k.dphase[i]);
    out.amplitude[i] = floor_zero_f32(start.amplitude[i] + g * k.damplitude[i]);
    out.frequency[i] = start.frequency[i] + g * k.dfrequency[i];
  }
}
}  // namespace

Oscillators32 single_all_pairs_rk4(const Oscillators32& s, const CompatParams& params, float h) {
  const float g = h * 0.5f;
  const Derivatives32 k1 = all_pairs_derivatives(s.phase, s.amplitude, s.frequency, params);
  Oscillators32 stage;
  stage_into(s, k1, g, stage);
  const Derivatives32 k2 = all_pairs_derivatives(stage.phase, stage.amplitude, stage.frequency, params);
  stage_into(s, k2, g, stage);
  const Derivatives32 k3 = all_pairs_derivatives(stage.phase, stage.amplitude, stage.frequency, params);
  stage_into(s, k3, h, stage);
  const Derivatives32 k4 = all_pairs_derivatives(stage.phase, stage.amplitude, stage.frequency, params);
  const float h6 = h / 6.0f;
  const std::size_t n = s.phase.size();
  Oscillators32 out;
  out.phase.resize(n);
  out.amplitude.resize(n);
  out.frequency.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.phase[i] = wrap_phase_f32(
        rk4_combine(s.phase[i], h6, k1.dphase[i], k2.dphase[i], k3.dphase[i], k4.dphase[i]));
    out.amplitude[i] = floor_zero_f32(rk4_combine(s.amplitude[i], h6, k1.damplitude[i],
                                                  k2.damplitude[i], k3.damplitude[i],
                                                  k4.damplitude[i]));
    out.frequency[i] = rk4_combine(s.frequency[i], h6, k1.dfrequency[i], k2.dfrequency[i],
                                   k3.dfrequency[i], k4.dfrequency[i]);
  }
  return out;
}

Derivatives32 frozen_order_derivatives(std::span<const float> phase,
                                       std::span<const float> amplitude,
                                       std::span<const float> frequency, const CompatParams& params,
                                       float cn, float sn, float inv_n) {
  const std::size_t n = std::min({phase.size(), amplitude.size(), frequency.size()});
  const float kg = params.k * params.gamma;
  Derivatives32 d;
  d.dphase.resize(n);
  d.damplitude.resize(n);
  d.dfrequency.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Deriv1 r = frozen_one(phase[i], amplitude[i], frequency[i], params, kg, cn, sn, inv_n);
    d.dphase[i] = r.dp;
    d.damplitude[i] = r.da;
    d.dfrequency[i] = r.df;
  }
  return d;
}

std::expected<Oscillators32, CompatError> fused_sub_step_rk4_cpu(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, std::span<const std::uint8_t> freq_band, float dt,
    const CompatParams& params, const std::array<std::uint64_t, 3>& sub_steps) {
  if (auto r = check_population(phase, amplitude, frequency); !r) return std::unexpected(r.error());
  const std::size_t n = phase.size();
  if (auto r = check_labels(freq_band, n); !r) return std::unexpected(r.error());
  if (auto r = check_params(params); !r) return std::unexpected(r.error());
  if (auto r = check_dt(dt); !r) return std::unexpected(r.error());
  for (std::size_t b = 0; b < 3; ++b)
    if (sub_steps[b] == 0) return std::unexpected(CompatError::zero_sub_steps(b));

  const std::array<float, 3> band_h = {dt / static_cast<float>(sub_steps[0]),
                                       dt / static_cast<float>(sub_steps[1]),
                                       dt / static_cast<float>(sub_steps[2])};
  Oscillators32 w{std::vector<float>(phase.begin(), phase.end()),
                  std::vector<float>(amplitude.begin(), amplitude.end()),
                  std::vector<float>(frequency.begin(), frequency.end())};
  const float inv_n = 1.0f / static_cast<float>(n);
  const double inv_n64 = static_cast<double>(inv_n);
  const float kg = params.k * params.gamma;
  const std::uint64_t iterations = std::max({sub_steps[0], sub_steps[1], sub_steps[2]});
  // Oscillators still stepping; a band drops out once its count is reached.
  std::vector<std::uint32_t> active;
  active.reserve(n);
  for (std::size_t i = 0; i < n; ++i) active.push_back(static_cast<std::uint32_t>(i));
  std::vector<float> updated_p, updated_a, updated_f;

  InterruptCounter stop;
  for (std::uint64_t it = 0; it < iterations; ++it) {
    std::erase_if(active, [&](std::uint32_t i) { return it >= sub_steps[freq_band[i]]; });
    if (active.empty()) break;  // every band has taken all its steps: nothing changes any more
    if (stop.tick(interrupt_work({n + active.size(), 64}))) return std::unexpected(CompatError::interrupted());
    double c_sum = 0.0, s_sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      float s, c;
      ::sincosf(w.phase[j], &s, &c);
      const double a = static_cast<double>(w.amplitude[j]);
      c_sum += a * static_cast<double>(c);
      s_sum += a * static_cast<double>(s);
    }
    const float cn = static_cast<float>(c_sum * inv_n64);
    const float sn = static_cast<float>(s_sum * inv_n64);

    // Every oscillator's stages depend only on itself and the frozen (Cn, Sn); results are
    // written after all active oscillators are computed so the iteration sees one state.
    updated_p.resize(active.size());
    updated_a.resize(active.size());
    updated_f.resize(active.size());
    for (std::size_t q = 0; q < active.size(); ++q) {
      const std::uint32_t i = active[q];
      const float h = band_h[freq_band[i]];
      const float g_half = 0.5f * h;
      const float g_full = 1.0f * h;
      const float p0 = w.phase[i], a0 = w.amplitude[i], f0 = w.frequency[i];
      const Deriv1 k1 = frozen_one(p0, a0, f0, params, kg, cn, sn, inv_n);
      const Deriv1 k2 = frozen_one(wrap_phase_f32(p0 + g_half * k1.dp),
                                   floor_zero_f32(a0 + g_half * k1.da), f0 + g_half * k1.df,
                                   params, kg, cn, sn, inv_n);
      const Deriv1 k3 = frozen_one(wrap_phase_f32(p0 + g_half * k2.dp),
                                   floor_zero_f32(a0 + g_half * k2.da), f0 + g_half * k2.df,
                                   params, kg, cn, sn, inv_n);
      const Deriv1 k4 = frozen_one(wrap_phase_f32(p0 + g_full * k3.dp),
                                   floor_zero_f32(a0 + g_full * k3.da), f0 + g_full * k3.df,
                                   params, kg, cn, sn, inv_n);
      const float h6 = h / 6.0f;
      updated_p[q] = wrap_phase_f32(rk4_combine(p0, h6, k1.dp, k2.dp, k3.dp, k4.dp));
      updated_a[q] = floor_zero_f32(rk4_combine(a0, h6, k1.da, k2.da, k3.da, k4.da));
      updated_f[q] = rk4_combine(f0, h6, k1.df, k2.df, k3.df, k4.df);
    }
    for (std::size_t q = 0; q < active.size(); ++q) {
      const std::uint32_t i = active[q];
      w.phase[i] = updated_p[q];
      w.amplitude[i] = updated_a[q];
      w.frequency[i] = updated_f[q];
    }
  }
  return w;
}

std::expected<Oscillators32, CompatError> multi_rate_rk4_step_cpu(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, const CompatParams& params, std::uint64_t sub_steps,
    float dt, bool mean_field) {
  if (auto r = check_population(phase, amplitude, frequency); !r) return std::unexpected(r.error());
  if (auto r = check_params(params); !r) return std::unexpected(r.error());
  if (auto r = check_dt(dt); !r) return std::unexpected(r.error());
  if (sub_steps == 0) return std::unexpected(CompatError::zero_sub_steps(0));

  const float h = dt / static_cast<float>(sub_steps);
  Oscillators32 w{std::vector<float>(phase.begin(), phase.end()),
                  std::vector<float>(amplitude.begin(), amplitude.end()),
                  std::vector<float>(frequency.begin(), frequency.end())};
  if (mean_field) {
    const MeanFieldParams mp{params.k, params.decay, params.gamma, h};
    MeanFieldRk4Buffers buffers(phase.size());
    const std::uint64_t work = interrupt_work({phase.size(), 64});
    InterruptCounter stop;
    for (std::uint64_t s = 0; s < sub_steps; ++s) {
      if (stop.tick(work)) return std::unexpected(CompatError::interrupted());
      auto next = step_cpu_with_pool(w.phase, w.amplitude, w.frequency, mp, buffers);
      if (!next) return std::unexpected(CompatError::mean_field_step(next.error()));
      w = std::move(*next);
    }
  } else {
    const std::uint64_t work = interrupt_work({phase.size(), phase.size() + 16, 16});
    InterruptCounter stop;
    for (std::uint64_t s = 0; s < sub_steps; ++s) {
      if (stop.tick(work)) return std::unexpected(CompatError::interrupted());
      w = single_all_pairs_rk4(w, params, h);
    }
  }
  return w;
}

std::expected<Derivatives32, CompatError> multi_rate_derivatives_cpu(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, std::span<const std::uint8_t> freq_band,
    const CompatParams& params, const std::array<float, 3>& band_frequencies) {
  if (auto r = check_population(phase, amplitude, frequency); !r) return std::unexpected(r.error());
  const std::size_t n = phase.size();
  if (auto r = check_labels(freq_band, n); !r) return std::unexpected(r.error());
  if (auto r = check_params(params); !r) return std::unexpected(r.error());
  for (std::size_t b = 0; b < 3; ++b)
    if (!std::isfinite(band_frequencies[b]))
      return std::unexpected(
          CompatError::non_finite_value("band_frequencies", b, band_frequencies[b]));

  std::vector<float> omega(n);
  for (std::size_t i = 0; i < n; ++i) omega[i] = band_frequencies[freq_band[i]];
  Derivatives32 d;
  d.dphase.reserve(n);
  d.damplitude.reserve(n);
  d.dfrequency.reserve(n);
  const MeanFieldParams mp{params.k, params.decay, params.gamma, 0.0f};
  mean_field_derivatives_into(phase, amplitude, omega, mp, 1.0f / static_cast<float>(n), d.dphase,
                              d.damplitude, d.dfrequency);
  return d;
}

std::expected<CrossBandResult, CompatError> cross_band_coupling_cpu(
    std::span<const float> slow_phase, std::span<const float> fast_phase,
    std::span<const float> fast_amplitude, std::span<const std::uint64_t> parent_idx,
    float modulation_depth, float lower, float upper) {
  if (slow_phase.empty()) return std::unexpected(CompatError::empty("slow_phase"));
  if (fast_phase.empty()) return std::unexpected(CompatError::empty("fast_phase"));
  const std::size_t f = fast_phase.size();
  if (fast_amplitude.size() != f)
    return std::unexpected(CompatError::length_mismatch("fast_amplitude", f, fast_amplitude.size()));
  if (parent_idx.size() != f)
    return std::unexpected(CompatError::length_mismatch("parent_idx", f, parent_idx.size()));
  if (auto r = check_finite("slow_phase", slow_phase); !r) return std::unexpected(r.error());
  if (auto r = check_finite("fast_phase", fast_phase); !r) return std::unexpected(r.error());
  if (auto r = check_finite("fast_amplitude", fast_amplitude); !r)
    return std::unexpected(r.error());
  if (auto r = check_scalar("modulation_depth", modulation_depth); !r)
    return std::unexpected(r.error());
  if (!(modulation_depth >= 0.0f && modulation_depth <= 1.0f))
    return std::unexpected(CompatError::invalid_parameter("modulation_depth", modulation_depth));
  if (!std::isfinite(lower) || !std::isfinite(upper) || !(lower <= upper))
    return std::unexpected(CompatError::invalid_clamp(lower, upper));

  const std::size_t m = slow_phase.size();
  CrossBandResult out;
  out.amplitude.resize(f);
  for (std::size_t j = 0; j < f; ++j) {
    const std::uint64_t p = parent_idx[j];
    if (p >= m) return std::unexpected(CompatError::parent_out_of_range(j, p, m));
    const float gain = modulation_depth * ::cosf(slow_phase[p] - fast_phase[j]) + 1.0f;
    out.amplitude[j] = clamp_f32(fast_amplitude[j] * gain, lower, upper);
  }
  out.phase.assign(fast_phase.begin(), fast_phase.end());
  return out;
}

std::expected<std::vector<float>, CompatError> hierarchical_order_parameter_cpu(
    std::span<const float> phase, std::span<const std::uint64_t> band_sizes) {
  if (phase.empty()) return std::unexpected(CompatError::empty("phase"));
  if (auto r = check_finite("phase", phase); !r) return std::unexpected(r.error());
  if (band_sizes.empty()) return std::unexpected(CompatError::empty("band_sizes"));
  const std::uint64_t n = phase.size();
  std::vector<float> out;
  out.reserve(band_sizes.size());
  std::uint64_t e = 0;
  for (std::size_t b = 0; b < band_sizes.size(); ++b) {
    const std::uint64_t size = band_sizes[b];
    if (size == 0) return std::unexpected(CompatError::zero_sub_steps(b));
    std::uint64_t end;
    if (__builtin_add_overflow(e, size, &end))
      return std::unexpected(CompatError::dimension_overflow("band_sizes"));
    if (end > n) return std::unexpected(CompatError::dimension_mismatch("band_sizes", end, n));
    double c_sum = 0.0, s_sum = 0.0;
    for (std::uint64_t i = e; i < end; ++i) {
      const double x = static_cast<double>(phase[i]);
      c_sum += std::cos(x);
      s_sum += std::sin(x);
    }
    const double inv = 1.0 / static_cast<double>(size);
    out.push_back(static_cast<float>(std::hypot(inv * c_sum, inv * s_sum)));
    e = end;
  }
  if (e != n) return std::unexpected(CompatError::dimension_mismatch("band_sizes", e, n));
  return out;
}

// ---- discrete delta / theta / gamma step ----------------------------------------------------

std::expected<std::size_t, CompatError> validate_dense(const DenseBandInputs& in,
                                                       const DenseStepSettings& st) {
  if (in.batch == 0) return std::unexpected(CompatError::empty("batch"));
  for (std::size_t b = 0; b < 3; ++b)
    if (in.sizes[b] == 0) return std::unexpected(CompatError::zero_sub_steps(b));
  std::size_t n, total;
  if (__builtin_add_overflow(in.sizes[0], in.sizes[1], &n) ||
      __builtin_add_overflow(n, in.sizes[2], &n))
    return std::unexpected(CompatError::dimension_overflow("band_sizes"));
  if (__builtin_mul_overflow(in.batch, n, &total))
    return std::unexpected(CompatError::dimension_overflow("batch_size"));
  if (in.phase.size() != total)
    return std::unexpected(CompatError::dimension_mismatch("phase", total, in.phase.size()));
  if (auto r = check_finite("phase", in.phase); !r) return std::unexpected(r.error());
  if (in.amplitude.size() != total)
    return std::unexpected(CompatError::dimension_mismatch("amplitude", total, in.amplitude.size()));
  if (auto r = check_finite("amplitude", in.amplitude); !r) return std::unexpected(r.error());
  for (std::size_t b = 0; b < 3; ++b) {
    const std::size_t nb = in.sizes[b];
    if (in.frequency[b].size() != nb)
      return std::unexpected(CompatError::dimension_mismatch("frequency", nb, in.frequency[b].size()));
    std::size_t nb2;
    if (__builtin_mul_overflow(nb, nb, &nb2))
      return std::unexpected(CompatError::dimension_overflow("weight"));
    if (in.weight[b].size() != nb2)
      return std::unexpected(CompatError::dimension_mismatch("weight", nb2, in.weight[b].size()));
    if (auto r = check_finite("frequency", in.frequency[b]); !r) return std::unexpected(r.error());
    if (auto r = check_finite("weight", in.weight[b]); !r) return std::unexpected(r.error());
    if (auto r = check_scalar("mu", st.mu[b]); !r) return std::unexpected(r.error());
  }
  if (auto r = check_dt(st.dt); !r) return std::unexpected(r.error());
  if (!std::isfinite(st.amp_min) || !std::isfinite(st.amp_max) || !(st.amp_min <= st.amp_max))
    return std::unexpected(CompatError::invalid_clamp(st.amp_min, st.amp_max));
  return n;
}

namespace {
// a + (dt·a)·(μ − a·a), clamped.
inline float amplitude_step(float a, float mu, const DenseStepSettings& st) {
  return clamp_f32(a + (st.dt * a) * (mu - a * a), st.amp_min, st.amp_max);
}
}  // namespace

PhaseAmplitude32 dense_base_step(const DenseBandInputs& in, const DenseStepSettings& st) {
  const std::size_t n = in.sizes[0] + in.sizes[1] + in.sizes[2];
  PhaseAmplitude32 out;
  out.phase.resize(in.batch * n);
  out.amplitude.resize(in.batch * n);
  const float dt = st.dt;
  auto tiles = make_tiles();
  std::vector<float> sums(std::max({in.sizes[0], in.sizes[1], in.sizes[2]}));
  for (std::size_t r = 0; r < in.batch; ++r) {
    std::size_t off = r * n;
    for (std::size_t b = 0; b < 3; ++b) {
      const std::size_t nb = in.sizes[b];
      const float* th = in.phase.data() + off;
      const float* amp = in.amplitude.data() + off;
      const float* w = in.weight[b].data();
      const float* f = in.frequency[b].data();
      pair_sums<false>(th, nb, w, sums.data(), nullptr, *tiles);
      for (std::size_t i = 0; i < nb; ++i) {
        const float ti = th[i];
        const float s = sums[i];
        out.phase[off + i] = wrap_phase_f32((dt * s) + (ti + dt * (f[i] * TAU_F32)));
        out.amplitude[off + i] = amplitude_step(amp[i], st.mu[b], st);
      }
      off += nb;
    }
  }
  return out;
}

namespace {

Result check_pac_pair(std::size_t n_out, std::size_t n_in, std::span<const float> weight,
                      std::span<const float> bias) {
  std::size_t len;
  if (__builtin_mul_overflow(n_out, n_in, &len) || __builtin_mul_overflow(len, 2, &len))
    return std::unexpected(CompatError::dimension_overflow("pac_weight"));
  if (weight.size() != len)
    return std::unexpected(CompatError::dimension_mismatch("pac_weight", len, weight.size()));
  if (bias.size() != n_out)
    return std::unexpected(CompatError::dimension_mismatch("pac_bias", n_out, bias.size()));
  if (auto r = check_finite("pac_weight", weight); !r) return r;
  return check_finite("pac_bias", bias);
}

inline float gate(float x) {
  if (x >= 0.0f) return 1.0f / (::expf(-x) + 1.0f);
  const float e = ::expf(x);
  return e / (e + 1.0f);
}

// Gates the amplitudes of the faster band [fast_off, fast_off + n_fast) by the new phases of the
// slower band [slow_off, slow_off + n_slow) of one row.
void gate_band(const float* new_phase, const float* old_amp, float* out_amp, std::size_t slow_off,
               std::size_t n_slow, std::size_t fast_off, std::size_t n_fast,
               std::span<const float> weight, std::span<const float> bias, float mu,
               const DenseStepSettings& st, std::vector<float>& cs, std::vector<float>& sn) {
  cs.resize(n_slow);
  sn.resize(n_slow);
  for (std::size_t k = 0; k < n_slow; ++k) ::sincosf(new_phase[slow_off + k], &sn[k], &cs[k]);
  for (std::size_t i = 0; i < n_fast; ++i) {
    const float* wi = weight.data() + i * 2 * n_slow;
    float x = bias[i];
    for (std::size_t k = 0; k < n_slow; ++k) x = wi[n_slow + k] * sn[k] + (x + wi[k] * cs[k]);
    const float a = gate(x) * old_amp[fast_off + i];
    out_amp[fast_off + i] = amplitude_step(a, mu, st);
  }
}

}  // namespace

std::expected<PhaseAmplitude32, CompatError> fused_discrete_step_full_cpu(
    const DenseBandInputs& in, const PacWeights& pac, const DenseStepSettings& st) {
  auto n = validate_dense(in, st);
  if (!n) return std::unexpected(n.error());
  const std::size_t nd = in.sizes[0], nt = in.sizes[1], ng = in.sizes[2];
  if (auto r = check_pac_pair(nt, nd, pac.dt_weight, pac.dt_bias); !r)
    return std::unexpected(r.error());
  if (auto r = check_pac_pair(ng, nt, pac.tg_weight, pac.tg_bias); !r)
    return std::unexpected(r.error());

  PhaseAmplitude32 out = dense_base_step(in, st);
  std::vector<float> cs, sn;
  for (std::size_t r = 0; r < in.batch; ++r) {
    const std::size_t base = r * *n;
    const float* new_phase = out.phase.data() + base;
    const float* old_amp = in.amplitude.data() + base;
    float* amp = out.amplitude.data() + base;
    gate_band(new_phase, old_amp, amp, 0, nd, nd, nt, pac.dt_weight, pac.dt_bias, st.mu[1], st, cs,
              sn);
    gate_band(new_phase, old_amp, amp, nd, nt, nd + nt, ng, pac.tg_weight, pac.tg_bias, st.mu[2],
              st, cs, sn);
  }
  return out;
}

}  // namespace velk::kernels
