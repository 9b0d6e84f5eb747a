/*
 * Float32 compatibility kernels for oscillator populations, each public entry checking its inputs
 * with the shared validators before computing. Mean-field forms obtain all-pairs coupling from
 * population sums of sines and cosines, and RK4 steps combine four slopes over stage states built
 * by scalar or SSE helpers; the fused sub-step kernel advances three frequency bands, each with
 * its own step count, against an order parameter frozen per iteration. Further kernels give
 * per-band derivatives, cross-band amplitude modulation, per-band order parameters and a dense
 * delta/theta/gamma step followed by phase-amplitude gating. Long passes run in pieces and ask an
 * InterruptCounter, returning the Interrupted error when it says stop.
 */
#include "kernels/compat.hpp"

#include <math.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

#include "base/gemm.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/text.hpp"

namespace velk::kernels {

// ---- CompatError -----------------------------------------------------------------------------

namespace {
// Every factory starts from a default error and sets only the fields its kind uses; the rest keep
// their defaults.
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
// ParentOutOfRange reuses index for the fast position and label for the parent value.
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
// Also used for zero band sizes in hierarchical_order_parameter_cpu and validate_dense, with the
// band number in index.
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

// Each case reads the fields its factory filled; MeanFieldStep appends the nested error's own
// message.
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

// The scan stops at the first non-finite entry, so the error names the lowest bad index.
Result check_finite(const char* name, std::span<const float> xs) {
  for (std::size_t i = 0; i < xs.size(); ++i)
    if (!std::isfinite(xs[i])) return std::unexpected(CompatError::non_finite_value(name, i, xs[i]));
  return {};
}

// A scalar is reported as index 0.
Result check_scalar(const char* name, float x) {
  if (!std::isfinite(x)) return std::unexpected(CompatError::non_finite_value(name, 0, x));
  return {};
}

// n ≥ 1, equal lengths, finite values.
Result check_population(std::span<const float> phase, std::span<const float> amplitude,
                        std::span<const float> frequency) {
  const std::size_t n = phase.size();
  // The phase length sets n; amplitude and frequency are compared against it, then the three
  // arrays are scanned for non-finite values in that order.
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
  // Only finiteness is required: k, decay and gamma may be zero or negative.
  if (auto r = check_scalar("k", p.k); !r) return r;
  if (auto r = check_scalar("decay", p.decay); !r) return r;
  return check_scalar("gamma", p.gamma);
}

Result check_dt(float dt) {
  if (auto r = check_scalar("dt", dt); !r) return r;
  // Finiteness is checked first, so an infinite dt is reported as non-finite and zero or a
  // negative dt as an invalid parameter.
  if (!(dt > 0.0f)) return std::unexpected(CompatError::invalid_parameter("dt", dt));
  return {};
}

// Values per piece of a pass between two asks, and the work of one value in interrupt units: a
// single-precision sine and cosine with its sum terms, and an oscillator's four stages.
constexpr std::size_t kPiece = std::size_t{1} << 16;
constexpr std::uint64_t kSincosWork = 4;
constexpr std::uint64_t kStagesWork = 24;

// c_sum += a·c and s_sum += a·s over one piece of n entries, in float64 and index order. Apart
// from the asking around it: inlined there, both sums would live in memory (an ask's or a sine's
// call clobbers every floating-point register), a store and a load in each chain of additions.
[[gnu::noinline]] void amplitude_weighted_sums(const float* a, const float* c, const float* s, std::size_t n,
                                               double& c_sum, double& s_sum) {
  // The sums continue from the values passed in and are written back once, after the loop.
  double cs = c_sum, ss = s_sum;
  for (std::size_t j = 0; j < n; ++j) {
    const double aj = static_cast<double>(a[j]);
    cs += aj * static_cast<double>(c[j]);
    ss += aj * static_cast<double>(s[j]);
  }
  c_sum = cs;
  s_sum = ss;
}

// wrap_phase_f32 of four lanes into *out, with the same bits, as masks without a branch; false
// (nothing written) when a lane needs the library's remainder (|x| at least two turns, or NaN).
inline bool wrap_phase_f32x4(__m128 x, __m128* out) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 tau = _mm_set1_ps(TAU_F32);
  // Clearing the sign bit gives |x|, so one comparison covers both signs; a NaN lane compares
  // false and fails the mask.
  const __m128 ax = _mm_andnot_ps(sign, x);
  if (_mm_movemask_ps(_mm_cmplt_ps(ax, _mm_set1_ps(2.0f * TAU_F32))) != 0xF) return false;
  // |x| or |x| − 2π (not negative), with the sign of x; then 2π more where that is below 0.
  const __m128 below = _mm_cmplt_ps(ax, tau);
  const __m128 r = _mm_or_ps(_mm_or_ps(_mm_and_ps(below, ax), _mm_andnot_ps(below, _mm_sub_ps(ax, tau))),
                             _mm_and_ps(sign, x));
  // For x = −7, |x| is not below 2π, so r = −(7 − 2π) ≈ −0.717, which is negative and becomes ≈
  // 5.566; for x = −0.0, r keeps the sign bit but is not below 0, so −0.0 comes back.
  const __m128 negative = _mm_cmplt_ps(r, _mm_setzero_ps());
  *out = _mm_or_ps(_mm_and_ps(negative, _mm_add_ps(r, tau)), _mm_andnot_ps(negative, r));
  return true;
}

// One stage's state of m oscillators from the start (p0, a0, f0) and a slope (kp, ka, kf) with
// step factor·h: wrap(p0 + g·kp), floor_zero(a0 + g·ka) and f0 + g·kf for g = factor·h, four
// oscillators at a time where their phases need no library remainder.
void stage_state(const float* p0, const float* a0, const float* f0, const float* h, const float* kp, const float* ka,
                 const float* kf, float factor, std::size_t m, float* p, float* a, float* f) {
  // The scalar form of one oscillator, used for a tail of fewer than four and for groups the
  // vector wrap refuses.
  const auto one = [&](std::size_t q) {
    const float g = factor * h[q];
    p[q] = wrap_phase_f32(p0[q] + g * kp[q]);
    a[q] = floor_zero_f32(a0[q] + g * ka[q]);
    f[q] = f0[q] + g * kf[q];
  };
  std::size_t q = 0;
  const __m128 fac = _mm_set1_ps(factor);
  for (; q + 4 <= m; q += 4) {
    // g = factor·h per lane, as the scalar path forms it.
    const __m128 g = _mm_mul_ps(fac, _mm_loadu_ps(h + q));
    __m128 wrapped;
    if (!wrap_phase_f32x4(_mm_add_ps(_mm_loadu_ps(p0 + q), _mm_mul_ps(g, _mm_loadu_ps(kp + q))), &wrapped)) {
      // The whole group of four falls back, so lanes whose phases were in range also take the
      // scalar path.
      for (std::size_t j = q; j < q + 4; ++j) one(j);
      continue;
    }
    _mm_storeu_ps(p + q, wrapped);
    // maxps gives its second operand, 0, for a NaN lane and for −0: floor_zero_f32.
    _mm_storeu_ps(a + q, _mm_max_ps(_mm_add_ps(_mm_loadu_ps(a0 + q), _mm_mul_ps(g, _mm_loadu_ps(ka + q))), _mm_setzero_ps()));
    _mm_storeu_ps(f + q, _mm_add_ps(_mm_loadu_ps(f0 + q), _mm_mul_ps(g, _mm_loadu_ps(kf + q))));
  }
  for (; q < m; ++q) one(q);
}

inline float rk4_combine(float x, float h6, float k1, float k2, float k3, float k4) {
  // The slopes are summed as k4 + ((k1 + 2k2) + 2k3), doubling written as an addition; the vector
  // overload performs the same operations in the same order.
  return x + h6 * (k4 + ((k1 + (k2 + k2)) + (k3 + k3)));
}
inline __m128 rk4_combine(__m128 x, __m128 h6, __m128 k1, __m128 k2, __m128 k3, __m128 k4) {
  return _mm_add_ps(x, _mm_mul_ps(h6, _mm_add_ps(k4, _mm_add_ps(_mm_add_ps(k1, _mm_add_ps(k2, k2)), _mm_add_ps(k3, k3)))));
}

// The RK4 results of m oscillators from their start (p0, a0, f0), step h and slopes k1..k4 of
// each variable: wrap(rk4_combine(p0, h/6, ...)), floor_zero(...) of the amplitude and the plain
// combination of the frequency, four oscillators at a time where their phases need no library
// remainder.
void combine_state(const float* p0, const float* a0, const float* f0, const float* h,
                   const std::array<std::vector<float>, 4>& dp, const std::array<std::vector<float>, 4>& da,
                   const std::array<std::vector<float>, 4>& df, std::size_t m, float* p, float* a, float* f) {
  // Raw pointers to the four slopes of each variable; each slope vector must hold at least m
  // values.
  const float *p1 = dp[0].data(), *p2 = dp[1].data(), *p3 = dp[2].data(), *p4 = dp[3].data();
  const float *a1 = da[0].data(), *a2 = da[1].data(), *a3 = da[2].data(), *a4 = da[3].data();
  const float *f1 = df[0].data(), *f2 = df[1].data(), *f3 = df[2].data(), *f4 = df[3].data();
  const auto one = [&](std::size_t q) {
    const float h6 = h[q] / 6.0f;
    p[q] = wrap_phase_f32(rk4_combine(p0[q], h6, p1[q], p2[q], p3[q], p4[q]));
    a[q] = floor_zero_f32(rk4_combine(a0[q], h6, a1[q], a2[q], a3[q], a4[q]));
    f[q] = rk4_combine(f0[q], h6, f1[q], f2[q], f3[q], f4[q]);
  };
  const auto at = [](const float* x, std::size_t q) { return _mm_loadu_ps(x + q); };
  std::size_t q = 0;
  for (; q + 4 <= m; q += 4) {
    // h/6 is taken by division in both paths, not as a product with a reciprocal.
    const __m128 h6 = _mm_div_ps(at(h, q), _mm_set1_ps(6.0f));
    __m128 wrapped;
    if (!wrap_phase_f32x4(rk4_combine(at(p0, q), h6, at(p1, q), at(p2, q), at(p3, q), at(p4, q)), &wrapped)) {
      for (std::size_t j = q; j < q + 4; ++j) one(j);
      continue;
    }
    _mm_storeu_ps(p + q, wrapped);
    _mm_storeu_ps(a + q, _mm_max_ps(rk4_combine(at(a0, q), h6, at(a1, q), at(a2, q), at(a3, q), at(a4, q)), _mm_setzero_ps()));
    _mm_storeu_ps(f + q, rk4_combine(at(f0, q), h6, at(f1, q), at(f2, q), at(f3, q), at(f4, q)));
  }
  for (; q < m; ++q) one(q);
}

// Frozen-order derivatives of m oscillators from the sines s and cosines c of their phases.
void frozen_into(const float* s, const float* c, const float* a, const float* omega, std::size_t m,
                 const CompatParams& p, float kg, float cn, float sn, float inv_n, float* dp,
                 float* da, float* df) {
  for (std::size_t i = 0; i < m; ++i) {
    // l = Sn·cos θ − Cn·sin θ; with Cn = R cos ψ and Sn = R sin ψ this is R·sin(ψ − θ), the pull
    // toward the mean phase.
    const float l = sn * c[i] - cn * s[i];
    dp[i] = p.k * l + omega[i];
    // The amplitude follows the in-phase projection Cn·cos θ + Sn·sin θ and decays at rate decay.
    da[i] = p.k * (cn * c[i] + sn * s[i]) - p.decay * a[i];
    // kg is the caller's k·gamma, so the frequency slope is k·gamma·l scaled by inv_n.
    df[i] = inv_n * (kg * l);
  }
}

}  // namespace

// ---- multi-rate band kernels ---------------------------------------------------------------

namespace {

// all_pairs_sums, asking `stop` (when given) between pieces of its passes; false when it said stop.
bool all_pairs_sums_asking(std::span<const float> phase, std::span<float> s_sum, std::span<float> c_sum,
                           InterruptCounter* stop) {
  // Uses sin(θj − θi) = cos θi·sin θj − sin θi·cos θj: with the totals P = Σ sin θj and Q = Σ cos
  // θj, s_sum[i] = cos θi·P − sin θi·Q and c_sum[i] is the matching cosine sum, linear in n
  // instead of quadratic; the j = i term adds 0 to s_sum and 1 to c_sum.
  const std::size_t n = phase.size();
  // Sines, cosines and both totals stay in float64; only the per-oscillator sums are rounded to
  // float.
  std::vector<double> th(phase.begin(), phase.end()), sn(n), cs(n);
  auto ask = [&](std::size_t len, std::uint64_t work) { return stop && stop->tick(interrupt_work({len, work})); };
  for (std::size_t j0 = 0; j0 < n; j0 += kPiece) {
    const std::size_t len = std::min(kPiece, n - j0);
    maths::sincos(std::span<const double>(th).subspan(j0, len), std::span(sn).subspan(j0, len),
                  std::span(cs).subspan(j0, len));
    if (ask(len, kSincosWork)) return false;
  }
  // P and Q are each summed in index order in a pass of their own, so their values do not depend
  // on where pieces end.
  double p = 0.0, q = 0.0;
  for (std::size_t j0 = 0; j0 < n; j0 += kPiece) {
    const std::size_t end = std::min(n, j0 + kPiece);
    for (std::size_t j = j0; j < end; ++j) p += sn[j];
    if (ask(end - j0, 1)) return false;
  }
  for (std::size_t j0 = 0; j0 < n; j0 += kPiece) {
    const std::size_t end = std::min(n, j0 + kPiece);
    for (std::size_t j = j0; j < end; ++j) q += cs[j];
    if (ask(end - j0, 1)) return false;
  }
  for (std::size_t i0 = 0; i0 < n; i0 += kPiece) {
    const std::size_t end = std::min(n, i0 + kPiece);
    for (std::size_t i = i0; i < end; ++i) {
      s_sum[i] = static_cast<float>(cs[i] * p - sn[i] * q);
      c_sum[i] = static_cast<float>(cs[i] * q + sn[i] * p);
    }
    if (ask(end - i0, 2)) return false;
  }
  return true;
}

// Returns nothing only when a counter is given and a tick says stop.
std::optional<Derivatives32> all_pairs_derivatives_asking(std::span<const float> phase,
                                                          std::span<const float> amplitude,
                                                          std::span<const float> frequency,
                                                          const CompatParams& params, InterruptCounter* stop) {
  const std::size_t n = phase.size();
  const float inv_n = 1.0f / static_cast<float>(n);
  std::vector<float> s_sum(n), c_sum(n);
  if (!all_pairs_sums_asking(phase, s_sum, c_sum, stop)) return std::nullopt;
  // One derivative per oscillator of the shortest vector (callers pass equal lengths).
  const std::size_t m = std::min({n, amplitude.size(), frequency.size()});
  Derivatives32 d;
  d.dphase.resize(m);
  d.damplitude.resize(m);
  d.dfrequency.resize(m);
  for (std::size_t i0 = 0; i0 < m; i0 += kPiece) {
    const std::size_t end = std::min(m, i0 + kPiece);
    for (std::size_t i = i0; i < end; ++i) {
      // ms is the mean of sin(θj − θi): dphase = k·ms + frequency, damplitude = k·(mean cosine) −
      // decay·a, dfrequency = gamma·ms / n.
      const float ms = inv_n * s_sum[i];
      d.dphase[i] = params.k * ms + frequency[i];
      d.damplitude[i] = params.k * (inv_n * c_sum[i]) - params.decay * amplitude[i];
      d.dfrequency[i] = inv_n * (params.gamma * ms);
    }
    if (stop && stop->tick(interrupt_work({end - i0, 2}))) return std::nullopt;
  }
  return d;
}

}  // namespace

void all_pairs_sums(std::span<const float> phase, std::span<float> s_sum, std::span<float> c_sum) {
  // Without a counter no tick is made, so the sums always complete.
  all_pairs_sums_asking(phase, s_sum, c_sum, nullptr);
}

Derivatives32 all_pairs_derivatives(std::span<const float> phase, std::span<const float> amplitude,
                                    std::span<const float> frequency, const CompatParams& params) {
  // Without a counter the helper never stops, so the optional always holds a value.
  return *all_pairs_derivatives_asking(phase, amplitude, frequency, params, nullptr);
}

namespace {
void stage_into(const Oscillators32& start, const Derivatives32& k, float g, Oscillators32& out) {
  // The length comes from the start's phases; every derivative vector must be at least that long.
  const std::size_t n = start.phase.size();
  out.phase.resize(n);
  out.amplitude.resize(n);
  out.frequency.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Phases are wrapped and amplitudes floored at 0 at every stage, as in the final combination.
    out.phase[i] = wrap_phase_f32(start.phase[i] + g * k.dphase[i]);
    out.amplitude[i] = floor_zero_f32(start.amplitude[i] + g * k.damplitude[i]);
    out.frequency[i] = start.frequency[i] + g * k.dfrequency[i];
  }
}

// single_all_pairs_rk4 asking `stop` (when given) inside each evaluation and after each pass.
std::optional<Oscillators32> all_pairs_rk4_asking(const Oscillators32& s, const CompatParams& params, float h,
                                                  InterruptCounter* stop) {
  // Classic RK4: k1 at the start, k2 at start + (h/2)·k1, k3 at start + (h/2)·k2, k4 at start +
  // h·k3; every stage is built from the start, reusing one buffer.
  const float g = h * 0.5f;
  const std::size_t n = s.phase.size();
  // Each ask charges a pass over n oscillators at two units each.
  auto ask = [&] { return stop && stop->tick(interrupt_work({n, 2})); };
  const auto k1 = all_pairs_derivatives_asking(s.phase, s.amplitude, s.frequency, params, stop);
  if (!k1) return std::nullopt;
  Oscillators32 stage;
  stage_into(s, *k1, g, stage);
  if (ask()) return std::nullopt;
  const auto k2 = all_pairs_derivatives_asking(stage.phase, stage.amplitude, stage.frequency, params, stop);
  if (!k2) return std::nullopt;
  stage_into(s, *k2, g, stage);
  if (ask()) return std::nullopt;
  const auto k3 = all_pairs_derivatives_asking(stage.phase, stage.amplitude, stage.frequency, params, stop);
  if (!k3) return std::nullopt;
  stage_into(s, *k3, h, stage);
  if (ask()) return std::nullopt;
  const auto k4 = all_pairs_derivatives_asking(stage.phase, stage.amplitude, stage.frequency, params, stop);
  if (!k4) return std::nullopt;
  const float h6 = h / 6.0f;
  Oscillators32 out;
  out.phase.resize(n);
  out.amplitude.resize(n);
  out.frequency.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.phase[i] = wrap_phase_f32(
        rk4_combine(s.phase[i], h6, k1->dphase[i], k2->dphase[i], k3->dphase[i], k4->dphase[i]));
    out.amplitude[i] = floor_zero_f32(rk4_combine(s.amplitude[i], h6, k1->damplitude[i],
                                                  k2->damplitude[i], k3->damplitude[i],
                                                  k4->damplitude[i]));
    out.frequency[i] = rk4_combine(s.frequency[i], h6, k1->dfrequency[i], k2->dfrequency[i],
                                   k3->dfrequency[i], k4->dfrequency[i]);
  }
  if (ask()) return std::nullopt;
  return out;
}
}  // namespace

Oscillators32 single_all_pairs_rk4(const Oscillators32& s, const CompatParams& params, float h) {
  // With no counter the helper cannot stop, so the optional always holds the result.
  return *all_pairs_rk4_asking(s, params, h, nullptr);
}

Derivatives32 frozen_order_derivatives(std::span<const float> phase,
                                       std::span<const float> amplitude,
                                       std::span<const float> frequency, const CompatParams& params,
                                       float cn, float sn, float inv_n) {
  // Works over the shortest of the three inputs, so a shorter amplitude or frequency array
  // truncates the output.
  const std::size_t n = std::min({phase.size(), amplitude.size(), frequency.size()});
  Derivatives32 d;
  d.dphase.resize(n);
  d.damplitude.resize(n);
  d.dfrequency.resize(n);
  // The sines and cosines go through dphase and damplitude, which the derivatives then overwrite.
  maths::sincosf(phase.first(n), d.dphase, d.damplitude);
  // kg is formed here as k·gamma, while cn, sn and inv_n come from the caller, so no order
  // parameter is computed in this call.
  frozen_into(d.dphase.data(), d.damplitude.data(), amplitude.data(), frequency.data(), n, params,
              params.k * params.gamma, cn, sn, inv_n, d.dphase.data(), d.damplitude.data(),
              d.dfrequency.data());
  return d;
}

std::expected<Oscillators32, CompatError> fused_sub_step_rk4_cpu(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, std::span<const std::uint8_t> freq_band, float dt,
    const CompatParams& params, const std::array<std::uint64_t, 3>& sub_steps) {
  // Checks run as population, labels, parameters, dt, then step counts, and the first failure is
  // returned.
  if (auto r = check_population(phase, amplitude, frequency); !r) return std::unexpected(r.error());
  const std::size_t n = phase.size();
  if (auto r = check_labels(freq_band, n); !r) return std::unexpected(r.error());
  if (auto r = check_params(params); !r) return std::unexpected(r.error());
  if (auto r = check_dt(dt); !r) return std::unexpected(r.error());
  for (std::size_t b = 0; b < 3; ++b)
    if (sub_steps[b] == 0) return std::unexpected(CompatError::zero_sub_steps(b));

  // Each band covers dt in its own number of equal sub-steps: dt = 0.01 with counts {4, 2, 1}
  // gives h = 0.0025, 0.005 and 0.01.
  const std::array<float, 3> band_h = {dt / static_cast<float>(sub_steps[0]),
                                       dt / static_cast<float>(sub_steps[1]),
                                       dt / static_cast<float>(sub_steps[2])};
  Oscillators32 w{std::vector<float>(phase.begin(), phase.end()),
                  std::vector<float>(amplitude.begin(), amplitude.end()),
                  std::vector<float>(frequency.begin(), frequency.end())};
  const float inv_n = 1.0f / static_cast<float>(n);
  const double inv_n64 = static_cast<double>(inv_n);
  const float kg = params.k * params.gamma;
  // The loop runs as many iterations as the largest count.
  const std::uint64_t iterations = std::max({sub_steps[0], sub_steps[1], sub_steps[2]});
  // Oscillators still stepping; a band drops out once its count is reached.
  std::vector<std::uint32_t> active;
  active.reserve(n);
  for (std::size_t i = 0; i < n; ++i) active.push_back(static_cast<std::uint32_t>(i));
  // The sines and cosines of the whole state, then the active oscillators' working vectors.
  std::vector<float> sn_all(n), cs_all(n);
  // Gather buffers need only one piece: at most kPiece and at most n values.
  const std::size_t piece = std::min(n, kPiece);
  std::vector<float> p0(piece), a0(piece), f0(piece), h(piece), s(piece), c(piece), p(piece), a(piece), f(piece);
  std::array<std::vector<float>, 4> dp, da, df;  // k1..k4 of each variable
  for (auto* v : {&dp, &da, &df})
    for (auto& x : *v) x.resize(piece);

  InterruptCounter stop;
  for (std::uint64_t it = 0; it < iterations; ++it) {
    // At iteration it an oscillator stays only while it is below its band's count; with counts {4,
    // 2, 1}, iteration 1 drops band 2, iteration 2 drops band 1 and iteration 3 steps band 0
    // alone. As it only grows, a dropped oscillator never returns.
    std::erase_if(active, [&](std::uint32_t i) { return it >= sub_steps[freq_band[i]]; });
    if (active.empty()) break;  // every band has taken all its steps: nothing changes any more
    // Charged per iteration for the order-parameter pass over n and the stages of the active
    // oscillators.
    if (stop.tick(interrupt_work({n + active.size(), 64}))) return std::unexpected(CompatError::interrupted());
    // The order parameter in float64, index order, over pieces of the state between asks.
    double c_sum = 0.0, s_sum = 0.0;
    // The sums run over all n oscillators, finished bands included, each phasor weighted by its
    // amplitude; sn_all and cs_all keep every sine and cosine for the gathers below.
    for (std::size_t j0 = 0; j0 < n; j0 += kPiece) {
      const std::size_t len = std::min(kPiece, n - j0);
      maths::sincosf(std::span<const float>(w.phase).subspan(j0, len), std::span(sn_all.data() + j0, len),
                     std::span(cs_all.data() + j0, len));
      amplitude_weighted_sums(w.amplitude.data() + j0, cs_all.data() + j0, sn_all.data() + j0, len, c_sum, s_sum);
      if (stop.tick(interrupt_work({len, kSincosWork}))) return std::unexpected(CompatError::interrupted());
    }
    // Cn = Σ a·cos θ / n and Sn likewise, rounded to float once and held fixed through the
    // iteration.
    const float cn = static_cast<float>(c_sum * inv_n64);
    const float sn = static_cast<float>(s_sum * inv_n64);

    // Every oscillator's stages depend only on itself and the frozen (Cn, Sn), so the active
    // oscillators run in pieces between asks, each through its four stages; an oscillator's
    // result is written over its own entry only, which no other oscillator of the iteration reads.
    const std::size_t m_all = active.size();
    for (std::size_t q0 = 0; q0 < m_all; q0 += kPiece) {
      const std::size_t m = std::min(kPiece, m_all - q0);
      // act maps the piece position q to the oscillator index i; the gathers copy the start state,
      // the band's h and the sine and cosine already computed.
      const std::uint32_t* act = active.data() + q0;
      for (std::size_t q = 0; q < m; ++q) {
        const std::uint32_t i = act[q];
        p0[q] = w.phase[i];
        a0[q] = w.amplitude[i];
        f0[q] = w.frequency[i];
        h[q] = band_h[freq_band[i]];
        s[q] = sn_all[i];
        c[q] = cs_all[i];
      }
      // k1 from the state; stages with 0.5·h, 0.5·h and 1.0·h.
      frozen_into(s.data(), c.data(), a0.data(), f0.data(), m, params, kg, cn, sn, inv_n, dp[0].data(),
                  da[0].data(), df[0].data());
      const float factors[3] = {0.5f, 0.5f, 1.0f};
      for (int stage = 0; stage < 3; ++stage) {
        const float factor = factors[stage];
        // Stage 0 builds from k1 the state whose slope is k2, and so on; frozen_into below writes
        // that slope into the next slot.
        stage_state(p0.data(), a0.data(), f0.data(), h.data(), dp[stage].data(), da[stage].data(), df[stage].data(),
                    factor, m, p.data(), a.data(), f.data());
        // The stage phases' sines and cosines overwrite s and c, which k1 no longer needs.
        maths::sincosf(std::span<const float>(p.data(), m), std::span(s.data(), m), std::span(c.data(), m));
        frozen_into(s.data(), c.data(), a.data(), f.data(), m, params, kg, cn, sn, inv_n, dp[stage + 1].data(),
                    da[stage + 1].data(), df[stage + 1].data());
      }
      // The combined states (the stage buffers are free again), then each over its own entry.
      combine_state(p0.data(), a0.data(), f0.data(), h.data(), dp, da, df, m, p.data(), a.data(), f.data());
      for (std::size_t q = 0; q < m; ++q) {
        const std::uint32_t i = act[q];
        // Written only after the whole piece was combined; with Cn and Sn frozen, later pieces do
        // not depend on these writes.
        w.phase[i] = p[q];
        w.amplitude[i] = a[q];
        w.frequency[i] = f[q];
      }
      if (stop.tick(interrupt_work({m, kStagesWork}))) return std::unexpected(CompatError::interrupted());
    }
  }
  // Oscillators of bands that finished early keep the state of their last sub-step.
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

  // Every oscillator shares one step h = dt / sub_steps.
  const float h = dt / static_cast<float>(sub_steps);
  Oscillators32 w{std::vector<float>(phase.begin(), phase.end()),
                  std::vector<float>(amplitude.begin(), amplitude.end()),
                  std::vector<float>(frequency.begin(), frequency.end())};
  if (mean_field) {
    const MeanFieldParams mp{params.k, params.decay, params.gamma, h};
    // One scratch set serves every sub-step, the population size being fixed.
    MeanFieldRk4Buffers buffers(phase.size());
    const std::uint64_t work = interrupt_work({phase.size(), 64});
    InterruptCounter stop;
    for (std::uint64_t s = 0; s < sub_steps; ++s) {
      if (stop.tick(work)) return std::unexpected(CompatError::interrupted());
      // An interruption inside the step becomes this module's Interrupted error; any other failure
      // is wrapped as MeanFieldStep.
      auto next = step_cpu_with_pool(w.phase, w.amplitude, w.frequency, mp, buffers, stop);
      if (!next && next.error().is_interrupted()) return std::unexpected(CompatError::interrupted());
      if (!next) return std::unexpected(CompatError::mean_field_step(next.error()));
      w = std::move(*next);
    }
  } else {
    const std::uint64_t work = interrupt_work({phase.size(), 64});  // O(n) per step: the identity form
    InterruptCounter stop;
    for (std::uint64_t s = 0; s < sub_steps; ++s) {
      if (stop.tick(work)) return std::unexpected(CompatError::interrupted());
      // The all-pairs RK4 shares this counter; its only empty result is a stop.
      auto next = all_pairs_rk4_asking(w, params, h, &stop);
      if (!next) return std::unexpected(CompatError::interrupted());
      w = std::move(*next);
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

  // omega gives each oscillator its band's frequency, label 2 taking band_frequencies[2]; omega,
  // not the frequency argument, is what the derivatives receive.
  std::vector<float> omega(n);
  InterruptCounter stop;
  for (std::size_t i0 = 0; i0 < n; i0 += kPiece) {
    const std::size_t end = std::min(n, i0 + kPiece);
    for (std::size_t i = i0; i < end; ++i) omega[i] = band_frequencies[freq_band[i]];
    if (stop.tick(end - i0)) return std::unexpected(CompatError::interrupted());
  }
  Derivatives32 d;
  d.dphase.reserve(n);
  d.damplitude.reserve(n);
  d.dfrequency.reserve(n);
  // The step field is 0: only derivatives are computed.
  const MeanFieldParams mp{params.k, params.decay, params.gamma, 0.0f};
  // A false return is reported as Interrupted.
  if (!mean_field_derivatives_into(phase, amplitude, omega, mp, 1.0f / static_cast<float>(n), d.dphase,
                                   d.damplitude, d.dfrequency, &stop))
    return std::unexpected(CompatError::interrupted());
  return d;
}

std::expected<CrossBandResult, CompatError> cross_band_coupling_cpu(
    std::span<const float> slow_phase, std::span<const float> fast_phase,
    std::span<const float> fast_amplitude, std::span<const std::uint64_t> parent_idx,
    float modulation_depth, float lower, float upper) {
  // Both phase arrays must be non-empty; the fast arrays and parent indices share the fast length.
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
  // Depth in [0, 1] keeps the factor 1 + depth·cos(...) within [1 − depth, 1 + depth], never
  // negative.
  if (!(modulation_depth >= 0.0f && modulation_depth <= 1.0f))
    return std::unexpected(CompatError::invalid_parameter("modulation_depth", modulation_depth));
  if (!std::isfinite(lower) || !std::isfinite(upper) || !(lower <= upper))
    return std::unexpected(CompatError::invalid_clamp(lower, upper));

  const std::size_t m = slow_phase.size();
  InterruptCounter stop;
  // Every parent index is checked before any is used, so the pass below never reads outside
  // slow_phase.
  for (std::size_t j0 = 0; j0 < f; j0 += kPiece) {
    const std::size_t end = std::min(f, j0 + kPiece);
    for (std::size_t j = j0; j < end; ++j)
      if (parent_idx[j] >= m) return std::unexpected(CompatError::parent_out_of_range(j, parent_idx[j], m));
    if (stop.tick(end - j0)) return std::unexpected(CompatError::interrupted());
  }
  CrossBandResult out;
  out.amplitude.resize(f);
  float* amp = out.amplitude.data();
  // Piece by piece: the differences, their cosines in place, the modulated amplitudes.
  for (std::size_t j0 = 0; j0 < f; j0 += kPiece) {
    const std::size_t len = std::min(kPiece, f - j0);
    // The phase difference is stored in amp, then replaced by its cosine in place.
    for (std::size_t j = j0; j < j0 + len; ++j) amp[j] = slow_phase[parent_idx[j]] - fast_phase[j];
    maths::cosf(std::span<const float>(amp + j0, len), std::span<float>(amp + j0, len));
    // Depth 0.5 with the fast phase equal to its parent's gives cos 0 = 1 and 1.5·a; half a turn
    // apart gives 0.5·a, both before the clamp.
    for (std::size_t j = j0; j < j0 + len; ++j)
      amp[j] = clamp_f32(fast_amplitude[j] * (modulation_depth * amp[j] + 1.0f), lower, upper);
    if (stop.tick(interrupt_work({len, kSincosWork}))) return std::unexpected(CompatError::interrupted());
  }
  // Phases pass through unchanged.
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
  // e is the start of the current band; bands are consecutive slices of phase in the given order.
  std::uint64_t e = 0;
  InterruptCounter stop;
  for (std::size_t b = 0; b < band_sizes.size(); ++b) {
    const std::uint64_t size = band_sizes[b];
    // A band of size zero is refused, with the ZeroSubSteps kind and the band number.
    if (size == 0) return std::unexpected(CompatError::zero_sub_steps(b));
    std::uint64_t end;
    if (__builtin_add_overflow(e, size, &end))
      return std::unexpected(CompatError::dimension_overflow("band_sizes"));
    // Sizes {3, 5} over 8 phases give bands [0, 3) and [3, 8); an end past n fails at once, and a
    // total short of n fails after the loop.
    if (end > n) return std::unexpected(CompatError::dimension_mismatch("band_sizes", end, n));
    // Four interleaved partial sums of each, combined as (0 + 1) + (2 + 3).
    double cp[4] = {0.0, 0.0, 0.0, 0.0}, sp[4] = {0.0, 0.0, 0.0, 0.0};
    constexpr std::size_t kChunk = 512;  // a multiple of 4: element i - e is in partial sum (i - e) % 4
    double x[kChunk], sn[kChunk], cs[kChunk];
    for (std::uint64_t i0 = e; i0 < end; i0 += kChunk) {
      // A full chunk's work is charged even for a shorter last chunk.
      if (stop.tick(kChunk * kSincosWork)) return std::unexpected(CompatError::interrupted());
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - i0));
      for (std::size_t q = 0; q < len; ++q) x[q] = static_cast<double>(phase[i0 + q]);
      maths::sincos(std::span<const double>(x, len), std::span(sn, len), std::span(cs, len));
      for (std::size_t q = 0; q < len; ++q) {
        cp[q % 4] += cs[q];
        sp[q % 4] += sn[q];
      }
    }
    // The fixed combining order, with the chunk length a multiple of 4, makes the sums independent
    // of how the band splits into chunks.
    const double c_sum = (cp[0] + cp[1]) + (cp[2] + cp[3]);
    const double s_sum = (sp[0] + sp[1]) + (sp[2] + sp[3]);
    const double inv = 1.0 / static_cast<double>(size);
    // R = |mean of e^{iθ}| over the band, from hypot of the mean cosine and sine; a band of equal
    // phases gives 1.
    out.push_back(static_cast<float>(std::hypot(inv * c_sum, inv * s_sum)));
    e = end;
  }
  if (e != n) return std::unexpected(CompatError::dimension_mismatch("band_sizes", e, n));
  return out;
}

// ---- discrete delta / theta / gamma step ----------------------------------------------------

std::expected<std::size_t, CompatError> validate_dense(const DenseBandInputs& in,
                                                       const DenseStepSettings& st) {
  // Each batch row holds the three bands side by side, n = sum of sizes; phase and amplitude hold
  // batch·n values and each band has nb frequencies and an nb × nb weight. Sizes {2, 3, 4} with
  // batch 5 give n = 9, 45 phases and weights of 4, 9 and 16 entries.
  if (in.batch == 0) return std::unexpected(CompatError::empty("batch"));
  for (std::size_t b = 0; b < 3; ++b)
    if (in.sizes[b] == 0) return std::unexpected(CompatError::zero_sub_steps(b));
  std::size_t n, total;
  // Sums and products are checked for overflow before any length is compared.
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
  // Both bounds must be finite and ordered; equal bounds are accepted.
  if (!std::isfinite(st.amp_min) || !std::isfinite(st.amp_max) || !(st.amp_min <= st.amp_max))
    return std::unexpected(CompatError::invalid_clamp(st.amp_min, st.amp_max));
  // Returns n, the oscillators per row, for the caller's row offsets.
  return n;
}

namespace {
// a + (dt·a)·(μ − a·a), clamped.
inline float amplitude_step(float a, float mu, const DenseStepSettings& st) {
  // a = 0.5, mu = 1, dt = 0.1 give 0.5 + 0.05·0.75 = 0.5375 before the clamp.
  return clamp_f32(a + (st.dt * a) * (mu - a * a), st.amp_min, st.amp_max);
}
}  // namespace

namespace {

// band_sine_sums asking `stop` (when given) between pieces of its product and of its rows.
bool band_sine_sums_with(const double* sc, std::size_t row_stride, std::size_t rows, std::span<const float> weight,
                         std::size_t nb, float* out, std::size_t out_stride, InterruptCounter* stop) {
  // [P; Q] = [sin; cos] W^T, one product for both: P_ri = Σ_j W(i, j) sin θ_rj, Q_ri likewise.
  std::vector<double> w(weight.begin(), weight.end()), pq(2 * rows * nb);
  // pq holds P in its first rows·nb values and Q after them, one row of nb sums per batch row.
  if (!stop)
    gemm(2 * rows, nb, nb, rows_of(sc, row_stride), transposed(w.data(), nb), pq.data(), nb);
  else if (!gemm_asking(*stop, 2 * rows, nb, nb, rows_of(sc, row_stride), transposed(w.data(), nb), pq.data(), nb))
    return false;
  const double* p = pq.data();
  const double* q = pq.data() + rows * nb;
  // Cosine rows start rows·row_stride after the sine rows, the layout dense_base_step_with writes.
  const double* cs = sc + rows * row_stride;
  for (std::size_t r = 0; r < rows; ++r) {
    const double* s_r = sc + r * row_stride;
    const double* c_r = cs + r * row_stride;
    float* o = out + r * out_stride;
    // cos θi·P_i − sin θi·Q_i = Σ_j W(i, j) sin(θj − θi), the band's weighted pull on oscillator
    // i.
    for (std::size_t i = 0; i < nb; ++i) o[i] = static_cast<float>(c_r[i] * p[r * nb + i] - s_r[i] * q[r * nb + i]);
    if (stop && stop->tick(nb + 1)) return false;
  }
  return true;
}

// dense_base_step asking `stop` (when given) between pieces of its passes; nothing when it said stop.
std::optional<PhaseAmplitude32> dense_base_step_with(const DenseBandInputs& in, const DenseStepSettings& st,
                                                     InterruptCounter* stop) {
  // Sizes are used as given; validate_dense is where their sums and products are checked for
  // overflow.
  const std::size_t n = in.sizes[0] + in.sizes[1] + in.sizes[2];
  const std::size_t total = in.batch * n;
  PhaseAmplitude32 out;
  out.phase.resize(total);
  out.amplitude.resize(total);
  const float dt = st.dt;
  // The sine and cosine of every phase in float64 (the rows of sines, then the rows of cosines),
  // then each band's sums S (held in out.phase).
  std::vector<double> th(in.phase.begin(), in.phase.end()), sc(2 * total);
  // sc holds every sine first and every cosine at offset total, in float64.
  for (std::size_t j0 = 0; j0 < total; j0 += kPiece) {
    const std::size_t len = std::min(kPiece, total - j0);
    maths::sincos(std::span<const double>(th).subspan(j0, len), std::span(sc.data() + j0, len),
                  std::span(sc.data() + total + j0, len));
    if (stop && stop->tick(interrupt_work({len, kSincosWork}))) return std::nullopt;
  }
  std::size_t off = 0;
  for (std::size_t b = 0; b < 3; ++b) {
    // Each band's block starts at its offset in a row; with row stride n one call covers that band
    // in every batch row.
    if (!band_sine_sums_with(sc.data() + off, n, in.batch, in.weight[b], in.sizes[b], out.phase.data() + off, n,
                             stop))
      return std::nullopt;
    off += in.sizes[b];
  }
  for (std::size_t r = 0; r < in.batch; ++r) {
    off = r * n;
    for (std::size_t b = 0; b < 3; ++b) {
      const std::size_t nb = in.sizes[b];
      const float* th32 = in.phase.data() + off;
      const float* amp = in.amplitude.data() + off;
      const float* f = in.frequency[b].data();
      float* ph = out.phase.data() + off;
      float* am = out.amplitude.data() + off;
      for (std::size_t i = 0; i < nb; ++i) {
        // New phase = θ + dt·(S + 2πf), grouped as (dt·S) + (θ + dt·2πf) and wrapped; S is read
        // from ph before ph is overwritten.
        ph[i] = wrap_phase_f32((dt * ph[i]) + (th32[i] + dt * (f[i] * TAU_F32)));
        // Each band's amplitudes use that band's mu.
        am[i] = amplitude_step(amp[i], st.mu[b], st);
      }
      off += nb;
    }
    if (stop && stop->tick(interrupt_work({n + 1, 2}))) return std::nullopt;
  }
  return out;
}

}  // namespace

void band_sine_sums(const double* sc, std::size_t row_stride, std::size_t rows, std::span<const float> weight,
                    std::size_t nb, float* out, std::size_t out_stride) {
  band_sine_sums_with(sc, row_stride, rows, weight, nb, out, out_stride, nullptr);
}

PhaseAmplitude32 dense_base_step(const DenseBandInputs& in, const DenseStepSettings& settings) {
  // Without a counter the helper never stops, so the optional always holds a value.
  return std::move(*dense_base_step_with(in, settings, nullptr));
}

std::optional<PhaseAmplitude32> dense_base_step(const DenseBandInputs& in, const DenseStepSettings& settings,
                                                InterruptCounter& stop) {
  return dense_base_step_with(in, settings, &stop);
}

namespace {

Result check_pac_pair(std::size_t n_out, std::size_t n_in, std::span<const float> weight,
                      std::span<const float> bias) {
  std::size_t len;
  // The weight of n_out gated oscillators has 2·n_in columns, a cosine and a sine weight for each
  // slower oscillator; 3 theta over 2 delta need 12 entries.
  if (__builtin_mul_overflow(n_out, n_in, &len) || __builtin_mul_overflow(len, 2, &len))
    return std::unexpected(CompatError::dimension_overflow("pac_weight"));
  if (weight.size() != len)
    return std::unexpected(CompatError::dimension_mismatch("pac_weight", len, weight.size()));
  if (bias.size() != n_out)
    return std::unexpected(CompatError::dimension_mismatch("pac_bias", n_out, bias.size()));
  if (auto r = check_finite("pac_weight", weight); !r) return r;
  return check_finite("pac_bias", bias);
}

// Gates the amplitudes of the faster band [fast_off, fast_off + n_fast) of one row by the new
// phases of the slower band, given their sines sn and cosines cs: the pre-activation x of every
// fast oscillator in the order the gate formula fixes (one chain per oscillator, the oscillators
// side by side), then the logistic gate from e = exp(−|x|).
void gate_band(const float* sn, const float* cs, const float* old_amp, float* out_amp,
               std::size_t n_slow, std::size_t fast_off, std::size_t n_fast,
               const std::vector<float>& wt, std::span<const float> bias, float mu,
               const DenseStepSettings& st, std::vector<float>& x, std::vector<float>& e) {
  // x starts at the bias, then for each slower oscillator k gains W(i, k)·cos θk and W(i, n_slow +
  // k)·sin θk; the transposed weight makes each k's row contiguous over i.
  x.assign(bias.begin(), bias.end());
  for (std::size_t k = 0; k < n_slow; ++k) {
    const float* wc = wt.data() + k * n_fast;             // W(i, k) over i
    const float* ws = wt.data() + (n_slow + k) * n_fast;  // W(i, n_slow + k) over i
    const float c = cs[k], s = sn[k];
    for (std::size_t i = 0; i < n_fast; ++i) x[i] = ws[i] * s + (x[i] + wc[i] * c);
  }
  e.resize(n_fast);
  // Only exp(−|x|) is evaluated, so the exponent is never positive and cannot overflow.
  for (std::size_t i = 0; i < n_fast; ++i) e[i] = -std::fabs(x[i]);
  maths::expf(e, e);
  for (std::size_t i = 0; i < n_fast; ++i) {
    // 1 / (exp(−x) + 1) for x ≥ 0, exp(x) / (exp(x) + 1) otherwise.
    const float g = x[i] >= 0.0f ? 1.0f / (e[i] + 1.0f) : e[i] / (e[i] + 1.0f);
    // The gate scales the amplitude from before the step, then the ordinary amplitude update runs
    // on the gated value, replacing the base step's amplitude.
    out_amp[fast_off + i] = amplitude_step(g * old_amp[fast_off + i], mu, st);
  }
}

// A coupling weight [n_fast, 2·n_slow] transposed to [2·n_slow, n_fast].
std::vector<float> transposed_weight(std::span<const float> w, std::size_t n_fast, std::size_t n_slow) {
  std::vector<float> t(w.size());
  for (std::size_t i = 0; i < n_fast; ++i)
    for (std::size_t k = 0; k < 2 * n_slow; ++k) t[k * n_fast + i] = w[i * 2 * n_slow + k];
  return t;
}

}  // namespace

std::expected<PhaseAmplitude32, CompatError> fused_discrete_step_full_cpu(
    const DenseBandInputs& in, const PacWeights& pac, const DenseStepSettings& st) {
  // The dense inputs and both coupling pairs are checked before any work starts.
  auto n = validate_dense(in, st);
  if (!n) return std::unexpected(n.error());
  const std::size_t nd = in.sizes[0], nt = in.sizes[1], ng = in.sizes[2];
  // Delta gates theta through an nt × 2nd weight, and theta gates gamma through ng × 2nt.
  if (auto r = check_pac_pair(nt, nd, pac.dt_weight, pac.dt_bias); !r)
    return std::unexpected(r.error());
  if (auto r = check_pac_pair(ng, nt, pac.tg_weight, pac.tg_bias); !r)
    return std::unexpected(r.error());

  InterruptCounter stop;
  // The base step runs first; an empty result means the shared counter said stop.
  auto base = dense_base_step(in, st, stop);
  if (!base) return std::unexpected(CompatError::interrupted());
  PhaseAmplitude32 out = std::move(*base);
  // The single-precision sines and cosines of every new phase (gamma's are not needed, but one
  // pass over the whole batch is cheaper than short passes per row).
  std::vector<float> sn(out.phase.size()), cs(out.phase.size()), x, e;
  for (std::size_t j0 = 0; j0 < out.phase.size(); j0 += kPiece) {
    const std::size_t len = std::min(kPiece, out.phase.size() - j0);
    maths::sincosf(std::span<const float>(out.phase).subspan(j0, len), std::span(sn).subspan(j0, len),
                   std::span(cs).subspan(j0, len));
    if (stop.tick(interrupt_work({len, kSincosWork}))) return std::unexpected(CompatError::interrupted());
  }
  const std::vector<float> dt_t = transposed_weight(pac.dt_weight, nt, nd);
  const std::vector<float> tg_t = transposed_weight(pac.tg_weight, ng, nt);
  // Each row is charged as each gate's fast count times 2·n_slow + 8 units.
  const std::uint64_t gate_work = interrupt_work({nt, 2 * nd + 8}) + interrupt_work({ng, 2 * nt + 8});
  for (std::size_t r = 0; r < in.batch; ++r) {
    if (stop.tick(gate_work)) return std::unexpected(CompatError::interrupted());
    const std::size_t base = r * *n;
    const float* old_amp = in.amplitude.data() + base;
    float* amp = out.amplitude.data() + base;
    // Delta's new phases gate theta's amplitudes with theta's mu, then theta's new phases gate
    // gamma's with gamma's mu; delta's amplitudes keep the base step's values and x and e are
    // reused across rows.
    gate_band(sn.data() + base, cs.data() + base, old_amp, amp, nd, nd, nt, dt_t, pac.dt_bias,
              st.mu[1], st, x, e);
    gate_band(sn.data() + base + nd, cs.data() + base + nd, old_amp, amp, nt, nd + nt, ng, tg_t,
              pac.tg_bias, st.mu[2], st, x, e);
  }
  return out;
}

}  // namespace velk::kernels
