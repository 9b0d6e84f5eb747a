/*
 * Covers how SubconsciousState packs into a 32-element float tensor and how regimes parse and
 * print. It checks how ControlSignals decodes and clamps a raw control vector and picks a
 * preferred regime. It also tests TrainingHooks: its loss and gradient averages, its latency
 * window and percentiles, its rounding of elapsed seconds, and the state it builds at epoch end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "daemon/hooks.hpp"
#include "daemon/state.hpp"

using namespace velk::daemon;

TEST(DaemonStateTest, DefaultPackingAndRegimes) {
  SubconsciousState s;
  auto v = s.to_tensor();
  ASSERT_TRUE(v);
  // A default state packs to zeros, except 0.001 in element 7 and 1.0 in element 8.
  for (std::size_t i = 0; i < STATE_DIM; ++i) {
    if (i == 7)
      EXPECT_EQ((*v)[i], 0.001f);
    else if (i == 8)
      EXPECT_EQ((*v)[i], 1.0f);
    else
      EXPECT_EQ((*v)[i], 0.0f) << i;
  }
  EXPECT_EQ(parse_regime("full"), CouplingRegime::Full);
  EXPECT_EQ(parse_regime("sparse_knn"), CouplingRegime::SparseKnn);
  // Only the exact lowercase names match; case changes, empty text and trailing spaces all fall
  // back to MeanField.
  for (const char* t : {"FULL", "", "mean_field", "Sparse_knn", "full "})
    EXPECT_EQ(parse_regime(t), CouplingRegime::MeanField) << t;
  EXPECT_STREQ(regime_name(CouplingRegime::SparseKnn), "sparse_knn");
}

TEST(DaemonStateTest, FieldPacking) {
  SubconsciousState s;
  s.r_per_band = {0.1, 0.2, 0.3, 0.4, 0.5};
  s.gpu_temp = 75.0;
  s.throughput = 2500.0;
  s.epoch = 123456;
  s.regime = CouplingRegime::SparseKnn;
  s.timestamp = -1.0;
  // 1e40 is beyond float range, so it packs as +infinity in element 4.
  s.loss_ema = 1e40;
  auto v = *s.to_tensor();
  EXPECT_EQ(v[0], 0.1f);
  EXPECT_EQ(v[2], 0.3f);
  EXPECT_EQ(v[4], std::numeric_limits<float>::infinity());
  // Worked values: 75 packs as 0.75, throughput 2500 as 0.25, epoch 123456 as 12.3456, and
  // SparseKnn as 0.5. A timestamp of -1 wraps to 86399/86400 of a day.
  EXPECT_EQ(v[9], 0.75f);
  EXPECT_EQ(v[15], 0.25f);
  EXPECT_EQ(v[16], static_cast<float>(12.3456));
  EXPECT_EQ(v[17], 0.5f);
  EXPECT_EQ(v[18], static_cast<float>(86399.0 / 86400.0));
  for (int i = 19; i < 32; ++i) EXPECT_EQ(v[i], 0.0f);
  s.r_per_band.clear();
  s.regime = CouplingRegime::Full;
  s.timestamp = 86400.0;
  v = *s.to_tensor();
  // With no bands, element 0 is 0. Full packs as 1.0, and a timestamp of exactly 86400 wraps to 0.
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[17], 1.0f);
  EXPECT_EQ(v[18], 0.0f);
  // NaN is not clamped or replaced: it reaches both timestamp_fraction and element 18.
  s.timestamp = NAN;
  EXPECT_TRUE(std::isnan(s.timestamp_fraction()));
  EXPECT_TRUE(std::isnan((*s.to_tensor())[18]));
}

TEST(DaemonStateTest, ControlDecoding) {
  // Nine values are accepted, since only at least 8 are needed. Element 2 (50) clamps to
  // lr_multiplier 10 and element 6 (2) clamps alert_level to 1, while element 7 keeps -1. Element
  // 3 is narrowed through float, giving the float value of 0.2.
  const double raw[] = {0.5, 5, 50, 0.2, 0.3, 0.5, 2, -1, 99};
  auto c = ControlSignals::from_tensor_f64(raw);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->lr_multiplier, 10.0);
  EXPECT_EQ(c->alert_level, 1.0);
  EXPECT_EQ(c->coupling_mode_suggestion, -1.0);
  EXPECT_EQ(c->regime_mf_weight, static_cast<double>(0.2f));

  const float low[] = {0, 0, -INFINITY, 0, 0, 0, -3, 0};
  c = ControlSignals::from_tensor(low);
  // -infinity clamps to the lower bound 0.1 as a float, which widens to 0.10000000149011612; an
  // alert of -3 clamps to 0.
  EXPECT_EQ(c->lr_multiplier, 0.10000000149011612);
  EXPECT_EQ(c->alert_level, 0.0);
  const float nan_lr[] = {0, 0, NAN, 0, 0, 0, NAN, 0};
  c = ControlSignals::from_tensor(nan_lr);
  // NaN passes through the clamps unchanged and makes is_finite false, whereas +infinity clamps to
  // 10 and stays finite.
  EXPECT_TRUE(std::isnan(c->lr_multiplier));
  EXPECT_TRUE(std::isnan(c->alert_level));
  EXPECT_FALSE(c->is_finite());
  const float inf_lr[] = {0, 0, INFINITY, 0, 0, 0, 0, 0};
  EXPECT_TRUE(ControlSignals::from_tensor(inf_lr)->is_finite());

  const float short_[] = {1, 2, 3};
  auto bad = ControlSignals::from_tensor(short_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "control tensor must have at least 8 elements, got 3");
  EXPECT_FALSE(ControlSignals::from_tensor_f64(std::span<const double>()));

  ControlSignals big;
  // 1e39 is a finite double but beyond float range, and is_finite rejects it.
  big.suggested_K_max = 1e39;
  EXPECT_FALSE(big.is_finite());
  EXPECT_TRUE(ControlSignals{}.is_finite());
}

TEST(DaemonStateTest, PreferredRegime) {
  struct Case {
    double mf, sk, full;
    CouplingRegime want;
  } cases[] = {
      {0.4, 0.4, 0.2, CouplingRegime::MeanField}, {0.2, 0.4, 0.4, CouplingRegime::SparseKnn},
      {0.2, 0.3, 0.5, CouplingRegime::Full},      {0.33, 0.33, 0.34, CouplingRegime::Full},
      {NAN, 0.5, 0.4, CouplingRegime::MeanField}, {0.1, NAN, 0.2, CouplingRegime::Full},
      {0.1, 0.2, NAN, CouplingRegime::SparseKnn},
  };
  for (const auto& c : cases) {
    ControlSignals s;
    s.regime_mf_weight = c.mf;
    s.regime_sk_weight = c.sk;
    s.regime_full_weight = c.full;
    EXPECT_EQ(s.preferred_regime(), c.want) << c.mf << " " << c.sk << " " << c.full;
  }
}

// ---- hooks ------------------------------------------------------------------------------

namespace {
// Converts milliseconds to an Elapsed; the callers pass only values that convert.
Elapsed ms(double x) { return *Elapsed::from_secs_f64(x / 1000.0); }
}  // namespace

TEST(TrainingHooksTest, Construction) {
  // loss_ema_alpha must lie in (0, 1]: zero of either sign, negatives, values above 1, NaN and
  // infinity are all refused, and the error names the field.
  for (double a : {0.0, -0.0, 1.5, -1.0, double(NAN), double(INFINITY)}) {
    auto h = TrainingHooks::create(a, 0);
    ASSERT_FALSE(h) << a;
    EXPECT_EQ(h.error().name, "loss_ema_alpha");
  }
  EXPECT_EQ(TrainingHooks::create(1.5, 10).error().message(), "invalid value for `loss_ema_alpha`: 1.5");
  EXPECT_EQ(TrainingHooks::create(2.0, 10).error().message(), "invalid value for `loss_ema_alpha`: 2");
  EXPECT_EQ(TrainingHooks::create(0.5, 0).error().message(), "invalid value for `latency_window`: 0");
  EXPECT_TRUE(TrainingHooks::create(1.0, 1));
  EXPECT_TRUE(TrainingHooks::create(1e-300, UINT64_MAX));  // nothing is allocated up front
}

TEST(TrainingHooksTest, AveragesAndVariance) {
  // Starting from 0 with alpha 0.1, one loss of 1.0 gives EMA 0.1 and variance 0.9·(0.1·0.9) ≈
  // 0.081. The second step gives 0.1 + 0.9·0.1 = 0.19.
  auto h = *TrainingHooks::create(0.1, 100);
  h.on_step_end_with_elapsed(ms(1), 1.0, std::nullopt);
  EXPECT_EQ(h.loss_ema(), 0.1);
  EXPECT_EQ(h.loss_variance(), 0.9 * (0.1 * 0.9));
  EXPECT_NEAR(h.loss_variance(), 0.081, 1e-15);
  h.on_step_end_with_elapsed(ms(1), 1.0, std::nullopt);
  EXPECT_EQ(h.loss_ema(), 1.0 * 0.1 + 0.9 * 0.1);
  EXPECT_NEAR(h.loss_ema(), 0.19, 1e-15);

  // With alpha 1 the EMA is always the latest loss and the variance stays 0.
  auto one = *TrainingHooks::create(1.0, 4);
  for (double l : {3.0, -2.0, 7.5}) {
    one.on_step_end_with_elapsed(ms(1), l, std::nullopt);
    EXPECT_EQ(one.loss_ema(), l);
    EXPECT_EQ(one.loss_variance(), 0.0);
  }

  auto g = *TrainingHooks::create(0.5, 4);
  // The norms are combined as √(3²+4²) = 5, and alpha 0.5 from 0 gives 2.5. No norms (nullopt)
  // leaves the EMA alone, while an empty list counts as 0 and halves it to 1.25. Every step counts
  // toward step_count.
  const double norms[] = {3.0, 4.0};
  g.on_step_end_with_elapsed(ms(1), 0, std::span<const double>(norms));
  EXPECT_EQ(g.grad_norm_ema(), 2.5);
  g.on_step_end_with_elapsed(ms(1), 0, std::nullopt);
  EXPECT_EQ(g.grad_norm_ema(), 2.5);
  g.on_step_end_with_elapsed(ms(1), 0, std::span<const double>());
  EXPECT_EQ(g.grad_norm_ema(), 1.25);
  EXPECT_EQ(g.step_count(), 3u);
}

TEST(TrainingHooksTest, WindowAndPercentiles) {
  auto h = *TrainingHooks::create(0.1, 100);
  // Throughput is 0 before any step rather than a division by zero.
  EXPECT_EQ(h.latency_percentiles().throughput, 0.0);
  for (double x : {30.0, 10.0, 20.0}) h.on_step_end_with_elapsed(ms(x), 0, std::nullopt);
  auto p = h.latency_percentiles();
  // Percentiles index the sorted window at floor(p·n): for 10, 20, 30 ms, p50 is index 1 (20) and
  // p95 index 2 (30). A 20 ms step gives a throughput of 50.
  EXPECT_EQ(p.p50, 20.0);
  EXPECT_EQ(p.p95, 30.0);
  EXPECT_EQ(p.throughput, 50.0);

  // A window of 3 keeps only the newest three latencies, in arrival order.
  auto w = *TrainingHooks::create(0.1, 3);
  for (double x : {1.0, 2.0, 3.0, 4.0}) w.on_step_end_with_elapsed(ms(x), 0, std::nullopt);
  EXPECT_EQ(std::vector<double>(w.window().begin(), w.window().end()),
            (std::vector<double>{2.0, 3.0, 4.0}));

  auto hundred = *TrainingHooks::create(0.1, 100);
  for (int i = 100; i >= 1; --i) hundred.on_step_end_with_elapsed(ms(i), 0, std::nullopt);
  p = hundred.latency_percentiles();
  // For 1 to 100 ms, floor(0.5·100) = 50 selects 51 and floor(0.95·100) = 95 selects 96.
  EXPECT_EQ(p.p50, 51.0);
  EXPECT_EQ(p.p95, 96.0);

  // A zero-length step yields a throughput of 0, not infinity.
  auto zero = *TrainingHooks::create(0.1, 10);
  zero.on_step_end_with_elapsed(ms(0), 0, std::nullopt);
  EXPECT_EQ(zero.latency_percentiles().throughput, 0.0);
}

TEST(TrainingHooksTest, ElapsedRounding) {
  struct Case {
    double secs;
    std::uint64_t s;
    std::uint32_t ns;
  } cases[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {1e-10, 0, 0},
      {1.5e-9, 0, 1},  // the double is 1.49999999999999999 ns
      {0.5e-9, 0, 1},  // the double is 0.50000000000000003 ns
      {2.5, 2, 500000000},
      {0.9999999999999999, 1, 0},  // carries into the seconds
      {1e10, 10000000000ull, 0},
  };
  for (const auto& c : cases) {
    auto e = Elapsed::from_secs_f64(c.secs);
    ASSERT_TRUE(e) << c.secs;
    EXPECT_EQ(e->secs, c.s) << c.secs;
    EXPECT_EQ(e->nanos, c.ns) << c.secs;
  }
  // Exact ties round to even: 1/1024 s = 976562.5 ns, 3/1024 s = 2929687.5 ns.
  EXPECT_EQ(Elapsed::from_secs_f64(1.0 / 1024)->nanos, 976562u);
  EXPECT_EQ(Elapsed::from_secs_f64(3.0 / 1024)->nanos, 2929688u);
  // 2^64 seconds does not fit the seconds field and is refused, while 2^63 fits; negative values
  // and NaN are refused.
  EXPECT_FALSE(Elapsed::from_secs_f64(0x1p64));
  EXPECT_FALSE(Elapsed::from_secs_f64(-1.0));
  EXPECT_FALSE(Elapsed::from_secs_f64(NAN));
  EXPECT_TRUE(Elapsed::from_secs_f64(0x1p63));
}

TEST(TrainingHooksTest, EpochEnd) {
  auto h = *TrainingHooks::create(0.1, 10);
  // With no steps, throughput is 0 and step_count is unchanged. With no bands, r_global is 0.
  auto s = h.on_epoch_end(3, std::nullopt, {}, std::nullopt, 1e-3, 1.0, CouplingRegime::MeanField, 0.0);
  EXPECT_TRUE(s.r_per_band.empty());
  EXPECT_EQ(s.r_global, 0.0);
  EXPECT_EQ(s.epoch, 3);
  EXPECT_EQ(s.throughput, 0.0);
  EXPECT_EQ(h.step_count(), 0u);
  s = h.on_epoch_end(4, 2.5, {0.2, 0.4}, std::nullopt, 1e-3, 1.0, CouplingRegime::Full, 5.0);
  // Without an explicit r_global, it is the mean of the bands: (0.2 + 0.4) / 2 gives
  // 0.30000000000000004 in doubles. A given loss also replaces the hooks' own loss EMA.
  EXPECT_EQ(s.r_global, 0.30000000000000004);
  EXPECT_EQ(s.loss_ema, 2.5);
  EXPECT_EQ(h.loss_ema(), 2.5);
  EXPECT_EQ(s.regime, CouplingRegime::Full);
  // An explicit r_global of 0.9 overrides the band mean.
  s = h.on_epoch_end(4, std::nullopt, {0.2, 0.4}, 0.9, 1e-3, 1.0, CouplingRegime::Full, 5.0);
  EXPECT_EQ(s.r_global, 0.9);
}
