/*
 * Exercises the float32 oscillator kernels: the exact text of every error variant, the phase wrap,
 * floor and clamp helpers, a mean-field RK4 step with an optional reusable buffer pool, sparse
 * k-NN derivatives over a CSR graph, phase–amplitude modulation, multi-rate band stepping and
 * coupling, and a dense discrete band step with PAC gating. Validation tests break one input at a
 * time, so the first message shows the order of the checks. Numeric tests either rebuild the
 * kernel's float32 expression and compare bits, or bound pairwise sums against long double
 * references.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <limits>
#include <vector>

#include "base/maths.hpp"
#include "kernels/buffers.hpp"
#include "kernels/compat.hpp"
#include "kernels/discrete_step.hpp"
#include "kernels/mean_field_rk4.hpp"
#include "kernels/pac.hpp"
#include "kernels/sparse_knn.hpp"

using namespace velk::kernels;
using V = std::vector<float>;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Comparing bytes tells −0 from +0 and treats equal NaN patterns as equal, which == does not.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

// ---- messages --------------------------------------------------------------------------------

TEST(KernelsErrorText, EveryCase) {
  // got is computed when the array is built, so each factory and message() call runs before the
  // loop.
  struct Case {
    std::string got, want;
  } cases[] = {
      {MeanFieldRk4Error::length_mismatch(3, 2, 3).message(),
       "input length mismatch: phase=3, amplitude=2, frequency=3"},
      {MeanFieldRk4Error::empty().message(), "oscillator population is empty"},
      {MeanFieldRk4Error::non_finite_parameter("dt", kNaN).message(),
       "non-finite parameter: dt = NaN"},
      {MeanFieldRk4Error::invalid_parameter("dt", 0.1f).message(), "invalid parameter: dt = 0.1"},
      {MeanFieldRk4Error::buffer_capacity(4, 5).message(),
       "buffer pool capacity (4) does not match oscillator count (5)"},
      {MeanFieldRk4Error::device_read_back().message(), "device backend read-back failed"},
      {MeanFieldRk4Error::backend_unavailable("wgpu").message(), "backend unavailable: wgpu"},
      {MeanFieldRk4Error::device_profiling("x").message(), "device profiling failed: x"},
      {MeanFieldRk4Error::interrupted().message(), "interrupted"},
      {SparseKnnError::interrupted().message(), "interrupted"},
      {PacError::interrupted().message(), "interrupted"},
      {SparseKnnError::graph_size(3, 4).message(),
       "graph size (3) does not match oscillator count (4)"},
      {SparseKnnError::index_out_of_range(4, 4).message(), "neighbor index 4 out of range for n = 4"},
      {SparseKnnError::non_finite_parameter("k", -kInf).message(), "non-finite parameter: k = -inf"},
      {SparseKnnError::neighbor_index(velk::StateError::empty()).message(),
       "neighbor index construction failed: oscillator population is empty"},
      {SparseKnnError::device_buffer_count(3, 2).message(),
       "device buffer count mismatch: state has 3 oscillators, derivs has 2"},
      {PacError::empty_slow_phase().message(), "PAC modulation requires non-empty slow_phase"},
      {PacError::empty_fast_amplitude().message(),
       "PAC modulation requires non-empty fast_amplitude"},
      {PacError::non_finite_slow_phase(2, kInf).message(),
       "non-finite value in slow_phase at index 2: inf"},
      {PacError::non_finite_fast_amplitude(0, kNaN).message(),
       "non-finite value in fast_amplitude at index 0: NaN"},
      {PacError::non_finite_parameter("phase_offset", kNaN).message(),
       "non-finite parameter: phase_offset = NaN"},
      {PacError::invalid_clamp_range(2.0f, 1.0f).message(),
       "invalid clamp range: amp_min=2, amp_max=1 (require amp_min <= amp_max)"},
      {CompatError::length_mismatch("amplitude", 3, 2).message(),
       "length mismatch for amplitude: expected 3, got 2"},
      {CompatError::empty("phase").message(), "phase must be non-empty"},
      {CompatError::non_finite_value("k", 0, kNaN).message(), "non-finite value in k at index 0: NaN"},
      {CompatError::invalid_band_label(4, 3).message(),
       "invalid band label at index 4: 3 (expected 0, 1, or 2)"},
      {CompatError::parent_out_of_range(1, 2, 2).message(),
       "parent index at position 1 is 2, but slow length is 2"},
      {CompatError::dimension_mismatch("weight", 64, 63).message(),
       "dimension mismatch for weight: expected 64, got 63"},
      {CompatError::invalid_parameter("dt", 0.0f).message(), "invalid parameter dt: 0"},
      {CompatError::zero_sub_steps(1).message(), "sub-step count for band 1 must be positive"},
      {CompatError::invalid_clamp(1e-6f, 10.0f).message(), "invalid amplitude clamp [0.000001, 10]"},
      {CompatError::dimension_overflow("band_sizes").message(),
       "dimension overflow while validating band_sizes"},
      {CompatError::mean_field_step(MeanFieldRk4Error::invalid_parameter("dt", 0.0f)).message(),
       "mean-field compatibility step failed: invalid parameter: dt = 0"},
      {DiscreteStepError::length_mismatch(1, 2, 3).message(),
       "input length mismatch: phase=1, amplitude=2, frequency=3"},
      {DiscreteStepError::empty_band(2).message(), "band 2 has zero oscillators"},
      {DiscreteStepError::band_size_mismatch(44, 45).message(),
       "band sizes sum to 44 but state has 45 oscillators"},
      {DiscreteStepError::non_finite_value("phase", 3, kNaN).message(),
       "non-finite value in phase at index 3: NaN"},
      {DiscreteStepError::non_finite_band_parameter(1, "mu", kInf).message(),
       "non-finite parameter: bands[1].mu = inf"},
      {DiscreteStepError::non_finite_pac_offset(0, kNaN).message(),
       "non-finite parameter: pac[0].phase_offset = NaN"},
      {DiscreteStepError::pac_depth_out_of_range(1, 1.5f).message(),
       "invalid parameter: pac[1].modulation_depth = 1.5 (must be in [0, 1])"},
      {DiscreteStepError::non_finite_parameter("dt", kNaN).message(),
       "non-finite parameter: dt = NaN"},
      {DiscreteStepError::invalid_parameter("dt", -0.5f).message(), "invalid parameter: dt = -0.5"},
      {DiscreteStepError::invalid_clamp(2.0f, 1.0f).message(),
       "invalid clamp range: amp_min=2, amp_max=1 (require finite amp_min <= amp_max)"},
      {DiscreteStepError::device_read_back().message(), "device backend read-back failed"},
      {DiscreteStepError::backend_unavailable("cuda").message(), "backend unavailable: cuda"},
  };
  // The expected texts fix number formatting: NaN prints as "NaN", infinities as "inf" or "-inf",
  // 0.1f as "0.1", and 1e-6f as "0.000001" in the clamp message.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---- float32 helpers -------------------------------------------------------------------------

TEST(KernelsFloat32, WrapFloorClamp) {
  // A negative phase wraps up by one period: −0.5 becomes TAU_F32 − 0.5.
  EXPECT_TRUE(same_bits(wrap_phase_f32(-0.5f), TAU_F32 - 0.5f));
  EXPECT_TRUE(same_bits(wrap_phase_f32(TAU_F32), 0.0f));
  // The sign of zero is kept: −0 stays −0 and does not become +0.
  EXPECT_TRUE(same_bits(wrap_phase_f32(-0.0f), -0.0f));
  // The remainder −1e-9 plus TAU_F32 rounds back to TAU_F32, because near 6.28 a float32 ulp is
  // about 4.8e-7, far larger than 1e-9.
  EXPECT_TRUE(same_bits(wrap_phase_f32(-1e-9f), TAU_F32));  // tiny negative lands on T itself
  // The floor maps NaN and negatives to 0, while clamp_f32 lets NaN through unchanged.
  EXPECT_EQ(floor_zero_f32(kNaN), 0.0f);
  EXPECT_EQ(floor_zero_f32(-3.0f), 0.0f);
  EXPECT_EQ(floor_zero_f32(2.5f), 2.5f);
  EXPECT_TRUE(std::isnan(clamp_f32(kNaN, 0.0f, 1.0f)));
  EXPECT_EQ(clamp_f32(20.0f, 1e-6f, 10.0f), 10.0f);
  // The remainder's shortcut gives fmodf's bits: around ±T and ±2T, across [−3T, 3T] and for
  // random bit patterns.
  std::vector<float> xs{0.0f, -0.0f, kInf, -kInf, kNaN, TAU_F32, -TAU_F32, 2 * TAU_F32, -2 * TAU_F32};
  // These collect the 64 nearest floats on each side of ±T and ±2T, where the remainder jumps
  // between values near T and values near 0.
  for (float edge : {TAU_F32, 2 * TAU_F32, -TAU_F32, -2 * TAU_F32}) {
    float up = edge, down = edge;
    // The assignments inside the braced list advance up and down, so each pass adds the next pair
    // of neighbours.
    for (int k = 0; k < 64; ++k) xs.insert(xs.end(), {up = std::nextafter(up, kInf), down = std::nextafter(down, -kInf)});
  }
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> range(-3 * TAU_F32, 3 * TAU_F32);
  for (int k = 0; k < 1'000'000; ++k) xs.push_back(range(rng));
  // Raw 32-bit patterns cover NaNs, infinities, subnormals and huge magnitudes that the uniform
  // range never reaches.
  for (int k = 0; k < 1'000'000; ++k) xs.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  for (float x : xs) {
    // ::fmodf from math.h serves as the reference.
    const float want = ::fmodf(x, TAU_F32), got = fmod_tau_f32(x);
    // NaN results may differ in payload, so any two NaNs count as a match.
    ASSERT_TRUE(same_bits(got, want) || (std::isnan(got) && std::isnan(want))) << x;
  }
}

// ---- mean-field RK4 --------------------------------------------------------------------------

TEST(KernelsMeanField, OneOscillatorDerivativesAreExact) {
  V dp, da, df;
  // One oscillator with parameters {k, decay, gamma, dt} in the order the validation messages name
  // them, and a final scale of 1.
  mean_field_derivatives_into(V{0.0f}, V{1.0f}, V{2.5f}, {0.7f, 0.2f, 0.3f, 0.01f}, 1.0f, dp, da,
                              df);
  ASSERT_EQ(dp.size(), 1u);
  // A lone oscillator couples only with itself, so the phase derivative is exactly its frequency
  // 2.5, and the frequency derivative is exactly 0.
  EXPECT_EQ(dp[0], 2.5f);
  // With amplitude 1, the expected amplitude derivative is the first parameter minus the second:
  // 0.7 − 0.2.
  EXPECT_EQ(da[0], 0.7f - 0.2f);
  EXPECT_EQ(df[0], 0.0f);
}

TEST(KernelsMeanField, Validation) {
  const V p{0.1f, 0.2f}, a{1.0f, 1.0f}, f{1.0f, 2.0f};
  auto msg = [](auto r) { return r ? std::string("ok") : r.error().message(); };
  // Lengths are checked before emptiness and parameters. The message reports all three lengths.
  EXPECT_EQ(msg(step_cpu(p, V{1.0f}, f, {1, 0, 0, 0.1f})),
            "input length mismatch: phase=2, amplitude=1, frequency=2");
  EXPECT_EQ(msg(step_cpu(V{}, V{}, V{}, {1, 0, 0, 0.1f})), "oscillator population is empty");
  EXPECT_EQ(msg(step_cpu(p, a, f, {kInf, 0, 0, 0.1f})), "non-finite parameter: k = inf");
  EXPECT_EQ(msg(step_cpu(p, a, f, {1, 0, kNaN, 0.1f})), "non-finite parameter: gamma = NaN");
  // dt = 0 is finite but invalid, while a NaN dt is reported as non-finite. The two checks give
  // different messages.
  EXPECT_EQ(msg(step_cpu(p, a, f, {1, 0, 0, 0.0f})), "invalid parameter: dt = 0");
  EXPECT_EQ(msg(step_cpu(p, a, f, {1, 0, 0, kNaN})), "non-finite parameter: dt = NaN");
  // A pool built for 3 oscillators is refused for 2 instead of being resized.
  MeanFieldRk4Buffers wrong(3);
  EXPECT_EQ(msg(step_cpu_with_pool(p, a, f, {1, 0, 0, 0.1f}, wrong)),
            "buffer pool capacity (3) does not match oscillator count (2)");
  // negative parameters are accepted
  EXPECT_TRUE(step_cpu(p, a, f, {-1, -2, -3, 0.1f}));
}

TEST(KernelsMeanField, PoolReuseMatchesFreshStepAndHoldsStages) {
  const V p{0.3f, 6.0f, 2.0f, 4.5f}, a{1.0f, 0.5f, 2.0f, 0.1f}, f{1.0f, -2.0f, 0.5f, 3.0f};
  const MeanFieldParams params{1.5f, 0.1f, 0.2f, 0.05f};
  MeanFieldRk4Buffers buffers(4);
  auto fresh = step_cpu(p, a, f, params).value();
  // Two passes through the same pool must match a fresh step, so contents left by the first pass
  // cannot leak into the second.
  for (int rep = 0; rep < 2; ++rep) {
    auto pooled = step_cpu_with_pool(p, a, f, params, buffers).value();
    EXPECT_EQ(pooled.phase, fresh.phase);
    EXPECT_EQ(pooled.amplitude, fresh.amplitude);
    EXPECT_EQ(pooled.frequency, fresh.frequency);
    // After a step the pool still holds the stage buffers at size n and the resulting frequencies.
    EXPECT_EQ(buffers.k4_phase.size(), 4u);
    EXPECT_EQ(buffers.result_frequency, fresh.frequency);
  }
  // Every returned phase lies in [0, T).
  for (float x : fresh.phase) EXPECT_TRUE(x >= 0.0f && x < TAU_F32);
}

TEST(KernelsMeanField, AmplitudeFlooredAtZeroInStages) {
  // A huge decay drives every stage amplitude below zero: the floor holds it at 0 and the
  // result is floored as well.
  auto r = step_cpu(V{0.0f}, V{1.0f}, V{0.0f}, {0.0f, 1000.0f, 0.0f, 1.0f}).value();
  EXPECT_EQ(r.amplitude[0], 0.0f);
}

// ---- sparse k-NN -----------------------------------------------------------------------------

TEST(KernelsSparseKnn, FromCsrChecksInOrder) {
  using U = std::vector<std::uint32_t>;
  auto msg = [](std::size_t n, U indptr, U indices) {
    auto g = SparseKnnGraph::from_csr(n, std::move(indptr), std::move(indices));
    return g ? std::string("ok") : g.error().message();
  };
  // Checks run in order: empty population, indptr length n + 1, indptr[0] = 0, non-decreasing
  // indptr, indptr[n] equal to the number of indices, then each index below n.
  EXPECT_EQ(msg(0, U{0}, U{}), "oscillator population is empty");
  EXPECT_EQ(msg(2, U{0, 1}, U{0}), "invalid CSR indptr: expected length 3, got 2");
  EXPECT_EQ(msg(2, U{1, 1, 1}, U{0}), "invalid CSR indptr: indptr[0] must be 0, got 1");
  EXPECT_EQ(msg(2, U{0, 2, 1}, U{0}), "invalid CSR indptr: indptr must be non-decreasing, got 2 then 1");
  EXPECT_EQ(msg(2, U{0, 1, 3}, U{0}),
            "invalid CSR indptr: indptr[n] = 3 does not match indices.len() = 1");
  EXPECT_EQ(msg(2, U{0, 1, 2}, U{0, 2}), "neighbor index 2 out of range for n = 2");
  // Row 1 lists oscillator 1 twice: duplicate and self neighbours both pass validation.
  EXPECT_EQ(msg(2, U{0, 0, 2}, U{1, 1}), "ok");
}

TEST(KernelsSparseKnn, EmptyRowSelfNeighbourAndValidation) {
  // row 0: no neighbours; row 1: itself only; row 2: oscillator 0
  auto g = SparseKnnGraph::from_csr(3, {0, 0, 1, 2}, {1, 0}).value();
  // The third derivative parameter is unused here. The expected values show k = 0.8 and decay =
  // 0.25.
  const V p{0.4f, 1.3f, 2.0f}, a{2.0f, 0.5f, 1.5f}, f{1.0f, 2.0f, 3.0f};
  auto d = sparse_knn_derivatives_cpu(p, a, f, g, {0.8f, 0.25f, 0.5f}).value();
  // Row 0 has no neighbours: dphase is its frequency 1, damplitude is −decay·a = −0.25·2, and
  // dfrequency is 0.
  EXPECT_EQ(d.dphase[0], 1.0f);
  EXPECT_EQ(d.damplitude[0], -(0.25f * 2.0f));
  EXPECT_EQ(d.dfrequency[0], 0.0f);
  EXPECT_EQ(d.dphase[1], 2.0f);  // self term is exactly zero
  EXPECT_EQ(d.dfrequency[1], 0.0f);
  // The self neighbour adds k·(its amplitude)·cos 0 = 0.8·0.5, less decay·0.5.
  EXPECT_NEAR(d.damplitude[1], 0.8f * 0.5f - 0.25f * 0.5f, 1e-6f);
  // Row 2's one neighbour, oscillator 0, gives k·a₀·sin(θ₀ − θ₂) + f₂ = 0.8·2·sin(0.4 − 2.0) + 3.
  EXPECT_NEAR(d.dphase[2], 0.8f * 2.0f * std::sin(0.4 - 2.0) + 3.0f, 1e-5);

  auto msg = [&](V pp, V aa, V ff, float k) {
    auto r = sparse_knn_derivatives_cpu(pp, aa, ff, g, {k, 0, 0});
    return r ? std::string("ok") : r.error().message();
  };
  // Input lengths are checked before the graph size, and the graph size before the parameters.
  EXPECT_EQ(msg(p, V{1, 1}, f, 1), "input length mismatch: phase=3, amplitude=2, frequency=3");
  EXPECT_EQ(msg(V{1, 1}, V{1, 1}, V{1, 1}, 1), "graph size (3) does not match oscillator count (2)");
  EXPECT_EQ(msg(p, a, f, kNaN), "non-finite parameter: k = NaN");
}

// ---- PAC -------------------------------------------------------------------------------------

TEST(KernelsPac, ArithmeticMeanAndClamp) {
  // mean of [0, 2π] is π, so the gain is 1 − depth
  auto r = pac_modulate_cpu(V{0.0f, TAU_F32}, V{1.0f, 4.0f, 100.0f}, {0.5f, 0.0f, 1e-6f, 10.0f});
  ASSERT_TRUE(r);
  // Parameters are {depth, offset, amp_min, amp_max}. The expected gain rebuilds the kernel's
  // float32 steps: the mean phase T/2 is formed in double and rounded to float, then
  // depth·cos(mean) + 1. Using the same rounding makes the comparison exact.
  const float gain = 0.5f * velk::maths::cosf(static_cast<float>(static_cast<double>(TAU_F32) / 2)) + 1.0f;
  EXPECT_EQ((*r)[0], gain);
  EXPECT_EQ((*r)[1], gain * 4.0f);
  // 100·gain is about 50, so the output clamps to amp_max 10.
  EXPECT_EQ((*r)[2], 10.0f);
  EXPECT_NEAR((*r)[0], 0.5f, 1e-6f);
}

TEST(KernelsPac, Validation) {
  auto msg = [](V s, V f, PacParams p) {
    auto r = pac_modulate_cpu(s, f, p);
    return r ? std::string("ok") : r.error().message();
  };
  const PacParams ok{0.3f, 0.0f, 1e-6f, 10.0f};
  EXPECT_EQ(msg(V{}, V{}, ok), "PAC modulation requires non-empty slow_phase");
  EXPECT_EQ(msg(V{1}, V{}, ok), "PAC modulation requires non-empty fast_amplitude");
  // The slow phase is checked before the fast amplitude, so its NaN at index 1 is reported even
  // though the fast amplitude holds inf.
  EXPECT_EQ(msg(V{1, kNaN}, V{kInf}, ok), "non-finite value in slow_phase at index 1: NaN");
  EXPECT_EQ(msg(V{1}, V{1, -kInf}, ok), "non-finite value in fast_amplitude at index 1: -inf");
  EXPECT_EQ(msg(V{1}, V{1}, {kNaN, 0, 0, 1}), "non-finite parameter: modulation_depth = NaN");
  EXPECT_EQ(msg(V{1}, V{1}, {0.3f, 0, 2, 1}),
            "invalid clamp range: amp_min=2, amp_max=1 (require amp_min <= amp_max)");
  // An infinite amp_max is reported as a bad clamp range, not as a non-finite parameter.
  EXPECT_EQ(msg(V{1}, V{1}, {0.3f, 0, 0, kInf}),
            "invalid clamp range: amp_min=0, amp_max=inf (require amp_min <= amp_max)");
  // Depth is only required to be finite here, so −3 passes.
  EXPECT_EQ(msg(V{1}, V{1}, {-3.0f, 0, 0, 1}), "ok");  // any finite depth
}

// ---- multi-rate band kernels ------------------------------------------------------------------

namespace {
// Fields are {k, decay, gamma}, as the step_cpu calls below unpack them.
const CompatParams kParams{1.2f, 0.1f, 0.3f};
}

TEST(KernelsCompat, FusedSubStepUpdatesEachBandItsCountOfTimes) {
  const V p{0.1f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, a{1.0f, 0.9f, 1.1f, 1.0f, 0.8f, 1.2f},
      f{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  const std::vector<std::uint8_t> labels{0, 1, 2, 0, 1, 2};
  // Each label picks an oscillator's band, and the array gives sub-step counts per band: 1, 3 and
  // 20.
  auto full = fused_sub_step_rk4_cpu(p, a, f, labels, 0.01f, kParams, {1, 3, 20}).value();
  // Only band 0 would differ if band 0 took more steps: counts [2, 3, 20] change band 0 only.
  auto more0 = fused_sub_step_rk4_cpu(p, a, f, labels, 0.01f, kParams, {2, 3, 20}).value();
  // Every oscillator moves, whatever its band or count.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NE(full.phase[i], p[i]) << i;
  EXPECT_NE(more0.phase[0], full.phase[0]);

  // All labels 0: iteration 0 is the only one that changes anything, so counts [1, 3, 20]
  // give the same result as [1, 1, 1].
  const std::vector<std::uint8_t> zeros(6, 0);
  auto a1 = fused_sub_step_rk4_cpu(p, a, f, zeros, 0.01f, kParams, {1, 3, 20}).value();
  auto a2 = fused_sub_step_rk4_cpu(p, a, f, zeros, 0.01f, kParams, {1, 1, 1}).value();
  // With only band 0 present, the counts for bands 1 and 2 have no effect, so the results must be
  // identical.
  EXPECT_EQ(a1.phase, a2.phase);
  EXPECT_EQ(a1.amplitude, a2.amplitude);
  EXPECT_EQ(a1.frequency, a2.frequency);
}

TEST(KernelsCompat, FusedSubStepValidation) {
  const V p{0.1f, 1.0f}, a{1.0f, 1.0f}, f{1.0f, 2.0f};
  const std::vector<std::uint8_t> l{0, 1};
  auto msg = [&](V pp, V aa, std::vector<std::uint8_t> ll, float k, float dt,
                 std::array<std::uint64_t, 3> c) {
    // Frequency stays fixed. Only phase, amplitude, labels, k, dt and counts vary from case to
    // case.
    auto r = fused_sub_step_rk4_cpu(pp, aa, f, ll, dt, {k, 0, 0}, c);
    return r ? std::string("ok") : r.error().message();
  };
  // The order shown is empty phase, amplitude length, amplitude finiteness, label length (named
  // freq_band), label range, k, dt, then sub-step counts.
  EXPECT_EQ(msg(V{}, a, l, 1, 0.1f, {1, 3, 20}), "phase must be non-empty");
  EXPECT_EQ(msg(p, V{1}, l, 1, 0.1f, {1, 3, 20}), "length mismatch for amplitude: expected 2, got 1");
  EXPECT_EQ(msg(p, V{1, kInf}, l, 1, 0.1f, {1, 3, 20}), "non-finite value in amplitude at index 1: inf");
  EXPECT_EQ(msg(p, a, {0}, 1, 0.1f, {1, 3, 20}), "length mismatch for freq_band: expected 2, got 1");
  EXPECT_EQ(msg(p, a, {0, 3}, 1, 0.1f, {1, 3, 20}),
            "invalid band label at index 1: 3 (expected 0, 1, or 2)");
  // A scalar k is reported as index 0 of a value list named k.
  EXPECT_EQ(msg(p, a, l, kNaN, 0.1f, {1, 3, 20}), "non-finite value in k at index 0: NaN");
  EXPECT_EQ(msg(p, a, l, 1, 0.0f, {1, 3, 20}), "invalid parameter dt: 0");
  EXPECT_EQ(msg(p, a, l, 1, 0.1f, {1, 0, 5}), "sub-step count for band 1 must be positive");
}

TEST(KernelsCompat, MultiRateStep) {
  const V p{0.1f, 2.0f, 4.0f}, a{1.0f, 0.5f, 2.0f}, f{1.0f, 2.0f, 3.0f};
  // one mean-field sub-step equals step_cpu
  auto one = multi_rate_rk4_step_cpu(p, a, f, kParams, 1, 0.02f, true).value();
  // One mean-field sub-step of 0.02 must match step_cpu with dt 0.02 bit for bit.
  auto ref = step_cpu(p, a, f, {kParams.k, kParams.decay, kParams.gamma, 0.02f}).value();
  EXPECT_EQ(one.phase, ref.phase);
  EXPECT_EQ(one.amplitude, ref.amplitude);
  // two sub-steps are two steps of dt / 2
  auto two = multi_rate_rk4_step_cpu(p, a, f, kParams, 2, 0.02f, true).value();
  // Two sub-steps chain two step_cpu calls with dt 0.01, each feeding the next.
  auto h1 = step_cpu(p, a, f, {kParams.k, kParams.decay, kParams.gamma, 0.01f}).value();
  auto h2 = step_cpu(h1.phase, h1.amplitude, h1.frequency,
                     {kParams.k, kParams.decay, kParams.gamma, 0.01f}).value();
  EXPECT_EQ(two.phase, h2.phase);
  EXPECT_EQ(two.frequency, h2.frequency);
  // all-pairs: one step equals single_all_pairs_rk4
  auto ap = multi_rate_rk4_step_cpu(p, a, f, kParams, 1, 0.02f, false).value();
  auto ap_ref = single_all_pairs_rk4(Oscillators32{p, a, f}, kParams, 0.02f);
  EXPECT_EQ(ap.phase, ap_ref.phase);
  // a sub-step that underflows to 0 is refused by the mean-field step
  auto under = multi_rate_rk4_step_cpu(p, a, f, kParams, 1ull << 40, 1e-40f, true);
  // 1e-40 / 2^40 is about 9e-53, far below the smallest float32 subnormal (about 1.4e-45), so the
  // sub-step dt becomes 0 and the wrapped mean-field check refuses it.
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().message(), "mean-field compatibility step failed: invalid parameter: dt = 0");
  // A count of 0 is refused before any stepping and is reported as band 0.
  auto zero = multi_rate_rk4_step_cpu(p, a, f, kParams, 0, 0.02f, true);
  EXPECT_EQ(zero.error().message(), "sub-step count for band 0 must be positive");
}

TEST(KernelsCompat, AllPairsOneOscillator) {
  // For one oscillator, dphase is its frequency 2, and damplitude is k·cos 0 − decay·a = 0.5 −
  // 0.1·3.
  auto d = all_pairs_derivatives(V{1.0f}, V{3.0f}, V{2.0f}, {0.5f, 0.1f, 0.7f});
  EXPECT_EQ(d.dphase[0], 2.0f);
  EXPECT_EQ(d.damplitude[0], 0.5f - 0.1f * 3.0f);
  EXPECT_EQ(d.dfrequency[0], 0.0f);
}

TEST(KernelsCompat, MultiRateDerivativesUseBandFrequencies) {
  const V p{0.1f, 2.0f, 4.0f}, a{1.0f, 0.5f, 2.0f};
  const std::vector<std::uint8_t> l{2, 0, 1};
  auto d1 = multi_rate_derivatives_cpu(p, a, V{1, 2, 3}, l, kParams, {2.0f, 6.0f, 40.0f}).value();
  // Changing the per-oscillator frequencies leaves dphase unchanged: phases advance by the band
  // frequency each label selects.
  auto d2 = multi_rate_derivatives_cpu(p, a, V{9, 8, 7}, l, kParams, {2.0f, 6.0f, 40.0f}).value();
  EXPECT_EQ(d1.dphase, d2.dphase);
  V dp, da, df;
  // The same result comes from mean-field derivatives whose frequencies follow the labels {2, 0,
  // 1} → {40, 2, 6}, with scale 1/3, that is 1/n for three oscillators.
  mean_field_derivatives_into(p, a, V{40.0f, 2.0f, 6.0f}, {kParams.k, kParams.decay, kParams.gamma, 0},
                              1.0f / 3.0f, dp, da, df);
  EXPECT_EQ(d1.dphase, dp);
  EXPECT_EQ(d1.damplitude, da);
  EXPECT_EQ(d1.dfrequency, df);
  auto bad = multi_rate_derivatives_cpu(p, a, V{1, 2, 3}, l, kParams, {2.0f, kNaN, 40.0f});
  EXPECT_EQ(bad.error().message(), "non-finite value in band_frequencies at index 1: NaN");
}

TEST(KernelsCompat, CrossBandCoupling) {
  const V slow{0.0f, 1.0f}, fp{0.5f, 1.0f, 3.0f}, fa{1.0f, 0.0f, 20.0f};
  const std::vector<std::uint64_t> parent{0, 1, 1};
  auto r = cross_band_coupling_cpu(slow, fp, fa, parent, 0.3f, 1e-6f, 10.0f).value();
  // Each fast amplitude is scaled by depth·cos(slow[parent] − fast phase) + 1 and then clamped.
  EXPECT_EQ(r.amplitude[0], clamp_f32(1.0f * (0.3f * velk::maths::cosf(0.0f - 0.5f) + 1.0f), 1e-6f, 10.0f));
  // A zero amplitude stays 0 after scaling and is lifted to amp_min 1e-6.
  EXPECT_EQ(r.amplitude[1], 1e-6f);
  // 20·(0.3·cos(1 − 3) + 1) is about 17.5, which clamps to 10.
  EXPECT_EQ(r.amplitude[2], 10.0f);
  // Coupling changes amplitudes only: phases come back as given.
  EXPECT_EQ(r.phase, fp);
  auto msg = [&](std::vector<std::uint64_t> pi, float depth, float lo, float hi) {
    auto x = cross_band_coupling_cpu(slow, fp, fa, pi, depth, lo, hi);
    return x ? std::string("ok") : x.error().message();
  };
  // A parent index equal to the slow length is out of range.
  EXPECT_EQ(msg({0, 2, 1}, 0.3f, 0, 10), "parent index at position 1 is 2, but slow length is 2");
  EXPECT_EQ(msg({0, 1}, 0.3f, 0, 10), "length mismatch for parent_idx: expected 3, got 2");
  // A depth of 1.5 is finite but invalid, while an infinite depth is reported as a non-finite
  // value.
  EXPECT_EQ(msg(parent, 1.5f, 0, 10), "invalid parameter modulation_depth: 1.5");
  EXPECT_EQ(msg(parent, kInf, 0, 10), "non-finite value in modulation_depth at index 0: inf");
  EXPECT_EQ(msg(parent, 0.3f, 2, 1), "invalid amplitude clamp [2, 1]");
  EXPECT_EQ(cross_band_coupling_cpu(V{}, V{}, V{}, {}, 0.3f, 0, 1).error().message(),
            "slow_phase must be non-empty");
}

TEST(KernelsCompat, HierarchicalOrderParameter) {
  const V p{1.0f, 1.0f, 0.0f, 3.14159f};
  const std::vector<std::uint64_t> sizes{2, 2};
  // Phases split into bands of 2 and 2. Band 0 has two equal phases, so its order parameter is 1.
  // Band 1 has phases 0 and nearly π, which cancel to nearly 0.
  auto r = hierarchical_order_parameter_cpu(p, sizes).value();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NEAR(r[0], 1.0f, 1e-7f);
  EXPECT_NEAR(r[1], 0.0f, 1e-5f);
  auto msg = [](V pp, std::vector<std::uint64_t> s) {
    auto x = hierarchical_order_parameter_cpu(pp, s);
    return x ? std::string("ok") : x.error().message();
  };
  // The expected value is the sum of the sizes, 4, against 3 phases.
  EXPECT_EQ(msg(V{1, 2, 3}, {2, 2}), "dimension mismatch for band_sizes: expected 4, got 3");
  EXPECT_EQ(msg(V{1, 2, 3, 4}, {1, 2}), "dimension mismatch for band_sizes: expected 3, got 4");
  // A zero band size reuses the sub-step count message.
  EXPECT_EQ(msg(V{1, 2, 3}, {1, 0, 2}), "sub-step count for band 1 must be positive");
  // 1 + 2^64 − 1 wraps, so the sum overflow is caught before any length comparison.
  EXPECT_EQ(msg(V{1, 2, 3}, {1, ~0ull}), "dimension overflow while validating band_sizes");
  EXPECT_EQ(msg(V{1, 2, 3}, {}), "band_sizes must be non-empty");
  // With both empty, the phase check comes first.
  EXPECT_EQ(msg(V{}, {}), "phase must be non-empty");
}

// ---- discrete band step ------------------------------------------------------------------------

namespace {
// Three bands of sizes 1, 2 and 3 (n = 6) over a batch of 2 rows gives 12 phases. All coupling and
// PAC weights are zero, so each oscillator advances only by its band frequency unless a test sets
// weights.
struct DenseFixture {
  std::size_t nd = 1, nt = 2, ng = 3, batch = 2;
  V phase, amplitude, fd, ft, fg, wd, wt, wg, pdw, pdb, ptw, ptb;
  DenseStepSettings st;

  DenseFixture() {
    const std::size_t n = nd + nt + ng;
    for (std::size_t i = 0; i < batch * n; ++i) {
      // 0.37·i gives every oscillator in both rows a distinct phase.
      phase.push_back(0.37f * static_cast<float>(i));
      amplitude.push_back(1.0f);
    }
    fd.assign(nd, 1.0f);
    ft.assign(nt, 2.0f);
    fg.assign(ng, 5.0f);
    wd.assign(nd * nd, 0.0f);
    wt.assign(nt * nt, 0.0f);
    wg.assign(ng * ng, 0.0f);
    // PAC weights have 2·nt·nd entries from delta to theta and 2·ng·nt from theta to gamma, with
    // one bias per target oscillator.
    pdw.assign(2 * nt * nd, 0.0f);
    pdb.assign(nt, 0.0f);
    ptw.assign(2 * ng * nt, 0.0f);
    ptb.assign(ng, 0.0f);
    st.mu = {1.0f, 1.0f, 1.0f};
    // amp_min and amp_max keep their defaults. The clamp tests below show 1e-6 and 10.
    st.dt = 0.01f;
  }
  DenseBandInputs in() const {
    // The band frequency and weight views are passed in band order: delta, theta, gamma.
    return {phase, amplitude, batch, {fd, ft, fg}, {wd, wt, wg}, {nd, nt, ng}};
  }
  PacWeights pac() const { return {pdw, pdb, ptw, ptb}; }
};
}  // namespace

TEST(KernelsDiscrete, ZeroCouplingAdvancesByFrequency) {
  DenseFixture fx;
  auto r = dense_base_step(fx.in(), fx.st);
  const std::size_t n = 6;
  for (std::size_t i = 0; i < r.phase.size(); ++i) {
    // pos is the oscillator's place within its row: 0 is delta, 1–2 are theta, 3–5 are gamma.
    const std::size_t pos = i % n;
    const float f = pos < 1 ? 1.0f : (pos < 3 ? 2.0f : 5.0f);
    // The expected value rebuilds the kernel's float32 order: a zero coupling sum term plus θ +
    // dt·(f·T), then the wrap. Keeping that order makes the bits match.
    EXPECT_TRUE(same_bits(r.phase[i], wrap_phase_f32(0.0f + (fx.phase[i] + 0.01f * (f * TAU_F32)))));
    // With a = 1 and mu = 1, a + dt·a·(mu − a²) stays exactly 1.
    EXPECT_EQ(r.amplitude[i], 1.0f);
  }
}

TEST(KernelsDiscrete, AmplitudeDynamicsAndClamp) {
  DenseFixture fx;
  fx.amplitude.assign(fx.amplitude.size(), 2.0f);
  fx.amplitude[1] = 100.0f;  // driven far below: clamped at amp_min
  fx.amplitude[2] = 1e-7f;   // below amp_min: grows, still clamped
  auto r = dense_base_step(fx.in(), fx.st);
  // a = 2, mu = 1: 2 + 0.02·(1 − 4) = 1.94.
  EXPECT_EQ(r.amplitude[0], 2.0f + (0.01f * 2.0f) * (1.0f - 4.0f));
  EXPECT_NEAR(r.amplitude[0], 1.94f, 1e-6f);
  // At a = 100 the update is 100 + 1·(1 − 10⁴), far below zero, so it clamps to amp_min.
  EXPECT_EQ(r.amplitude[1], 1e-6f);
  // 1e-7 grows only by a factor of about 1.01, stays below 1e-6, and clamps.
  EXPECT_EQ(r.amplitude[2], 1e-6f);
  fx.st.mu = {2000.0f, 2000.0f, 2000.0f};
  fx.amplitude.assign(fx.amplitude.size(), 9.0f);
  auto up = dense_base_step(fx.in(), fx.st);
  // mu = 2000, a = 9: 9 + 0.09·(2000 − 81) is about 182, which clamps to amp_max 10.
  EXPECT_EQ(up.amplitude[0], 10.0f);
}

TEST(KernelsDiscrete, CouplingSumAndRowsIndependent) {
  DenseFixture fx;
  // The gamma weights are row-major: wg[i·3 + j] weights the pull of oscillator j on oscillator i.
  // The row for i = 1 is {0.2, 0, 0.3}.
  fx.wg = {0.0f, 0.5f, -1.0f, 0.2f, 0.0f, 0.3f, 1.0f, 1.0f, 0.0f};
  auto r = dense_base_step(fx.in(), fx.st);
  // gamma oscillator 1 of row 0 (position 4)
  const float* th = fx.phase.data() + 3;
  float s = 0.0f;
  for (int j = 0; j < 3; ++j) s += fx.wg[3 + j] * std::sin(th[j] - th[1]);
  // A tolerance is used because the kernel forms the sine sum its own way.
  EXPECT_NEAR(r.phase[4], wrap_phase_f32((0.01f * s) + (th[1] + 0.01f * (5.0f * TAU_F32))), 1e-6f);
  // changing row 1 leaves row 0 unchanged
  DenseFixture fy = fx;
  // Index 8 lies in row 1 (indices 6–11).
  fy.phase[8] += 1.0f;
  auto r2 = dense_base_step(fy.in(), fy.st);
  // Row 0's results must not change by a single bit when row 1 changes.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(same_bits(r.phase[i], r2.phase[i]));
  EXPECT_NE(r.phase[8], r2.phase[8]);
}

TEST(KernelsDiscrete, GateHalvesAtZeroAndSaturates) {
  DenseFixture fx;
  // With zero PAC weights and biases, every gate is 0.5 and scales the theta and gamma amplitudes.
  auto r = fused_discrete_step_full_cpu(fx.in(), fx.pac(), fx.st).value();
  const float half = 0.5f;
  // The expected value is the amplitude update applied to 1·0.5 with mu 1: 0.5 + 0.005·(1 − 0.25).
  const float want = half + (0.01f * half) * (1.0f - half * half);
  for (std::size_t pos : {1u, 2u, 3u, 4u, 5u}) EXPECT_EQ(r.amplitude[pos], want) << pos;
  EXPECT_EQ(r.amplitude[0], 1.0f);  // delta keeps the base step's value
  // A bias of 1e6 saturates the theta gates at 1, so the amplitude stays 1.
  fx.pdb.assign(fx.nt, 1e6f);       // gate 1
  // A bias of −1e6 drives the gamma gates to 0, and the amplitude clamps up to 1e-6.
  fx.ptb.assign(fx.ng, -1e6f);      // gate 0: amplitude 0, clamped to amp_min
  auto s = fused_discrete_step_full_cpu(fx.in(), fx.pac(), fx.st).value();
  EXPECT_EQ(s.amplitude[1], 1.0f);
  EXPECT_EQ(s.amplitude[3], 1e-6f);
  // Gating changes only amplitudes, so phases keep the same values.
  EXPECT_EQ(s.phase, r.phase);
}

TEST(KernelsDiscrete, ValidationOrder) {
  auto msg = [](const DenseFixture& fx) {
    auto r = fused_discrete_step_full_cpu(fx.in(), fx.pac(), fx.st);
    return r ? std::string("ok") : r.error().message();
  };
  DenseFixture fx;
  // The unmodified fixture must pass, so each block below breaks exactly one thing.
  EXPECT_EQ(msg(fx), "ok");
  {
    auto f = fx;
    f.batch = 0;
    EXPECT_EQ(msg(f), "batch must be non-empty");
  }
  {
    auto f = fx;
    f.nt = 0;
    // A zero band size reuses the sub-step count wording.
    EXPECT_EQ(msg(f), "sub-step count for band 1 must be positive");
  }
  {
    auto f = fx;
    // 1 + 2 + (2^64 − 1) overflows while the band sizes are summed.
    f.ng = ~std::size_t{0};
    EXPECT_EQ(msg(f), "dimension overflow while validating band_sizes");
  }
  {
    auto f = fx;
    // The sizes are valid (n = 6), but half of SIZE_MAX times 6 overflows when forming batch·n.
    f.batch = ~std::size_t{0} / 2;
    EXPECT_EQ(msg(f), "dimension overflow while validating batch_size");
  }
  {
    auto f = fx;
    f.phase.pop_back();
    // Two rows of 6 oscillators need 12 phases.
    EXPECT_EQ(msg(f), "dimension mismatch for phase: expected 12, got 11");
  }
  {
    auto f = fx;
    f.amplitude[7] = kNaN;
    EXPECT_EQ(msg(f), "non-finite value in amplitude at index 7: NaN");
  }
  {
    auto f = fx;
    f.wt.pop_back();
    // The theta weights are 2 × 2 = 4.
    EXPECT_EQ(msg(f), "dimension mismatch for weight: expected 4, got 3");
  }
  {
    auto f = fx;
    f.fg[2] = kInf;
    // The index is counted within the gamma frequency vector, not across all bands.
    EXPECT_EQ(msg(f), "non-finite value in frequency at index 2: inf");
  }
  {
    auto f = fx;
    f.st.mu[2] = kNaN;
    EXPECT_EQ(msg(f), "non-finite value in mu at index 0: NaN");
  }
  {
    auto f = fx;
    f.st.dt = -0.5f;
    EXPECT_EQ(msg(f), "invalid parameter dt: -0.5");
  }
  {
    auto f = fx;
    // amp_min 20 above the default amp_max 10.
    f.st.amp_min = 20.0f;
    EXPECT_EQ(msg(f), "invalid amplitude clamp [20, 10]");
  }
  {
    auto f = fx;
    f.pdw.pop_back();
    // 2·nt·nd = 2·2·1 = 4 delta-to-theta PAC weights.
    EXPECT_EQ(msg(f), "dimension mismatch for pac_weight: expected 4, got 3");
  }
  {
    auto f = fx;
    f.ptb.push_back(0.0f);
    // One bias per gamma oscillator, so 3.
    EXPECT_EQ(msg(f), "dimension mismatch for pac_bias: expected 3, got 4");
  }
  {
    auto f = fx;
    f.ptw[5] = kNaN;
    EXPECT_EQ(msg(f), "non-finite value in pac_weight at index 5: NaN");
  }
}

namespace {
// |got − Σ terms| ≤ n·ε32·Σ|terms|, the bound of the pair-by-pair float32 sum, with the terms
// evaluated in long double from the float32 phases.
::testing::AssertionResult within_pair_bound(float got, long double exact, long double abs_sum, std::size_t n) {
  // For n = 150 the bound is about 150 · 1.19e-7 ≈ 1.8e-5 times the sum of absolute terms.
  const long double bound = static_cast<long double>(n) * std::numeric_limits<float>::epsilon() * abs_sum;
  if (std::fabs(static_cast<long double>(got) - exact) <= bound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " vs " << static_cast<double>(exact) << " bound "
                                       << static_cast<double>(bound);
}
}  // namespace

TEST(KernelsCompat, AllPairsSumsWithinThePairBound) {
  // Repeated phases, phases far apart and the derivatives formed from the sums.
  for (std::size_t n : {1u, 2u, 63u, 150u}) {
    V th(n), a(n, 1.0f), om(n, 0.5f);
    // Phases fall in [−3, 3) and follow i², so they are spread unevenly.
    for (std::size_t i = 0; i < n; ++i) th[i] = std::fmod(0.7f * static_cast<float>(i * i), 6.0f) - 3.0f;
    // Only n = 150 reaches this line. It repeats one phase so that a pair has a difference of
    // exactly 0.
    if (n > 100) th[10] = th[120];
    V s(n), c(n);
    // s[i] and c[i] hold Σⱼ sin(θⱼ − θᵢ) and Σⱼ cos(θⱼ − θᵢ) over all j, self included.
    all_pairs_sums(th, s, c);
    for (std::size_t i = 0; i < n; ++i) {
      long double es = 0, ec = 0, as = 0, ac = 0;
      for (std::size_t j = 0; j < n; ++j) {
        // The difference of two float32 phases is exact in long double, so the reference adds no
        // error of its own.
        const long double d = static_cast<long double>(th[j]) - th[i];
        es += sinl(d);
        ec += cosl(d);
        as += std::fabs(sinl(d));
        ac += std::fabs(cosl(d));
      }
      ASSERT_TRUE(within_pair_bound(s[i], es, as, n)) << n << " " << i;
      ASSERT_TRUE(within_pair_bound(c[i], ec, ac, n)) << n << " " << i;
    }
    const CompatParams p{1.3f, 0.2f, 0.4f};
    auto d = all_pairs_derivatives(th, a, om, p);
    const float inv_n = 1.0f / static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The derivatives must be bit-exact float32 formulas built from those sums: dphase = k·(s/n)
      // + ω.
      EXPECT_TRUE(same_bits(d.dphase[i], p.k * (inv_n * s[i]) + om[i]));
      EXPECT_TRUE(same_bits(d.damplitude[i], p.k * (inv_n * c[i]) - p.decay * a[i]));
      // dfrequency = (1/n)·(γ·(s/n)).
      EXPECT_TRUE(same_bits(d.dfrequency[i], inv_n * (p.gamma * (inv_n * s[i]))));
    }
  }
  // A non-finite stage phase reaches every oscillator, as it does pair by pair.
  for (float bad : {kNaN, kInf}) {
    // Any sum that includes the sine or cosine of a NaN or infinite difference is NaN, so every
    // oscillator gets NaN.
    V th{0.1f, bad, 2.0f}, s(3), c(3);
    all_pairs_sums(th, s, c);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(s[i]) && std::isnan(c[i]));
  }
}

TEST(KernelsDiscrete, BaseStepSumsWithinThePairBound) {
  // Large bands, asymmetric weights, repeated phases and phases whose float32 differences overflow
  // (the pair sums take them in float64, where they stay finite).
  DenseFixture fx;
  // Band sizes 70, 5 and 130 give n = 205 per row.
  fx.nd = 70;
  fx.nt = 5;
  fx.ng = 130;
  fx.batch = 2;
  const std::size_t n = fx.nd + fx.nt + fx.ng;
  fx.phase.resize(fx.batch * n);
  fx.amplitude.assign(fx.batch * n, 1.0f);
  for (std::size_t i = 0; i < fx.phase.size(); ++i)
    fx.phase[i] = std::fmod(0.37f * static_cast<float>(i * i % 1013), 7.0f) - 1.0f;
  // 3e38 − (−3e38) = 6e38 exceeds the float32 maximum of about 3.4e38.
  fx.phase[3] = 3e38f;
  fx.phase[10] = -3e38f;
  // A repeated phase in row 1 gives one exact zero difference.
  fx.phase[n + 100] = fx.phase[n + 101];
  std::array<V*, 3> ws{&fx.wd, &fx.wt, &fx.wg};
  std::array<V*, 3> fs{&fx.fd, &fx.ft, &fx.fg};
  const std::array<std::size_t, 3> sizes{fx.nd, fx.nt, fx.ng};
  for (std::size_t b = 0; b < 3; ++b) {
    ws[b]->resize(sizes[b] * sizes[b]);
    for (std::size_t k = 0; k < ws[b]->size(); ++k)
      (*ws[b])[k] = std::fmod(0.013f * static_cast<float>(k * 7 % 97), 1.0f) - 0.4f;
    fs[b]->assign(sizes[b], 3.0f);
  }
  ASSERT_TRUE(validate_dense(fx.in(), fx.st));
  auto r = dense_base_step(fx.in(), fx.st);
  const std::size_t total = fx.phase.size();
  // The phases are widened to double. sincos fills the two halves of sc, each of length total, and
  // band_sine_sums reads them from the band's offset with row stride n.
  std::vector<double> th64(fx.phase.begin(), fx.phase.end()), sc(2 * total);
  velk::maths::sincos(th64, std::span(sc.data(), total), std::span(sc.data() + total, total));
  std::array<V, 3> sums;  // [batch, n_b] each
  // band_off accumulates the sizes of earlier bands. b++ inside the increment moves to the next
  // band after its size is added.
  for (std::size_t b = 0, band_off = 0; b < 3; band_off += sizes[b++]) {
    sums[b].resize(fx.batch * sizes[b]);
    band_sine_sums(sc.data() + band_off, n, fx.batch, *ws[b], sizes[b], sums[b].data(), sizes[b]);
  }
  for (std::size_t row = 0; row < fx.batch; ++row) {
    std::size_t off = row * n;
    for (std::size_t b = 0; b < 3; ++b) {
      const float* th = fx.phase.data() + off;
      const std::size_t nb = sizes[b];
      const float* s_row = sums[b].data() + row * nb;
      for (std::size_t i = 0; i < nb; ++i) {
        long double e = 0, abs_sum = 0;
        for (std::size_t j = 0; j < nb; ++j) {
          // sin(θj − θi) of the exact difference: directly where long double holds the difference
          // exactly, expanded for the huge phases (whose sines long double reduces exactly).
          const long double tj = th[j], ti = th[i];
          // Above 1e6 the direct difference is no longer used. The expansion works from each
          // phase's own sine and cosine, so it needs no exact difference.
          const bool huge = std::fabs(tj) > 1e6L || std::fabs(ti) > 1e6L;
          const long double sd = huge ? sinl(tj) * cosl(ti) - cosl(tj) * sinl(ti) : sinl(tj - ti);
          const long double t = (*ws[b])[i * nb + j] * sd;
          e += t;
          abs_sum += std::fabs(t);
        }
        ASSERT_TRUE(within_pair_bound(s_row[i], e, abs_sum, nb)) << row << " " << b << " " << i;
        // The step is the float32 formula around those sums.
        const float want = wrap_phase_f32((0.01f * s_row[i]) + (th[i] + 0.01f * (3.0f * TAU_F32)));
        // The step must equal the float32 formula built from the kernel's own sums, bit for bit.
        ASSERT_TRUE(same_bits(r.phase[off + i], want)) << row << " " << b << " " << i;
      }
      // Each band's oscillators follow the previous band's within the row.
      off += nb;
    }
  }
}
