// The phase tracker trainer's library pieces: configuration checks, the schedule, the match-row
// statistics, batched validation and training against the tracker's own two-frame pass, the
// probe, and the refusals and interruption that end a run early.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "autodiff/optim.hpp"
#include "autodiff/tensor.hpp"
#include "base/maths.hpp"
#include "train/dataset.hpp"
#include "train/losses.hpp"
#include "train/phase_tracker.hpp"
#include "train/trainer.hpp"
#include "interrupt_fixtures.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
using ad::Tensor;
using velk::Seed;

namespace {

// Seeds the tracker from the counter alone, so two calls with the same arguments start from the
// same seed state. Tests can then compare a trained copy against an untouched one.
tr::PhaseTracker tracker(std::size_t d = 4, std::uint64_t counter = 0) {
  Seed seed(counter, 1);
  return tr::PhaseTrackerConfig::with_params(d, 2, 3, 4, 3, 0.3)->init(seed);
}

// Builds n objects over t frames with detection width d. The occlusion argument overrides the
// configuration's own occlusion_prob, and the counter picks the generated data.
tr::SequenceData sequence(std::size_t n, std::size_t t, std::size_t d, std::uint64_t counter, double occlusion = 0.0) {
  tr::TemporalClevrNConfig c = *tr::TemporalClevrNConfig::with_params(n, t, d);
  c.occlusion_prob = occlusion;
  Seed seed(counter, 0);
  return tr::generate_temporal_clevr_n(c, seed);
}

// A sequence with all-zero frames at the given indices (every object hidden).
tr::SequenceData with_blank_frames(tr::SequenceData s, std::initializer_list<std::size_t> blank) {
  // Zeroing every value of a frame makes usable_frame reject it. Any pair that touches the frame
  // is then skipped. For example, blanking frames 1 and 3 of five frames removes all four pairs.
  for (std::size_t t : blank) std::fill(s.frames[t].begin(), s.frames[t].end(), 0.0);
  return s;
}

// The tolerance is relative when |want| exceeds 1 and absolute below that. With rel 1e-12, want
// 250 allows 2.5e-10, while want 0.3 allows 1e-12.
void expect_rel(double got, double want, double rel) { EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))); }

// The loss of one sequence pair by pair through the tracker's own two-frame pass.
Tensor reference_loss(const tr::PhaseTracker& m, const tr::SequenceData& s, std::size_t* used = nullptr) {
  const std::vector<Tensor> frames = s.frame_tensors();
  std::vector<Tensor> sims;
  Tensor sum = Tensor::zeros({1});
  for (std::size_t t = 1; t < frames.size(); ++t) {
    // A pair is scored only when both of its frames are usable. A blank frame t therefore removes
    // both pair (t-1, t) and pair (t, t+1).
    if (!tr::usable_frame(s.frames[t - 1]) || !tr::usable_frame(s.frames[t])) continue;
    const tr::FrameMatch fm = *m.forward(frames[t - 1], frames[t]);
    sum = sum + tr::hungarian_similarity_loss(fm.similarity, s.n_objects);
    sims.push_back(fm.similarity);
  }
  // Reports the number of pairs that were actually scored, not the number of frames minus one.
  if (used) *used = sims.size();
  // With no usable pair, the zero tensor is returned undivided, which avoids dividing by zero.
  if (sims.empty()) return sum;
  Tensor loss = sum / static_cast<double>(sims.size());
  // The smoothness term compares neighbours in the list of used pairs. Two pairs on either side of
  // a skipped gap are therefore compared as if adjacent.
  if (sims.size() >= 2) {
    std::vector<Tensor> means;
    for (std::size_t i = 0; i + 1 < sims.size(); ++i) {
      const Tensor d = sims[i] - sims[i + 1];
      means.push_back(ad::mean(d * d));
    }
    // Averages the per-neighbour mean squared differences and adds them at weight 0.1. Five used
    // pairs give four differences.
    loss = loss + ad::mean(ad::cat(means, 0)) * 0.1;
  }
  return loss;
}

}  // namespace

// Each case breaks one more setting than the one after it. The first case has a bad learning rate,
// weight decay, epoch count and clip all at once, yet only the learning-rate message is reported.
// This fixes the check order as lr, weight_decay, max_epochs, then grad_clip.
TEST(Trainer, ConfigurationChecksInOrder) {
  struct Case {
    double lr, wd;
    std::size_t epochs;
    double clip;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, -1.0, 0, 0.0, "Invalid learning rate: 0"},
      {-1e-3, 0.0, 1, 1.0, "Invalid learning rate: -0.001"},
      {nan, 0.0, 1, 1.0, "Invalid learning rate: NaN"},
      {inf, 0.0, 1, 1.0, "Invalid learning rate: inf"},
      {1e-3, -0.5, 0, 0.0, "non-finite parameter `weight_decay`: -0.5"},
      {1e-3, inf, 1, 1.0, "non-finite parameter `weight_decay`: inf"},
      {1e-3, -0.0, 0, 0.0, "max_epochs must be >= 1, got 0"},
      {1e-3, 0.0, 1, 0.0, "non-finite parameter `grad_clip`: 0"},
      {1e-3, 0.0, 1, -2.0, "non-finite parameter `grad_clip`: -2"},
      {1e-3, 0.0, 1, nan, "non-finite parameter `grad_clip`: NaN"},
      {1e-3, 0.0, 1, inf, "non-finite parameter `grad_clip`: inf"},
      {1e-3, 0.0, 1, 0.5, nullptr},
  };
  for (const Case& c : cases) {
    tr::TemporalTrainerConfig config;
    config.lr = c.lr;
    config.weight_decay = c.wd;
    config.max_epochs = c.epochs;
    config.grad_clip = c.clip;
    const auto r = config.validate();
    // A null text marks the one configuration that must pass. A weight decay of -0.0 passes too,
    // as the seventh case reaches the epoch check.
    if (!c.text) {
      EXPECT_TRUE(r.has_value());
    } else {
      // ASSERT leaves the case before error() is read from a result that holds a value.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST(Trainer, WarmupThenCosineSchedule) {
  tr::TemporalTrainerConfig c;
  c.lr = 3e-4;
  // The default warm-up is five epochs and grows linearly: epoch e gets lr·(e+1)/5. So epoch 0
  // runs at 6e-5 and epoch 4 reaches the full 3e-4.
  for (std::size_t e = 0; e < 5; ++e) EXPECT_EQ(c.epoch_lr(e), (3e-4 * static_cast<double>(e + 1)) / 5.0);
  EXPECT_EQ(c.epoch_lr(5), 3e-4);
  const double lr_min = 0.01 * 3e-4;
  // After five warm-up epochs the cosine spans 95 epochs. Epoch 99 is 94/95 of the way from lr
  // down to lr_min = 0.01·lr.
  EXPECT_EQ(c.epoch_lr(99),
            lr_min + (velk::maths::cos(std::numbers::pi * 94.0 / 95.0) + 1.0) * (3e-4 - lr_min) * 0.5);
  EXPECT_GT(c.epoch_lr(99), lr_min);
  // Past the decay the rate stays at lr_min.
  EXPECT_NEAR(c.epoch_lr(500), lr_min, 1e-18);

  // With no warm-up, epoch 0 already runs at the full rate.
  c.warmup_epochs = 0;
  EXPECT_EQ(c.epoch_lr(0), 3e-4);
  c.warmup_epochs = 10;
  // When the warm-up outlasts the run, every epoch is a warm-up step divided by 10, so the cosine
  // is never reached.
  c.max_epochs = 4;  // every epoch inside the warm-up
  for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(c.epoch_lr(e), (3e-4 * static_cast<double>(e + 1)) / 10.0);
  // With max_epochs equal to warm-up, epoch 10 starts the decay at the full rate and epoch 11
  // lands exactly on lr_min.
  c.max_epochs = 10;  // no decay span: T = 1
  EXPECT_EQ(c.epoch_lr(10), 3e-4);
  EXPECT_EQ(c.epoch_lr(11), lr_min);
}

TEST(Trainer, SwitchesAndFragmentationOfMatchRows) {
  struct Case {
    std::vector<std::vector<std::int64_t>> rows;
    std::size_t n;
    double switches, fragmentation;
  };
  // Each row holds one entry per object, with -1 for unmatched. In the first case, both objects
  // change match in the last row, giving two switches, and each keeps one unbroken run. In the
  // second case, the -1 splits object 0 into two runs but is not a switch. A row shorter than n
  // counts the missing objects as unmatched, so 0→2→0 gives two switches while objects 1 and 2
  // each get two runs.
  const Case cases[] = {
      {{{0, 1}, {0, 1}, {1, 0}}, 2, 2.0, 1.0},
      {{{0}, {-1}, {0}}, 1, 0.0, 2.0},
      {{}, 3, 0.0, 1.0},
      {{{0, 1}}, 0, 0.0, 1.0},
      {{{-1, -1}, {-1, -1}}, 2, 0.0, 1.0},  // never matched: one run at least
      {{{0, 1, 2}, {2}, {0, 1, 2}}, 3, 2.0, (1.0 + 2.0 + 2.0) / 3.0},  // short row: unmatched beyond it
      {{{0, 1, 2}, {1, 0, 2}}, 2, 2.0, 1.0},  // only objects below n_objects count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tr::count_identity_switches(c.rows, c.n), c.switches);
    EXPECT_DOUBLE_EQ(tr::fragmentation_rate(c.rows, c.n), c.fragmentation);
  }
}

TEST(Trainer, ValidationEqualsThePairwiseAndSequencePasses) {
  const tr::PhaseTracker model = tracker().valid();
  // Mixes a plain sequence, one with blank frames, a half-occluded one, and a single-frame
  // sequence that has no pairs.
  std::vector<tr::SequenceData> seqs = {sequence(4, 9, 4, 3), with_blank_frames(sequence(3, 10, 4, 5), {2, 6, 7}),
                                        sequence(2, 12, 4, 8, 0.5), sequence(3, 1, 4, 9)};
  const tr::EvaluationSummary got = *tr::evaluate_phase_tracker(model, seqs);

  tr::EvaluationSummary want;
  for (const tr::SequenceData& s : seqs) {
    const tr::TrackingResult r = *model.track_sequence(s.frame_tensors());
    std::size_t used = 0;
    const tr::SequenceData plain = s;
    double pair_sum = 0.0;
    const std::vector<Tensor> frames = s.frame_tensors();
    for (std::size_t t = 1; t < frames.size(); ++t) {
      if (!tr::usable_frame(s.frames[t - 1]) || !tr::usable_frame(s.frames[t])) continue;
      pair_sum += tr::hungarian_similarity_loss(model.forward(frames[t - 1], frames[t])->similarity, s.n_objects).item();
      ++used;
    }
    // Dividing by max(used, 1) lets a sequence without usable pairs add 0 instead of NaN.
    want.loss += pair_sum / static_cast<double>(std::max<std::size_t>(used, 1));
    // The identity metrics come from track_sequence over every frame, independent of the
    // usable-pair filter above.
    want.identity_preservation += r.identity_preservation;
    want.identity_switches += tr::count_identity_switches(r.identity_matches, s.n_objects);
    want.fragmentation += tr::fragmentation_rate(r.identity_matches, s.n_objects);
  }
  // The summary averages per sequence, so each sequence weighs the same whatever its length.
  const double n = static_cast<double>(seqs.size());
  expect_rel(got.loss, want.loss / n, 1e-12);
  EXPECT_DOUBLE_EQ(got.identity_preservation, want.identity_preservation / n);
  EXPECT_DOUBLE_EQ(got.identity_switches, want.identity_switches / n);
  EXPECT_DOUBLE_EQ(got.fragmentation, want.fragmentation / n);

  // A single one-frame sequence: (0, 0, 0, 1); no sequences: all zero.
  const tr::EvaluationSummary one = *tr::evaluate_phase_tracker(model, {sequence(3, 1, 4, 1)});
  EXPECT_EQ(one.loss, 0.0);
  EXPECT_EQ(one.identity_preservation, 0.0);
  EXPECT_EQ(one.identity_switches, 0.0);
  EXPECT_EQ(one.fragmentation, 1.0);
  const tr::EvaluationSummary none = *tr::evaluate_phase_tracker(model, {});
  EXPECT_EQ(none.loss + none.identity_preservation + none.identity_switches + none.fragmentation, 0.0);
}

TEST(Trainer, OneStepEqualsThePairwiseLossGradientAndAdam) {
  // Blank frames leave gaps between the used pairs (pairs 1-2, 3-4, 4-5, 7-8 unused or split).
  const tr::SequenceData s = with_blank_frames(sequence(3, 10, 4, 11), {3, 7});
  const tr::PhaseTracker start = tracker();

  std::size_t used = 0;
  const Tensor loss = reference_loss(start, s, &used);
  // Ten frames give nine pairs. The four pairs touching frame 3 or frame 7 are dropped, leaving
  // five.
  ASSERT_EQ(used, 5u);
  const ad::Gradients grads = ad::backward(loss);
  const double grad_norm = tr::compute_grad_norm(start, grads);
  tr::PhaseTracker want = start.clone();
  // Builds the expected model by hand: one Adam step with the same clip, on the reference
  // gradient. It runs at epoch_lr(0), which under the default five-epoch warm-up is 1e-2/5 = 2e-3.
  ad::Adam adam(ad::AdamConfig{.grad_clip = 0.05});
  tr::TemporalTrainerConfig config;
  // Snapshotting epoch 0 records that step's gradient norm, so it can be compared with the
  // reference.
  config.snapshot_epochs = {0};
  config.max_epochs = 1;
  config.lr = 1e-2;
  config.grad_clip = 0.05;
  want.for_each_param([&](ad::Param& p) { adam.step(p, grads, config.epoch_lr(0)); });

  Seed seed(0, 2);
  // Trains a clone, which keeps start unchanged for the final parameter-norm comparison.
  auto out = tr::train_phase_tracker(start.clone(), config, {s}, {}, seed);
  ASSERT_TRUE(out.has_value());
  const tr::TrainingResult& r = out->result;
  ASSERT_EQ(r.train_losses.size(), 1u);
  // The recorded loss matches the reference, so the trainer skips the same pairs and adds the same
  // smoothness term.
  expect_rel(r.train_losses[0], loss.item(), 1e-12);
  ASSERT_EQ(r.snapshots.size(), 1u);
  expect_rel(r.snapshots[0].grad_norm, grad_norm, 1e-12);
  EXPECT_GT(grad_norm, 0.0);

  // Both models are flattened in for_each_param order, so index i names the same value in each.
  std::vector<double> got_values, want_values;
  out->model.for_each_param([&](const ad::Param& p) {
    for (double v : p.val().values()) got_values.push_back(v);
  });
  want.for_each_param([&](const ad::Param& p) {
    for (double v : p.val().values()) want_values.push_back(v);
  });
  ASSERT_EQ(got_values.size(), want_values.size());
  for (std::size_t i = 0; i < got_values.size(); ++i) EXPECT_NEAR(got_values[i], want_values[i], 1e-12) << i;
  // The step moved the parameters.
  EXPECT_NE(tr::compute_param_norm(out->model), tr::compute_param_norm(start));
}

TEST(Trainer, SequencesWithoutUsablePairsTakeNoStep) {
  // Blanking frames 1 and 3 of five frames leaves no usable pair. Each epoch therefore records
  // loss 0 and takes no step.
  const tr::SequenceData s = with_blank_frames(sequence(3, 5, 4, 2), {1, 3});
  const tr::PhaseTracker start = tracker();
  tr::TemporalTrainerConfig config;
  config.snapshot_epochs = {0};
  config.max_epochs = 2;
  Seed seed(0, 2);
  auto out = tr::train_phase_tracker(start.clone(), config, {s, s}, {sequence(3, 4, 4, 50)}, seed);
  ASSERT_TRUE(out.has_value());
  const tr::TrainingResult& r = out->result;
  EXPECT_EQ(r.train_losses, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(r.snapshots.front().grad_norm, 0.0);
  EXPECT_EQ(tr::compute_param_norm(out->model), tr::compute_param_norm(start));
  // Snapshot at epoch 0, final snapshot at epoch 1 (gradient norm 0.0); two probes drawn.
  ASSERT_EQ(r.snapshots.size(), 2u);
  EXPECT_EQ(r.snapshots[1].epoch, 1u);
  // Each completed probe advances the caller's seed by n_osc. Two snapshots make the total
  // 2·n_osc.
  EXPECT_EQ(seed.counter(), 2u * start.n_osc);
}

TEST(Trainer, PhaseCoherenceProbe) {
  const tr::PhaseTracker model = tracker().valid();
  Seed seed(5, 2);
  // The copy replays the draws the probe makes, one per oscillator.
  Seed copy = seed;
  const double r = *tr::capture_phase_coherence(model, seed);
  EXPECT_EQ(seed.counter(), 5u + model.n_osc);
  std::vector<double> phases(model.n_osc);
  for (double& p : phases) p = ad::kTwoPi * copy.next_f64();
  // Evolves a single row of those phases with an all-ones second argument.
  const Tensor evolved = model.evolve(Tensor::from_vec({1, model.n_osc}, phases), Tensor::ones({1, model.n_osc}))->phase;
  double c = 0.0, s = 0.0;
  for (double v : evolved.values()) {
    c += velk::maths::cos(v);
    s += velk::maths::sin(v);
  }
  const double n = static_cast<double>(model.n_osc);
  // The coherence is the length of the mean unit phasor, capped at 1. Equal phases give 1, and two
  // opposite phases give 0.
  EXPECT_EQ(r, std::min(std::hypot(c / n, s / n), 1.0));
  EXPECT_GE(r, 0.0);
  EXPECT_LE(r, 1.0);
}

TEST(Trainer, MismatchedSequencesAreRefusedNotTrained) {
  const tr::PhaseTracker start = tracker(4);
  tr::TemporalTrainerConfig config;
  config.max_epochs = 1;
  Seed seed(0, 2);
  // A sequence of width 5 is refused against a width-4 tracker. The validation sequences at 285
  // are checked the same way.
  auto wide = tr::train_phase_tracker(start.clone(), config, {sequence(3, 4, 5, 1)}, {}, seed);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), "detections expected shape [4], got [5]");
  auto val = tr::train_phase_tracker(start.clone(), config, {}, {sequence(3, 4, 3, 1)}, seed);
  ASSERT_FALSE(val.has_value());
  EXPECT_EQ(val.error().message(), "detections expected shape [4], got [3]");
  tr::SequenceData ragged = sequence(3, 4, 4, 1);
  // Three objects of width 4 make 12 values per frame, so dropping one leaves 11.
  ragged.frames[2].pop_back();
  auto r = tr::train_phase_tracker(start.clone(), config, {ragged}, {}, seed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "frame expected shape [12], got [11]");
  // Evaluation refuses the ragged frame as well.
  EXPECT_FALSE(tr::evaluate_phase_tracker(start.valid(), {ragged}).has_value());
  // An invalid configuration is reported before the sequences are looked at.
  config.lr = 0.0;
  auto bad = tr::train_phase_tracker(start.clone(), config, {ragged}, {}, seed);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid learning rate: 0");
  // No refusal draws from the seed, because each is reported before any probe.
  EXPECT_EQ(seed.counter(), 0u);
}

TEST(Trainer, InterruptionBetweenSequencesAbandonsTheRun) {
  const std::vector<tr::SequenceData> train = {sequence(3, 4, 4, 1), sequence(3, 4, 4, 2), sequence(3, 4, 4, 3)};
  const std::vector<tr::SequenceData> val = {sequence(3, 4, 4, 9)};
  tr::TemporalTrainerConfig config;
  config.max_epochs = 5;
  config.snapshot_epochs = {0, 2};
  // At four checks per epoch, 1 and 2 fall on training sequences and 4 ends epoch 0. Checks 5 and
  // 9 open epochs 1 and 2.
  for (int fire_at : {1, 2, 4, 5, 9}) {
    CountingProbe probe(fire_at);
    Seed seed(0, 2);
    auto out = tr::train_phase_tracker(tracker(), config, train, val, seed);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is_interrupted()) << fire_at;
    // The run stops at the check that fired and asks nothing further.
    EXPECT_EQ(CountingProbe::asks, fire_at);
    EXPECT_EQ(seed.counter(), 0u);  // the snapshots' probes drew from a copy
  }
  CountingProbe probe;
  Seed seed(0, 2);
  auto out = tr::train_phase_tracker(tracker(), config, train, val, seed);
  ASSERT_TRUE(out.has_value());
  // Three training and one validation sequence per epoch, one more for the final validation.
  EXPECT_EQ(CountingProbe::asks, 5 * 4 + 1);
  EXPECT_GT(seed.counter(), 0u);
}
