// Adversarial evaluation through the library: the attack's shortcuts (plain parameters, the clean
// frame encoded once) against the trackers' own forward passes bit for bit, the perturbation
// rules with gradients the Python surface cannot produce (NaN, none after some steps), the PGD
// start against the Seed's draws, argument parsing and interrupts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "autodiff/tensor.hpp"
#include "interrupt_fixtures.hpp"
#include "train/adversarial.hpp"
#include "train/losses.hpp"
#include "train/phase_tracker.hpp"
#include "train/slot_attention.hpp"
#include "tensor_fixtures.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
using ad::Tensor;
using velk::Seed;
using velk::u128;

namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

tr::PhaseTracker phase_tracker() {
  Seed seed(5, 1);
  return tr::PhaseTrackerConfig::with_params(4, 4, 8, 16, 5, 0.3)->init(seed);
}

tr::TemporalSlotAttentionMOT slot_tracker() {
  Seed seed(3, 4);
  return tr::TemporalSlotAttentionMOTConfig::with_params(4, 4, 6, 2, 0.3)->init(seed);
}

// The gradient of the loss of the tracker's own forward pass with respect to a fresh leaf.
template <class Forward>
std::vector<double> direct_gradient(const Tensor& x, std::size_t n, Forward&& forward) {
  const Tensor leaf = Tensor::leaf(x.shape(), x.to_vec());
  const Tensor sim = forward(leaf);
  return ad::backward(tr::hungarian_similarity_loss(sim, n)).get(leaf)->to_vec();
}

// A LossGradient that returns the given values and counts its calls.
tr::LossGradient fixed_gradient(std::vector<double> g, int* calls, int stop_after = -1) {
  return [g = std::move(g), calls, stop_after](const Tensor&) -> tr::Result<std::optional<std::vector<double>>> {
    ++*calls;
    if (stop_after >= 0 && *calls > stop_after) return std::optional<std::vector<double>>{};
    return std::optional<std::vector<double>>{g};
  };
}

}  // namespace

TEST(AdversarialAttack, PhaseTrackerLossGivesTheForwardPassBits) {
  const tr::PhaseTracker tracker = phase_tracker();
  const Tensor x = random_tensor({5, 4}, 1), next = random_tensor({3, 4}, 2);
  for (std::size_t n : {1, 3, 7}) {
    const auto want = direct_gradient(x, n, [&](const Tensor& leaf) { return tracker.forward(leaf, next)->similarity; });
    const tr::PhaseTracker plain = tracker.valid();
    const tr::LossGradient loss = tr::phase_tracker_attack_loss(plain, next, n);
    const auto got = loss(Tensor::leaf(x.shape(), x.to_vec()));
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(same_bits(**got, want)) << n;
    // The same loss object evaluated again (the cached frame reused) gives the same bits.
    EXPECT_TRUE(same_bits(**loss(Tensor::leaf(x.shape(), x.to_vec())), want));
  }
  // No rows to compare: no gradient.
  const tr::LossGradient none = tr::phase_tracker_attack_loss(tracker, Tensor::zeros({0, 4}), 4);
  auto got = none(Tensor::leaf(x.shape(), x.to_vec()));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // A wrong width of either frame is the forward pass's error.
  auto bad = tr::phase_tracker_attack_loss(tracker, random_tensor({3, 5}, 3), 4)(Tensor::leaf(x.shape(), x.to_vec()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "detections expected shape [4], got [5]");
}

TEST(AdversarialAttack, SlotTrackerLossGivesTheForwardPassBitsAndAdvancesItsSeed) {
  const tr::TemporalSlotAttentionMOT tracker = slot_tracker();
  const Tensor x = random_tensor({3, 4}, 4), next = random_tensor({5, 4}, 5);
  Seed direct(77, 1);
  const tr::TemporalSlotAttentionMOT plain = tracker.inner();
  tr::LossGradient loss = tr::slot_tracker_attack_loss(plain, next, 3, Seed(77, 1));
  for (int call = 0; call < 3; ++call) {
    const auto want = direct_gradient(x, 3, [&](const Tensor& leaf) { return tracker.forward(leaf, next, direct)->second; });
    const auto got = loss(Tensor::leaf(x.shape(), x.to_vec()));
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(same_bits(**got, want)) << call;
  }
  // The noise of every call is fresh: two consecutive calls differ.
  tr::LossGradient again = tr::slot_tracker_attack_loss(plain, next, 3, Seed(77, 1));
  const auto a = again(Tensor::leaf(x.shape(), x.to_vec())), b = again(Tensor::leaf(x.shape(), x.to_vec()));
  EXPECT_FALSE(same_bits(**a, **b));
}

TEST(AdversarialAttack, FgsmSteps) {
  const Tensor x = Tensor::from_vec({2, 2}, {1.0, -2.0, 0.5, 3.0});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  int calls = 0;
  auto out = tr::fgsm_perturbation(x, 0.25, fixed_gradient({2.0, -1e-300, 0.0, nan}, &calls));
  ASSERT_TRUE(out);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*out, (std::vector<double>{1.25, -2.25, 0.5, 3.0}));
  calls = 0;
  out = tr::fgsm_perturbation(x, 0.25, fixed_gradient({1, 1, 1, 1}, &calls, 0));
  EXPECT_EQ(*out, x.to_vec());
}

TEST(AdversarialAttack, PgdStartIsTheSeedsUniformDraws) {
  for (double eps : {0.1, 1.0, 3e-200, 5e-324, 1e307, std::numeric_limits<double>::max() / 2}) {
    Seed seed(12, 0), copy(12, 0);
    const std::vector<double> delta = tr::pgd_start(7, eps, seed);
    const double scale = Seed::range_scale(-eps, eps);
    ASSERT_EQ(seed.counter(), u128{19});
    for (double d : delta) {
      EXPECT_EQ(d, -eps + copy.next_f64() * scale);
      EXPECT_TRUE(d >= -eps && d < eps) << eps;
    }
  }
  // 2ε overflows: zeros and nothing drawn.
  Seed seed(12, 0);
  EXPECT_EQ(tr::pgd_start(3, 1e308, seed), std::vector<double>(3, 0.0));
  EXPECT_EQ(seed.counter(), u128{12});
}

TEST(AdversarialAttack, PgdStepsClampAndStopEarly) {
  const Tensor x = Tensor::from_vec({1, 3}, {0.0, 1.0, 2.0});
  Seed start(3, 0), copy(3, 0);
  const std::vector<double> d0 = tr::pgd_start(3, 0.4, copy);
  int calls = 0;
  // +α, −α and NaN (no step) per step; after two steps the third call has no gradient.
  auto out = tr::pgd_perturbation(x, 0.4, 10, start, fixed_gradient({1.0, -1.0, std::nan("")}, &calls, 2));
  ASSERT_TRUE(out);
  EXPECT_EQ(calls, 3);
  std::vector<double> d = d0;
  for (int k = 0; k < 2; ++k) {
    d[0] = std::min(d[0] + 0.1, 0.4);
    d[1] = std::max(d[1] - 0.1, -0.4);
  }
  EXPECT_EQ(*out, (std::vector<double>{0.0 + d[0], 1.0 + d[1], 2.0 + d[2]}));
  // Many steps end on the bounds.
  calls = 0;
  out = tr::pgd_perturbation(x, 0.4, 50, Seed(3, 0), fixed_gradient({1.0, -1.0, 0.0}, &calls));
  EXPECT_EQ(calls, 50);
  EXPECT_EQ(*out, (std::vector<double>{0.4, 1.0 - 0.4, 2.0 + d0[2]}));
  // A failing gradient evaluation ends the perturbation with its error.
  const tr::LossGradient failing = [](const Tensor&) -> tr::Result<std::optional<std::vector<double>>> {
    return std::unexpected(tr::TrainError::empty_band("x"));
  };
  EXPECT_FALSE(tr::pgd_perturbation(x, 0.4, 5, Seed(3, 0), failing));
  EXPECT_FALSE(tr::fgsm_perturbation(x, 0.4, failing));
}

TEST(AdversarialAttack, AttackKindAndBudget) {
  using K = tr::AdversarialError::Kind;
  EXPECT_EQ(*tr::attack_kind(" \u2028Fgsm\u3000", 0), tr::AttackKind::fgsm());
  EXPECT_EQ(*tr::attack_kind("\x0b\xc2\x85PGD\xc2\xa0", 3), tr::AttackKind::pgd(3));
  EXPECT_EQ(*tr::attack_kind("pgd", std::numeric_limits<std::uint64_t>::max()),
            tr::AttackKind::pgd(std::numeric_limits<std::size_t>::max()));
  for (const char* bad : {"", "fgs", "pgd!", "\xff" "pgd", "pgd\xc0", "\xe2\x80pgd", "\xed\xa0\x80pgd", "p\xc3\x9fgd"})
    EXPECT_EQ(tr::attack_kind(bad, 5).error().kind, K::InvalidAttack) << bad;
  EXPECT_EQ(tr::attack_kind(" pgd", 0).error().message(), "pgd_steps must be positive");
  EXPECT_EQ(tr::attack_kind("x", 0).error().message(), "attack must be 'fgsm' or 'pgd'");

  const auto pgd = tr::AttackKind::pgd(1), fgsm = tr::AttackKind::fgsm();
  EXPECT_TRUE(tr::check_budget(fgsm, 5e-324));
  EXPECT_TRUE(tr::check_budget(pgd, 2e-323));
  EXPECT_EQ(tr::check_budget(pgd, 1e-323).error().message(), "alpha must be finite and > 0, got 0");
  EXPECT_EQ(tr::check_budget(fgsm, -2.5).error().message(), "epsilon must be finite and > 0, got -2.5");
  EXPECT_EQ(tr::check_budget(pgd, std::numeric_limits<double>::max()), tr::Result<void>{});
}

// The evaluation pair by pair with the library's public pieces: each frame pair perturbed on its
// own through the tracker's two-frame loss, every sequence scored by track_sequence.
template <class Plain, class Loss, class Score>
tr::AdversarialEvalResult pair_by_pair(const Plain& plain, const tr::AdversarialEvalConfig& c, Loss&& loss, Score&& score) {
  tr::AdversarialEvalResult out;
  const auto data = *tr::evaluation_dataset(c.n_sequences, c.n_objects, c.n_frames, c.detection_dim, c.seed);
  const bool pgd = c.attack == "pgd";
  for (std::size_t s = 0; s < data.size(); ++s) {
    const std::vector<Tensor> frames = data[s].frame_tensors();
    out.per_seq_clean.push_back(score(frames, s, false));
    std::vector<Tensor> adv = frames;
    for (std::size_t t = 1; t < frames.size(); ++t) {
      const tr::LossGradient g = loss(frames[t], data[s].n_objects, s, t);
      auto x = pgd ? tr::pgd_perturbation(frames[t - 1], c.epsilon, c.pgd_steps, Seed(c.seed + 100 * s + t, 0), g)
                   : tr::fgsm_perturbation(frames[t - 1], c.epsilon, g);
      adv[t - 1] = Tensor::from_vec(frames[t - 1].shape(), *x);
    }
    out.per_seq_adv.push_back(score(adv, s, true));
  }
  return out;
}

// The evaluation perturbs all frame pairs of its sequences together: the results of perturbing
// them one by one, to the bit, for both trackers and both attacks (the slot tracker's pairs keep
// drawing their own noise, the sequences theirs).
TEST(AdversarialEvaluation, BatchedPairsEqualPairByPair) {
  const tr::PhaseTracker phase = phase_tracker();
  const tr::TemporalSlotAttentionMOT slots = slot_tracker();
  const tr::PhaseTracker plain_phase = phase.valid();
  const tr::TemporalSlotAttentionMOT plain_slots = slots.inner();
  for (const char* attack : {"fgsm", "pgd"}) {
    tr::AdversarialEvalConfig c;
    c.epsilon = 0.3;
    c.attack = attack;
    c.pgd_steps = 4;
    c.n_sequences = 3;
    c.n_frames = 5;
    c.seed = 11;
    const auto got = *tr::adversarial_evaluate(phase, c);
    const auto want = pair_by_pair(
        plain_phase, c,
        [&](const Tensor& next, std::size_t n, std::size_t, std::size_t) {
          return tr::phase_tracker_attack_loss(plain_phase, next, n);
        },
        [&](const std::vector<Tensor>& f, std::size_t, bool) {
          ad::NoGrad off;
          return plain_phase.track_sequence(f)->identity_preservation;
        });
    EXPECT_TRUE(same_bits(got.per_seq_clean, want.per_seq_clean) && same_bits(got.per_seq_adv, want.per_seq_adv)) << attack;
    const auto got_slots = *tr::adversarial_evaluate(slots, c);
    const auto want_slots = pair_by_pair(
        plain_slots, c,
        [&](const Tensor& next, std::size_t n, std::size_t s, std::size_t t) {
          return tr::slot_tracker_attack_loss(plain_slots, next, n, Seed(c.seed + 100 * s + t + 1, 1));
        },
        [&](const std::vector<Tensor>& f, std::size_t s, bool adv) {
          ad::NoGrad off;
          Seed noise(c.seed + 100000 * s + (adv ? 1 : 0), 0);
          return plain_slots.track_sequence(f, noise)->identity_preservation;
        });
    EXPECT_TRUE(same_bits(got_slots.per_seq_clean, want_slots.per_seq_clean)) << attack;
    EXPECT_TRUE(same_bits(got_slots.per_seq_adv, want_slots.per_seq_adv)) << attack;
  }
}

TEST(AdversarialEvaluation, DatasetChecksAndSequences) {
  using K = tr::AdversarialError::Kind;
  EXPECT_EQ(tr::evaluation_config(0, 0, 0, 0).error().kind, K::NoSequences);
  EXPECT_EQ(tr::evaluation_config(1, 0, 0, 0).error().message(), "n_objects requires at least one oscillator, got 0");
  EXPECT_EQ(tr::evaluation_config(1, 1, 1, 1).error().message(), "det_dim must be >= 1, got 1");
  EXPECT_THROW((void)tr::evaluation_config(SIZE_MAX, 1, 1, 2), std::bad_alloc);
  EXPECT_THROW((void)tr::evaluation_config(1, SIZE_MAX / 4, 1, SIZE_MAX / 4), std::bad_alloc);
  const auto data = tr::evaluation_dataset(3, 2, 4, 3, (u128{1} << 127) + 5);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 3u);
  for (std::size_t s = 0; s < 3; ++s) {
    Seed seed((u128{1} << 127) + 5 + s, 0);
    EXPECT_EQ((*data)[s].frames, tr::generate_temporal_clevr_n(*tr::evaluation_config(1, 2, 4, 3), seed).frames);
  }
}

TEST(AdversarialEvaluation, InterruptsAndDetectionWidth) {
  const tr::PhaseTracker tracker = phase_tracker();
  tr::AdversarialEvalConfig config;
  config.epsilon = 0.1;
  config.n_sequences = 3;
  config.n_frames = 3;
  std::optional<tr::AdversarialResult<tr::AdversarialEvalResult>> r;
  {
    CountingProbe probe(4);
    r = tr::adversarial_evaluate(tracker, config);
    EXPECT_EQ(CountingProbe::asks, 4);
  }
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, tr::AdversarialError::Kind::Interrupted);
  EXPECT_EQ(r->error().message(), "interrupted");
  {
    CountingProbe probe;
    r = tr::adversarial_evaluate(tracker, config);
    ASSERT_TRUE(*r);
    EXPECT_EQ(CountingProbe::asks, 3 + 1 + 3);  // before every sequence's two scores and before the batch of pairs
  }
  // An interrupted PGD attack (asked between its steps) ends the evaluation the same way.
  {
    CountingProbe probe(3);
    config.attack = "pgd";
    config.pgd_steps = 1000;
    r = tr::adversarial_evaluate(tracker, config);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, tr::AdversarialError::Kind::Interrupted);
    config.attack = "fgsm";
  }
  config.detection_dim = 6;
  const auto wide = tr::adversarial_evaluate(tracker, config);
  EXPECT_EQ(wide.error().message(), "detections expected shape [4], got [6]");
  config.detection_dim = 4;
  config.seed = ~u128{0} - 1;  // the derived counters wrap in 128 bits
  config.attack = "pgd";
  config.pgd_steps = 2;
  const tr::TemporalSlotAttentionMOT slots = slot_tracker();
  auto a = tr::adversarial_evaluate(slots, config), b = tr::adversarial_evaluate(slots, config);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->per_seq_adv, b->per_seq_adv);
  EXPECT_EQ(a->per_seq_clean.size(), 3u);
}
