// Slot attention and the temporal slot-attention tracker through the library: cases the Python
// bridge cannot reach (no iterations, no inputs, clones), refusals before any draw, and the
// shape checks after a load.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>

#include "autodiff/tensor.hpp"
#include "train/ablation.hpp"
#include "train/slot_attention.hpp"
#include "train/slot_attention_fused.hpp"
#include "tensor_fixtures.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
using ad::Tensor;
using velk::Seed;

namespace {

tr::SlotAttentionModule module(std::size_t iterations, std::size_t s = 3, std::size_t d = 4, std::size_t n_in = 5) {
  Seed seed(1, 2);
  return tr::SlotAttentionModuleConfig{s, d, n_in, iterations, 6, 1e-8}.init(seed);
}

tr::TemporalSlotAttentionMOT tracker() {
  Seed seed(3, 4);
  return tr::TemporalSlotAttentionMOTConfig::with_params(3, 4, 5, 2, 0.3)->init(seed);
}

}  // namespace

TEST(SlotAttention, NoIterationsReturnsTheSampledSlots) {
  const tr::SlotAttentionModule m = module(0);
  Seed seed(7, 7), noise_seed(7, 7);
  const Tensor out = *m.forward(random_tensor({2, 3, 5}, 1), seed);
  const std::vector<double> noise = tr::slot_noise(24, noise_seed);
  ASSERT_EQ(out.shape(), (ad::Shape{2, 3, 4}));
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(out.values()[i], m.slot_mu.val().values()[i % 4] + noise[i]);
  EXPECT_EQ(seed, noise_seed);
}

TEST(SlotAttention, NoInputsGiveZeroUpdates) {
  // Without inputs every attention update is exactly zero: the slots are the GRU and the
  // perceptron applied to the sampled slots with a zero input.
  const tr::SlotAttentionModule m = module(1);
  Seed a(0, 0), b(0, 0);
  const Tensor out = *m.forward(Tensor::zeros({2, 0, 5}), a);
  const Tensor start = m.slot_mu.val() + Tensor::from_vec({2, 3, 4}, tr::slot_noise(24, b));
  const ad::Shape rows{6, 1, 4};
  Tensor want = ad::reshape(m.gru.forward(Tensor::zeros(rows), ad::reshape(start, rows)), {2, 3, 4});
  want = want + m.mlp1.forward(ad::relu(m.mlp0.forward(m.norm_mlp.forward(want))));
  EXPECT_EQ(out.to_vec(), want.to_vec());
  EXPECT_EQ(a, b);
}

TEST(SlotAttention, RefusalsComeBeforeAnyDraw) {
  const tr::SlotAttentionModule m = module(2);
  Seed seed(5, 5);
  auto r = m.forward(random_tensor({1, 2, 4}, 2), seed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inputs expected shape [5], got [4]");
  EXPECT_EQ(seed, Seed(5, 5));
  const tr::SlotAttentionModule big = module(1, std::size_t{1} << 24, 1, 1);
  EXPECT_THROW((void)big.forward(Tensor::zeros({std::size_t{1} << 20, 1, 1}), seed), std::bad_alloc);
  EXPECT_EQ(seed, Seed(5, 5));
  Seed unused;
  EXPECT_THROW((tr::SlotAttentionModuleConfig{std::size_t{1} << 62, 4, 3, 1, 4, 1e-8}.init(unused)), std::bad_alloc);
  EXPECT_EQ(unused, Seed());
}

TEST(SlotAttention, CloneIsIndependentAndShapesAreChecked) {
  const tr::SlotAttentionModule m = module(1);
  EXPECT_TRUE(m.validate_shapes());
  tr::SlotAttentionModule c = m.clone();
  c.norm_slots.beta = ad::Param(Tensor::zeros({5}));
  c.mlp0 = module(1, 3, 4, 5).mlp0;  // same sizes: still valid
  EXPECT_EQ(c.validate_shapes().error().message(), "norm_slots.beta expected shape [4], got [5]");
  EXPECT_TRUE(m.validate_shapes());
  Seed a(1, 1), b(1, 1);
  const Tensor x = random_tensor({1, 2, 5}, 3);
  EXPECT_EQ(m.forward(x, a)->to_vec(), m.clone().forward(x, b)->to_vec());
}

TEST(SlotTracker, ConfigurationChecksInOrder) {
  using C = tr::TemporalSlotAttentionMOTConfig;
  EXPECT_EQ(C::with_params(0, 0, 0, 0, NAN).error().message(), "detection_dim requires at least one oscillator, got 0");
  EXPECT_EQ(C::with_params(1, 1, 1, 0, NAN).error().message(), "num_iterations must be >= 1, got 0");
  EXPECT_EQ(C::with_params(1, 1, 1, 1, INFINITY).error().message(), "match_threshold must be finite, got inf");
  EXPECT_TRUE(C::with_params(1, 1, 1, 1, -3.0));
}

TEST(SlotTracker, FrameRefusalsLeaveTheSeed) {
  const tr::TemporalSlotAttentionMOT t = tracker();
  EXPECT_EQ(t.detection_dim(), 3u);
  Seed seed(9, 9);
  const Tensor good = random_tensor({2, 3}, 1), bad = random_tensor({2, 2}, 2);
  EXPECT_EQ(t.process_frame(good, random_tensor({1, 4, 4}, 3), seed).error().message(),
            "prev_slots expected shape [1, 4, 5], got [1, 4, 4]");
  EXPECT_EQ(t.forward(good, bad, seed).error().message(), "detections expected shape [3], got [2]");
  EXPECT_EQ(t.track_sequence({good, good, bad}, seed).error().message(), "detections expected shape [3], got [2]");
  EXPECT_EQ(seed, Seed(9, 9));
  auto seq = t.track_sequence({good, good, good}, seed);
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->slot_history.size(), 3u);
  EXPECT_EQ(seq->identity_matches.size(), 2u);
  EXPECT_EQ(seed.counter(), 9u + 3 * 20);
}

// Frames of one size bind as one batch: the same slots, matches, similarities and draws as frame
// by frame (an odd num_slots·slot_dim, so each frame's draw is rounded up to pairs on its own).
TEST(SlotTracker, SequenceOfEqualFramesEqualsFrameByFrame) {
  Seed init(3, 4);
  const auto config = *tr::TemporalSlotAttentionMOTConfig::with_params(3, 3, 5, 2, -0.5);
  const tr::TemporalSlotAttentionMOT t = config.init(init);
  Seed again(3, 4);
  const tr::SlotAttentionNoGRU nogru = tr::SlotAttentionNoGRU::init(config, again);
  std::vector<Tensor> frames;
  for (int k = 0; k < 5; ++k) frames.push_back(random_tensor({6, 3}, -1, 1, 40 + k));
  auto same = [](const Tensor& a, const Tensor& b) {
    return a.shape() == b.shape() && std::memcmp(a.data(), b.data(), a.numel() * sizeof(double)) == 0;
  };
  for (bool temporal : {true, false}) {
    Seed seed(7, 1), ref(7, 1);
    const tr::SequenceTracking got = temporal ? *t.track_sequence(frames, seed) : *nogru.track_sequence(frames, seed);
    std::optional<Tensor> prev;
    std::size_t matched = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      const Tensor slots = temporal ? *t.process_frame(frames[k], prev, ref) : *nogru.process_frame(frames[k], ref);
      EXPECT_TRUE(same(got.slot_history[k], slots)) << temporal << " " << k;
      if (prev) {
        const Tensor sim = *t.slot_similarity(*prev, slots);
        const auto m = tr::greedy_match_by_similarity(sim, -0.5);
        EXPECT_EQ(got.identity_matches[k - 1], m);
        const Tensor row_best = ad::max_dim(sim, 1, false);
        double best = 0.0;
        for (double v : row_best.values()) best += v;
        EXPECT_EQ(got.per_frame_similarity[k - 1], best / 3.0);
        for (std::int64_t j : m) matched += j >= 0;
      }
      prev = slots;
    }
    EXPECT_EQ(got.identity_preservation, static_cast<double>(matched) / 12.0);
    EXPECT_EQ(seed, ref);
    EXPECT_EQ(seed.counter(), 7u + 5 * 16);
  }
}

TEST(SlotTracker, SimilarityIsDifferentiableAndCosine) {
  const Tensor a = random_tensor({4, 3}, 1).require_grad();
  const Tensor s = tr::cosine_similarity(a, a);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(s.at({i, i}), 1.0, 1e-15);
  const ad::Gradients g = ad::backward(ad::sum(s));
  EXPECT_TRUE(g.get(a).has_value());
  const Tensor z = tr::cosine_similarity(Tensor::zeros({1, 3}), random_tensor({2, 3}, 2));
  EXPECT_TRUE(std::isnan(z.at({0, 0})) && std::isnan(z.at({0, 1})));
}

TEST(SlotTracker, ValidateShapesNamesTheEncoderFirst) {
  tr::TemporalSlotAttentionMOT t = tracker();
  EXPECT_TRUE(t.validate_shapes());
  t.layer_norm.gamma = ad::Param(Tensor::ones({4}));
  EXPECT_EQ(t.validate_shapes().error().message(), "layer_norm.gamma expected shape [5], got [4]");
  t.det1.weight = ad::Param(Tensor::zeros({5, 4}));
  EXPECT_EQ(t.validate_shapes().error().message(), "det_encoder[1].weight expected shape [5, 5], got [5, 4]");
  EXPECT_TRUE(tracker().clone().validate_shapes());
}

TEST(SlotTracker, LoadsKeepEachParametersTrainableSetting) {
  // A frozen copy stays frozen after taking another tracker's record; identities and values move.
  tr::TemporalSlotAttentionMOT frozen = tracker();
  frozen.for_each_param([](ad::Param& p) { p = p.frozen(); });
  Seed other_seed(40, 1);
  const tr::TemporalSlotAttentionMOT other = tr::TemporalSlotAttentionMOTConfig::with_params(3, 4, 5, 2, 0.3)->init(other_seed);
  auto loaded = frozen.load_record(other.record());
  ASSERT_TRUE(loaded);
  std::vector<const ad::Param*> a, b;
  loaded->for_each_param([&](const ad::Param& p) { a.push_back(&p); });
  other.for_each_param([&](const ad::Param& p) { b.push_back(&p); });
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_FALSE(a[k]->requires_grad());
    EXPECT_EQ(a[k]->id(), b[k]->id());
    EXPECT_EQ(a[k]->val().to_vec(), b[k]->val().to_vec());
  }
  Seed s1(2, 2), s2(2, 2);
  const Tensor det = random_tensor({3, 3}, 5);
  EXPECT_EQ(loaded->process_frame(det, std::nullopt, s1)->to_vec(), other.process_frame(det, std::nullopt, s2)->to_vec());
  EXPECT_FALSE(loaded->process_frame(det, std::nullopt, s1)->requires_grad());
}

// ---------------------------------------------------------------- fused passes over frozen parameters

namespace {

// Drops the biases the record allows to be absent from every transform of a GRU.
void drop_gru_biases(ad::Gru& g) {
  for (ad::Linear* l : {&g.update_input, &g.update_hidden, &g.reset_input, &g.reset_hidden, &g.new_input, &g.new_hidden})
    l->bias.reset();
}

}  // namespace

TEST(SlotAttention, FrozenPassGivesTheGraphsValuesAndInputGradientBitForBit) {
  // A module whose parameters train runs the unfused graph; its frozen copy runs the fused pass.
  // Slots with and without a graph, and the input gradient for a random output gradient, agree
  // to the bit, over shapes that leave partial tiles and rows (one slot, odd widths, more slots
  // than a vector's lanes, an input-free batch) and a GRU without biases.
  struct Case {
    std::size_t b, n, n_in, s, d, hidden, iterations;
    double eps;
    bool gru_biases;
  };
  const Case cases[] = {{2, 5, 3, 3, 4, 6, 3, 1e-8, true},   {1, 7, 5, 1, 3, 5, 2, 1e-8, true},
                        {3, 9, 6, 11, 7, 13, 1, 0.0, true},  {2, 4, 4, 3, 5, 9, 2, 1e-8, false},
                        {4, 33, 17, 8, 16, 32, 3, 1e-3, true}, {2, 0, 3, 2, 4, 4, 2, 1e-8, true},
                        {7, 40, 9, 5, 12, 20, 2, 1e-8, true}};
  for (const Case& c : cases) {
    Seed init(5, 6);
    tr::SlotAttentionModule trained =
        tr::SlotAttentionModuleConfig{c.s, c.d, c.n_in, c.iterations, c.hidden, c.eps}.init(init);
    if (!c.gru_biases) drop_gru_biases(trained.gru);
    // Layer normalisations away from their identity, so that gamma and beta reach every path.
    for (ad::LayerNorm* ln : {&trained.norm_inputs, &trained.norm_slots, &trained.norm_mlp}) {
      const std::size_t w = ln->gamma.shape()[0];
      ln->gamma = ln->gamma.with_value(random_tensor({w}, 0.5, 1.5, 70 + w));
      ln->beta = ln->beta.with_value(random_tensor({w}, -0.3, 0.3, 80 + w));
    }
    trained.slot_log_sigma = trained.slot_log_sigma.with_value(random_tensor({1, 1, c.d}, -0.5, 0.5, 90));
    const tr::SlotAttentionModule frozen = trained.inner();
    ASSERT_FALSE(tr::runs_fused(trained));
    ASSERT_TRUE(tr::runs_fused(frozen));
    const Tensor x = random_tensor({c.b, c.n, c.n_in}, -2, 2, 11, true);
    const Tensor g = random_tensor({c.b, c.s, c.d}, -1, 1, 12);
    Seed a(9, 1), b(9, 1), plain(9, 1);
    const Tensor want = *trained.forward(x, a);
    const Tensor got = *frozen.forward(x, b);
    const std::string at = std::to_string(c.b) + "x" + std::to_string(c.n) + " s" + std::to_string(c.s);
    EXPECT_TRUE(same_bits(want, got)) << at;
    EXPECT_EQ(a, b) << at;
    {
      ad::NoGrad off;
      EXPECT_TRUE(same_bits(want, *frozen.forward(x.detach(), plain))) << at;
    }
    const Tensor gx_want = ad::backward(want, g).get_or_zeros(x);
    const Tensor gx_got = ad::backward(got, g).get_or_zeros(x);
    EXPECT_TRUE(same_bits(gx_want, gx_got)) << at;
    // Twice through one recorded pass: the same gradient again.
    EXPECT_TRUE(same_bits(gx_got, ad::backward(got, g).get_or_zeros(x))) << at;
    // The pass split among one and three workers (the batch shared out among them): the same bits.
    for (int workers : {1, 3}) {
      tbb::task_arena arena(workers);
      arena.execute([&] {
        Seed again(9, 1);
        const Tensor split = *frozen.forward(x, again);
        EXPECT_TRUE(same_bits(want, split)) << at << " workers " << workers;
        EXPECT_TRUE(same_bits(gx_want, ad::backward(split, g).get_or_zeros(x))) << at << " workers " << workers;
      });
    }
  }
}

TEST(SlotTracker, FrozenCarryGivesTheGraphsValuesAndGradientsBitForBit) {
  // The temporal step over frozen parameters against the graph of the trainable one: the carried
  // slots and the gradients of both slot sets, with and without the GRU's biases.
  for (bool biases : {true, false}) {
    tr::TemporalSlotAttentionMOT trained = tracker();
    if (!biases) drop_gru_biases(trained.temporal_gru);
    trained.layer_norm.gamma = trained.layer_norm.gamma.with_value(random_tensor({5}, 0.5, 1.5, 21));
    const tr::TemporalSlotAttentionMOT frozen = trained.inner();
    ASSERT_FALSE(tr::runs_fused(trained.temporal_gru, trained.layer_norm));
    ASSERT_TRUE(tr::runs_fused(frozen.temporal_gru, frozen.layer_norm));
    const Tensor slots = random_tensor({3, 4, 5}, -1, 1, 22, true);
    const Tensor prev = random_tensor({3, 4, 5}, -1, 1, 23, true);
    const Tensor g = random_tensor({3, 4, 5}, -1, 1, 24);
    const Tensor want = trained.carry(slots, prev), got = frozen.carry(slots, prev);
    EXPECT_TRUE(same_bits(want, got)) << biases;
    const ad::Gradients gw = ad::backward(want, g), gg = ad::backward(got, g);
    EXPECT_TRUE(same_bits(gw.get_or_zeros(slots), gg.get_or_zeros(slots))) << biases;
    EXPECT_TRUE(same_bits(gw.get_or_zeros(prev), gg.get_or_zeros(prev))) << biases;
    // Only the previous slots tracked: the other input's gradient is not formed.
    const Tensor only = frozen.carry(slots.detach(), prev);
    EXPECT_TRUE(same_bits(gw.get_or_zeros(prev), ad::backward(only, g).get_or_zeros(prev))) << biases;
  }
}
