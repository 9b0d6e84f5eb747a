// The ablation trackers in the library: the frozen tracker's band network keeps identities and
// values but tracks no gradients, through copies and loads; the static tracker draws only its
// encoder, advances phases by fixed frequencies and checks its shapes after a load.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "autodiff/tensor.hpp"
#include "train/ablation.hpp"
#include "train/support.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
using ad::Shape;
using ad::Tensor;
using velk::Seed;

namespace {

// With the defaults, the shape messages below expect detection width 3 and 9 oscillators. The
// result of with_params is dereferenced unchecked, so these parameters must be ones it accepts.
tr::PhaseTrackerConfig config(std::size_t d = 3, std::size_t nd = 2, std::size_t nt = 3, std::size_t ng = 4) {
  return *tr::PhaseTrackerConfig::with_params(d, nd, nt, ng, 5, 0.3);
}

// Pointers follow for_each_param's visiting order and point into `m`, so they are valid only while
// `m` lives. The index-by-index comparisons below rely on two trackers of the same kind being
// visited in the same order.
std::vector<const ad::Param*> params(const auto& m) {
  std::vector<const ad::Param*> out;
  m.for_each_param([&](const ad::Param& p) { out.push_back(&p); });
  return out;
}

// Shapes are compared first, so memcmp never reads past `b`. The comparison is bitwise: 0.0 and
// -0.0 differ, and a NaN equals a NaN with the same bits.
bool same_bits(const Tensor& a, const Tensor& b) {
  return a.shape() == b.shape() && std::memcmp(a.data(), b.data(), a.numel() * sizeof(double)) == 0;
}

}  // namespace

TEST(FrozenPhaseTracker, BandNetworkUntrackedThroughCopiesAndLoads) {
  // Both seeds start from the same counter. Equal counters afterwards mean the frozen init makes
  // exactly as many draws as the trainable one, which is why their values can match bit for bit.
  Seed s1(3, 4), s2(3, 4);
  const tr::PhaseTracker live = config().init(s1);
  const tr::PhaseTrackerFrozen frozen = tr::init_frozen_phase_tracker(config(), s2);
  EXPECT_EQ(s1.counter(), s2.counter());
  auto check = [&](const tr::PhaseTracker& t) {
    std::size_t band = 0;
    t.dynamics.for_each_param([&](const ad::Param& p) {
      EXPECT_FALSE(p.requires_grad());
      ++band;
    });
    // Thirteen is the parameter count of the band network under config()'s defaults.
    EXPECT_EQ(band, 13u);
    for (const auto& l : t.det_to_phase) EXPECT_TRUE(l.weight.requires_grad());
    for (const auto& l : t.det_to_amp) EXPECT_TRUE(l.weight.requires_grad());
  };
  check(frozen);
  // A clone must keep the frozen setting, not fall back to trainable parameters.
  check(frozen.clone());
  // Values equal the unfrozen tracker's draws; identities are kept by freezing.
  const auto a = params(live), b = params(frozen);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(same_bits(a[k]->val(), b[k]->val()));
  // Freezing an existing trainable tracker keeps each parameter's identity, not just its value.
  const tr::PhaseTrackerFrozen refrozen = tr::freeze_dynamics(live);
  const auto c = params(refrozen);
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k]->id(), c[k]->id());
  // A load from the trainable tracker's record keeps the frozen setting and takes the identities.
  auto loaded = tr::load_record(frozen, live.record());
  ASSERT_TRUE(loaded.has_value());
  check(*loaded);
  const auto d = params(*loaded);
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k]->id(), d[k]->id());
  // Gradients reach the encoder only.
  const Tensor x = Tensor::from_vec({2, 3}, {0.1, -0.4, 0.9, 1.2, 0.3, -0.7});
  // The same frame serves as both inputs, so a similarity matrix exists without a second frame.
  const auto m = frozen.forward(x, x);
  ASSERT_TRUE(m.has_value());
  const ad::Gradients g = ad::backward(ad::sum(m->similarity));
  EXPECT_TRUE(g.get(frozen.det_to_phase[0].weight.val()).has_value());
  // No dynamics parameter may have a gradient entry, even though the forward pass uses them.
  frozen.dynamics.for_each_param([&](const ad::Param& p) { EXPECT_FALSE(g.get(p.val()).has_value()); });
}

TEST(StaticPhaseTracker, DrawsOnlyTheEncoder) {
  Seed s1(0, 9), s2(0, 9);
  const tr::PhaseTracker full = config().init(s1);
  const tr::PhaseTrackerStatic st = tr::PhaseTrackerStatic::init(config(), s2);
  // The static tracker skips the band network's draws, so its seed advances less. Because the
  // encoder values still match below, the encoder must be drawn first in both inits.
  EXPECT_LT(s2.counter(), s1.counter());
  for (int l = 0; l < 2; ++l) {
    EXPECT_TRUE(same_bits(full.det_to_phase[l].weight.val(), st.det_to_phase[l].weight.val()));
    EXPECT_TRUE(same_bits(full.det_to_amp[l].bias->val(), st.det_to_amp[l].bias->val()));
  }
  EXPECT_FALSE(st.frequencies.requires_grad());
  // The frequencies are fixed values, not draws, so they are checked exactly.
  EXPECT_EQ(st.frequencies.val().values()[0], 2.0);
  EXPECT_EQ(st.frequencies.val().values()[2], 6.0);
  EXPECT_EQ(st.frequencies.val().values()[8], 40.0);
  EXPECT_EQ(st.n_osc, 9u);
  EXPECT_FALSE(st.clone().frequencies.requires_grad());
}

TEST(StaticPhaseTracker, EvolveAndShapeChecks) {
  Seed seed(1, 1);
  const tr::PhaseTrackerStatic st = tr::PhaseTrackerStatic::init(config(), seed);
  const Tensor amp = Tensor::from_vec({1, 2}, {7.0, 8.0});
  // With zero starting phases, amplitude must come back unchanged to the bit, and every phase must
  // lie in [0, 2π).
  auto out = st.evolve(Tensor::zeros({1, 9}), amp);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(same_bits(out->amplitude, amp));
  const std::span<const double> p = out->phase.values();
  for (double v : p) {
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, ad::kTwoPi);
  }
  auto bad = st.evolve(Tensor::zeros({2, 8}), amp);
  ASSERT_FALSE(bad.has_value());
  // The expected shape takes its batch size (2) from the given phase and its width (9) from the
  // tracker.
  EXPECT_EQ(bad.error().message(), "phase expected shape [2, 9], got [2, 8]");

  // After a load: the named checks first, then every other tensor.
  tr::PhaseTrackerStatic wrong = st.clone();
  wrong.frequencies = ad::Param(Tensor::zeros({4}), false);
  EXPECT_EQ(wrong.validate_shapes().error().message(), "frequencies expected shape [9], got [4]");
  wrong = st.clone();
  wrong.det_to_amp[0].bias = ad::Param(Tensor::zeros({3}));
  EXPECT_EQ(wrong.validate_shapes().error().message(), "det_to_amp[0].bias expected shape [64], got [3]");
  wrong = st.clone();
  wrong.det_to_amp[0].weight = ad::Param(Tensor::zeros({5, 64}));
  EXPECT_EQ(wrong.validate_shapes().error().message(), "det_to_amp[0].weight expected shape [3, 64], got [5, 64]");
  wrong = st.clone();
  // An absent bias is reported with the empty shape [].
  wrong.det_to_phase[1].bias.reset();
  EXPECT_EQ(wrong.validate_shapes().error().message(), "det_to_phase[1].bias expected shape [9], got []");
  EXPECT_TRUE(st.validate_shapes().has_value());
}

TEST(StaticPhaseTracker, EmptyFrameAfterDetections) {
  Seed seed(2, 2);
  const tr::PhaseTrackerStatic st = tr::PhaseTrackerStatic::init(config(), seed);
  const Tensor a = Tensor::from_vec({2, 3}, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  // The middle frame has no rows. Both transitions around it must still succeed.
  auto r = st.track_sequence({a, Tensor::zeros({0, 3}), a});
  ASSERT_TRUE(r.has_value());
  // Frame 0's two detections have nothing to match in the empty frame, so both get -1, and both
  // similarities are 0.0.
  EXPECT_EQ(r->identity_matches[0], (std::vector<std::int64_t>{-1, -1}));
  EXPECT_TRUE(r->identity_matches[1].empty());
  EXPECT_EQ(r->per_frame_similarity, (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(r->per_frame_phase_correlation.empty());
  EXPECT_EQ(r->identity_preservation, 0.0);
}

TEST(FrozenSlotTracker, EveryParameterUntrackedWithItsIdentity) {
  Seed seed(1, 2);
  const auto config = *tr::TemporalSlotAttentionMOTConfig::with_params(3, 2, 4, 1, 0.3);
  const tr::TemporalSlotAttentionMOT live = config.init(seed);
  // Every parameter is frozen here, unlike freeze_dynamics, which freezes only the band network.
  const tr::TemporalSlotAttentionMOT frozen = tr::freeze_all(live);
  const auto a = params(live), b = params(frozen);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k]->id(), b[k]->id());
    EXPECT_TRUE(same_bits(a[k]->val(), b[k]->val()));
    EXPECT_FALSE(b[k]->requires_grad());
  }
  auto loaded = tr::load_record(frozen, live.record());
  ASSERT_TRUE(loaded.has_value());
  loaded->for_each_param([](const ad::Param& p) { EXPECT_FALSE(p.requires_grad()); });
}

TEST(SlotAttentionNoGRU, DrawsPerFrameAndChecksBeforeDrawing) {
  Seed s1(0, 5), s2(0, 5);
  const auto config = *tr::TemporalSlotAttentionMOTConfig::with_params(3, 3, 5, 1, 0.3);
  const tr::SlotAttentionNoGRU m = tr::SlotAttentionNoGRU::init(config, s1);
  const tr::TemporalSlotAttentionMOT full = config.init(s2);
  // The NoGRU variant draws its detection encoder and slot MLP exactly as the full tracker does,
  // given the same starting counter.
  EXPECT_TRUE(same_bits(m.det0.weight.val(), full.det0.weight.val()));
  EXPECT_TRUE(same_bits(m.slot_attention.mlp1.weight.val(), full.slot_attention.mlp1.weight.val()));
  Seed seed(10, 1);
  const Tensor x = Tensor::from_vec({2, 3}, {0.1, 0.2, 0.3, -0.4, 0.5, 0.6});
  // Seed's first argument is its counter, so one frame moves it from 10 to 26.
  auto out = m.process_frame(x, seed);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->shape(), (Shape{1, 3, 5}));
  EXPECT_EQ(seed.counter(), 26u);
  // The second frame's width 4 is rejected before any frame is processed: the counter stays at 26,
  // so shapes are checked before anything is drawn.
  auto bad = m.track_sequence({x, Tensor::zeros({2, 4})}, seed);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "detections expected shape [3], got [4]");
  EXPECT_EQ(seed.counter(), 26u);
  tr::SlotAttentionNoGRU wrong = m.clone();
  wrong.det1.bias = ad::Param(Tensor::zeros({4}));
  // The field det1 is reported under the name det_encoder[1].
  EXPECT_EQ(wrong.validate_shapes().error().message(), "det_encoder[1].bias expected shape [5], got [4]");
  EXPECT_TRUE(m.validate_shapes().has_value());
}
