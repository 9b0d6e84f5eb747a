/*
 * Checks the multi-rate integrator and the temporal blending types. MultiRateIntegrator splits a
 * step of dt into sub_steps equal inner steps of its base method, so its result is compared with
 * Euler steps of dt/3 repeated by hand. Its step_vjp refuses gradient vectors of the wrong length
 * or with non-finite values. On the temporal side the blenders and TemporalError must give exact
 * messages. TemporalPropagator must keep its earlier state when a propagate call is refused, and
 * it returns to uninitialised only through reset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dynamics/integrate.hpp"
#include "dynamics/models.hpp"
#include "dynamics/temporal.hpp"

using namespace velk;

namespace {

// Quiet NaN and infinity, used to provoke the non-finite checks and the exact "NaN" and "-inf"
// text in messages.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds the state by aggregate initialisation with an empty optional fourth field, so no check
// runs in this helper; this is how a NaN amplitude reaches the integrator.
OscillatorState raw(std::vector<double> p, std::vector<double> a, std::vector<double> f) {
  return OscillatorState{std::move(p), std::move(a), std::move(f), std::nullopt};
}

// Mean-field model with all three numeric parameters zero; the result of make is dereferenced
// directly, so the tests rely on make succeeding for these arguments.
KuramotoOscillator uncoupled(std::size_t n) {
  return *KuramotoOscillator::make(n, CouplingMode::mean_field(), 0.0, 0.0, 0.0);
}

}  // namespace

TEST(MultiRate, ConstructionAndDebugText) {
  // Zero sub-steps must be refused at construction, not at step time.
  auto zero = MultiRateIntegrator::make(0, MultiRateMethod::RK4);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "number of steps must be positive, got 0");
  auto ok = MultiRateIntegrator::make(5, MultiRateMethod::Euler);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sub_steps(), 5u);
  EXPECT_STREQ(debug_text(ok->method()), "Euler");
  EXPECT_STREQ(debug_text(MultiRateMethod::RK4), "RK4");
}

TEST(MultiRate, StepIsInnerStepsOfEqualSize) {
  const auto model = uncoupled(2);
  const auto s = raw({6.0, 1.0}, {1.0, 2.0}, {3.0, -1.0});
  auto integ = *MultiRateIntegrator::make(3, MultiRateMethod::Euler);
  // With 3 sub-steps of a 0.3 step, each inner step is 0.1; EXPECT_EQ below needs bit-identical
  // phase and frequency, so the integrator must use exactly 0.3/3.0 and apply the Euler steps in
  // the same order.
  auto out = integ.step(model, s, 0.3);
  ASSERT_TRUE(out);
  EulerIntegrator euler;
  OscillatorState cur = s;
  for (int i = 0; i < 3; ++i) cur = *euler.step(model, cur, 0.3 / 3.0);
  EXPECT_EQ(out->phase, cur.phase);
  EXPECT_EQ(out->frequency, cur.frequency);
  // A NaN dt is refused with the value spelled "NaN" in the message.
  auto bad = integ.step(model, s, kNaN);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid timestep: dt=NaN");
}

TEST(MultiRate, StepVjpPerturbationAndChecks) {
  const auto model = uncoupled(1);
  auto integ = *MultiRateIntegrator::make(2, MultiRateMethod::RK4);
  // A NaN amplitude (reachable only natively) is probed with h0 and evaluated at the clamp.
  const auto s = raw({0.5}, {kNaN}, {2.0});
  const std::vector<double> one{1.0}, zero{0.0};
  // With dt=0.1 the expected dfrequency of 1.1 is 1 plus dt times a unit gradient; dphase passes 1
  // through unchanged, and the NaN amplitude yields an amplitude gradient of exactly 0.
  auto g = integ.step_vjp(model, s, 0.1, one, zero, one);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_NEAR(g->dphase[0], 1.0, 1e-9);
  EXPECT_EQ(g->damplitude[0], 0.0);
  EXPECT_NEAR(g->dfrequency[0], 1.1, 1e-9);
  // A middle gradient of length 2 for one oscillator must be refused, and the message names
  // `grad_amplitude`.
  auto len = integ.step_vjp(model, s, 0.1, one, std::vector<double>{0.0, 0.0}, one);
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().message(),
            "dynamics evaluation failed: field `grad_amplitude` length 2 does not match expected 1");
  // An infinite last gradient must be refused with exactly this message.
  auto inf = integ.step_vjp(model, s, 0.1, one, zero, std::vector<double>{kInf});
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().message(),
            "dynamics evaluation failed: non-finite value in `gradient_phase` at index 0: NaN");
}

TEST(Temporal, MessagesAndAlpha) {
  EXPECT_EQ(ComplexPhasorBlender::make(0.0).error().message(), "blending_factor must be in (0, 1], got 0");
  EXPECT_EQ(EmaAmplitudeBlender::make(kNaN).error().message(), "blending_factor must be in (0, 1], got NaN");
  EXPECT_EQ(TemporalError::length_mismatch("phases", 3, "amplitudes", 4).message(),
            "length mismatch: `phases` has 3, `amplitudes` has 4");
  EXPECT_EQ(TemporalError::empty_input("phases").message(),
            "temporal propagation requires non-empty `phases`");
  EXPECT_EQ(TemporalError::non_finite("old_phases", 2, -kInf).message(),
            "non-finite value in `old_phases` at index 2: -inf");
  EXPECT_EQ(TemporalError::state_size_changed(4, 5).message(),
            "state size changed: propagator expects 4 oscillators, got 5");
  auto b = *ComplexPhasorBlender::make(0.4);
  // An alpha of 1.5 is outside (0, 1], so set_alpha returns false and leaves the blender's alpha
  // at 0.4.
  EXPECT_FALSE(b.set_alpha(1.5));
  EXPECT_EQ(b.alpha(), 0.4);
}

TEST(Temporal, PropagatorKeepsPriorOnFailure) {
  auto p = *TemporalPropagator::with_separate_alpha(0.5, 0.5);
  const std::vector<double> ph{-1.0, 7.0}, amp{50.0, 0.0};
  std::vector<double> out_ph(2), out_amp(2);
  // The first call has no prior state, so amplitudes pass through unchanged and phases are wrapped
  // into [0, TAU): for example -1 becomes fmod(-1, TAU) + TAU.
  ASSERT_TRUE(p.propagate(ph, amp, out_ph, out_amp));
  EXPECT_EQ(out_amp, amp);
  EXPECT_EQ(out_ph[0], std::fmod(-1.0, TAU) + TAU);
  const std::vector<double> three{0.0, 0.0, 0.0};
  std::vector<double> out3(3);
  // The propagator now holds two oscillators, so three are refused.
  EXPECT_FALSE(p.propagate(three, three, out3, out3));
  const std::vector<double> bad{0.0, kNaN};
  // A NaN phase is refused as well.
  EXPECT_FALSE(p.propagate(bad, amp, out_ph, out_amp));
  // The two refused calls must not have disturbed the stored prior, so this call runs as a second
  // step over two oscillators and gives the blended amplitudes.
  ASSERT_TRUE(p.propagate(ph, amp, out_ph, out_amp));
  EXPECT_EQ(out_amp, (std::vector<double>{10.0, 1e-6}));
  // reset clears the stored state, so is_initialized goes back to false.
  p.reset();
  EXPECT_FALSE(p.is_initialized());
}
