// The phase tracker in the library: configuration checks, the number of draws of its seeded
// construction, the plain copy against the tracked one, records and shape checks, and sequence
// tracking (around empty frames, and against the frame-by-frame procedure).
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <random>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "train/ablation.hpp"
#include "train/phase_tracker.hpp"
#include "train/support.hpp"
#include "tensor_fixtures.hpp"

namespace tr = velk::train;
namespace ad = velk::ad;
namespace rec = velk::ad::record;
using ad::Shape;
using ad::Tensor;
using velk::Seed;

namespace {

// Builds a tracker with 2 discrete steps and a match threshold of 0.3; the key argument of the
// seed lets tests build trackers of equal shape with different parameters.
tr::PhaseTracker make(std::size_t d = 3, std::size_t nd = 2, std::size_t nt = 3, std::size_t ng = 4,
                      std::uint64_t key = 0) {
  Seed seed(0, key);
  return tr::PhaseTrackerConfig::with_params(d, nd, nt, ng, 2, 0.3)->init(seed);
}

// Serialises a tracker through its own write_record. Equal trackers must give equal bytes, which
// the round-trip checks rely on.
std::vector<std::uint8_t> bytes_of(const tr::PhaseTracker& t) {
  return rec::encode(t, [](rec::Writer& w, const tr::PhaseTracker& m) { m.write_record(w); });
}

// Decodes the bytes with the receiver's read_record, then loads them into the receiver's
// structure, then checks shapes. Every decode failure becomes "malformed"; load and shape errors
// keep their own messages, so structural errors are reported only once decoding has succeeded.
std::expected<tr::PhaseTracker, std::string> load(const tr::PhaseTracker& into, const std::vector<std::uint8_t>& b) {
  auto item = rec::decode(std::span<const std::uint8_t>(b), [&](rec::Reader& r) { return into.read_record(r); });
  if (!item) return std::unexpected("malformed");
  auto loaded = tr::load_record(into, *item);
  if (!loaded) return std::unexpected(loaded.error().message());
  if (auto c = loaded->validate_shapes(); !c) return std::unexpected(c.error().message());
  return std::move(*loaded);
}

// Turns a load result into text; "loaded" means success.
std::string refusal(const std::expected<tr::PhaseTracker, std::string>& r) { return r ? "loaded" : r.error(); }

}  // namespace

// Each case breaks several settings at once, and the message names only the first in check order.
// For example, the all-zero case with a NaN threshold names detection_dim, and steps=0 is reported
// ahead of a NaN threshold.
TEST(PhaseTracker, ConfigurationChecksInOrder) {
  struct Case {
    std::size_t d, nd, nt, ng, steps;
    double th;
    const char* text;
  } cases[] = {
      {0, 0, 0, 0, 0, NAN, "detection_dim requires at least one oscillator, got 0"},
      {1, 0, 1, 1, 1, 0.3, "delta requires at least one oscillator, got 0"},
      {1, 1, 0, 0, 1, 0.3, "theta requires at least one oscillator, got 0"},
      {1, 1, 1, 0, 0, 0.3, "gamma requires at least one oscillator, got 0"},
      {1, 1, 1, 1, 0, NAN, "n_discrete_steps must be >= 1, got 0"},
      {1, 1, 1, 1, 1, INFINITY, "match_threshold must be finite, got inf"},
  };
  for (const Case& c : cases) {
    auto r = tr::PhaseTrackerConfig::with_params(c.d, c.nd, c.nt, c.ng, c.steps, c.th);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
  }
  // A negative but finite threshold is accepted.
  EXPECT_TRUE(tr::PhaseTrackerConfig::with_params(1, 1, 1, 1, 1, -7.5).has_value());
}

TEST(PhaseTracker, InitDrawsEncodersThenBandNetwork) {
  const std::size_t d = 3, n = 9;
  Seed seed(4, 5);
  auto config = *tr::PhaseTrackerConfig::with_params(d, 2, 3, 4, 1, 0.3);
  const tr::PhaseTracker t = config.init(seed);
  // Encoders: 2 (64 d + 64 + 64 n + n) draws, then whatever the band network draws.
  const std::size_t encoder = 2 * (64 * d + 64 + 64 * n + n);
  // With d=3 and n=2+3+4=9, the encoders take 2·(192+64+576+9) = 1682 draws. A fresh seed with the
  // same arguments counts the band network's draws alone, and the tracker's total must equal the
  // sum.
  Seed alone(4, 5);
  config.band_config().init(alone);
  EXPECT_EQ(static_cast<std::size_t>(seed.counter()), encoder + static_cast<std::size_t>(alone.counter()));
  EXPECT_EQ(t.n_osc, n);
  EXPECT_EQ(t.detection_dim(), d);
  Seed other(4, 5);
  // Skipping exactly the encoder draws puts `other` where the band network starts. A bit-equal
  // w_gamma therefore shows that the encoders draw before the band network.
  for (std::size_t k = 0; k < encoder; ++k) other.next_u64();
  const tr::DiscreteDeltaThetaGamma net = config.band_config().init(other);
  EXPECT_TRUE(same_bits(net.w_gamma.val(), t.dynamics.w_gamma.val()));
  EXPECT_TRUE(t.validate_shapes().has_value());
}

TEST(PhaseTracker, ImpossibleSizesFailBeforeDrawing) {
  Seed seed(0, 0);
  // Built by brace initialisation, bypassing with_params. Band sizes of 2^62 cannot be allocated,
  // and the seed counter checked below must stay at 0, so init fails before it draws anything.
  tr::PhaseTrackerConfig huge{4, std::size_t{1} << 62, std::size_t{1} << 62, std::size_t{1} << 62, 1, 0.3};
  EXPECT_THROW(huge.init(seed), std::bad_alloc);
  // A detection width of 2^50 fails the same way.
  tr::PhaseTrackerConfig wide{std::size_t{1} << 50, 1, 1, 1, 1, 0.3};
  EXPECT_THROW(wide.init(seed), std::bad_alloc);
  EXPECT_EQ(seed.counter(), 0u);
}

TEST(PhaseTracker, PlainCopyComputesTheSameValues) {
  const tr::PhaseTracker t = make();
  // valid() gives the plain copy; encode, evolve and forward must match the tracked tracker bit
  // for bit.
  const tr::PhaseTracker v = t.valid();
  const Tensor x = random_tensor({5, 3}, -2, 2, 1);
  const auto a = *t.encode(x);
  const auto b = *v.encode(x);
  EXPECT_TRUE(same_bits(a.phase, b.phase));
  EXPECT_TRUE(same_bits(a.amplitude, b.amplitude));
  const auto ea = *t.evolve(a.phase, a.amplitude);
  const auto eb = *v.evolve(b.phase, b.amplitude);
  EXPECT_TRUE(same_bits(ea.phase, eb.phase));
  EXPECT_TRUE(same_bits(ea.amplitude, eb.amplitude));
  const auto fa = *t.forward(x, x);
  const auto fb = *v.forward(x, x);
  EXPECT_EQ(fa.matches, fb.matches);
  EXPECT_TRUE(same_bits(fa.similarity, fb.similarity));
  // The tracked forward differentiates to the first frame's detections.
  const Tensor leaf = x.require_grad();
  // The leaf goes only into the first frame, yet a gradient must reach it through the similarity.
  const auto g = ad::backward(ad::sum(t.forward(leaf, x)->similarity), Tensor::ones({1}));
  EXPECT_TRUE(g.get(leaf).has_value());
}

TEST(PhaseTracker, SequenceTransitionsAroundEmptyFrames) {
  const tr::PhaseTracker t = make();
  const Tensor f = random_tensor({3, 3}, -1, 1, 2);
  const Tensor empty = Tensor::zeros({0, 3});
  // Four frames make three transitions: full to empty, empty to full, and full to full.
  const tr::TrackingResult r = *t.track_sequence({f, empty, f, f});
  ASSERT_EQ(r.per_frame_similarity.size(), 3u);
  // With no detections in the next frame, every row of the first transition is unmatched (-1), and
  // its similarity and correlation are 0.
  EXPECT_EQ(r.identity_matches[0], (std::vector<std::int64_t>{-1, -1, -1}));
  EXPECT_EQ(r.per_frame_similarity[0], 0.0);
  EXPECT_EQ(r.per_frame_phase_correlation[0], 0.0);
  // An empty earlier frame has no rows to match, so this transition's match list is empty.
  EXPECT_TRUE(r.identity_matches[1].empty());
  EXPECT_EQ(r.per_frame_similarity[1], 0.0);
  // Only the last transition is matchable (3 of 3 at most).
  std::size_t matched = 0;
  // Matchable rows are min(3,0)+min(0,3)+min(3,3) = 3, so preservation is the last transition's
  // matches over 3.
  for (std::int64_t j : r.identity_matches[2]) matched += j >= 0;
  EXPECT_EQ(r.identity_preservation, static_cast<double>(matched) / 3.0);
  EXPECT_EQ(r.phase_history.size(), 4u);
}

// The frame-by-frame procedure of sequence tracking, written with the tracker's own operations:
// each transition evolves the earlier frame's encoded phase with unit amplitude.
template <class T>
tr::TrackingResult track_pair_by_pair(const T& t, const std::vector<Tensor>& frames, bool correlation) {
  // Reference result built from the tracker's public steps one transition at a time; it works for
  // the tracker and for the static ablation.
  tr::TrackingResult out;
  std::size_t matched_total = 0, matchable_total = 0;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const Tensor phase = t.encode(frames[k])->phase;
    if (k > 0) {
      const Tensor& prev = out.phase_history.back();
      // The earlier frame's phase is evolved with unit amplitude, not with its encoded amplitude.
      const Tensor evolved = t.evolve(prev, Tensor::ones(prev.shape()))->phase;
      const Tensor sim = *t.phase_similarity(evolved, phase);
      std::vector<std::int64_t> m = tr::greedy_match_by_similarity(sim, t.match_threshold);
      std::size_t matched = 0;
      double corr = 0.0;
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (m[i] < 0) continue;
        ++matched;
        // Matched rows i and m[i] are correlated over their n_osc phases, taken from row-major
        // data at stride n_osc.
        corr += tr::phase_correlation(evolved.data() + i * t.n_osc, phase.data() + m[i] * t.n_osc, t.n_osc);
      }
      out.per_frame_similarity.push_back(tr::mean_best_similarity(sim));
      // The correlation is averaged over matched rows only, and 0 when none matched. It is skipped
      // entirely for the static ablation.
      if (correlation) out.per_frame_phase_correlation.push_back(matched ? corr / static_cast<double>(matched) : 0.0);
      out.identity_matches.push_back(std::move(m));
      matched_total += matched;
      matchable_total += std::min(prev.dim(0), phase.dim(0));
    }
    out.phase_history.push_back(phase);
  }
  // Clamping the denominator to 1 turns a sequence with nothing matchable (one frame, no frames or
  // only empty frames) into 0 instead of a division by zero.
  out.identity_preservation = static_cast<double>(matched_total) / static_cast<double>(std::max<std::size_t>(matchable_total, 1));
  return out;
}

void expect_same_tracking(const tr::TrackingResult& a, const tr::TrackingResult& b) {
  ASSERT_EQ(a.phase_history.size(), b.phase_history.size());
  // Phase histories are compared bit for bit; the other fields use exact equality.
  for (std::size_t k = 0; k < a.phase_history.size(); ++k) EXPECT_TRUE(same_bits(a.phase_history[k], b.phase_history[k]));
  EXPECT_EQ(a.identity_matches, b.identity_matches);
  EXPECT_EQ(a.per_frame_similarity, b.per_frame_similarity);
  EXPECT_EQ(a.per_frame_phase_correlation, b.per_frame_phase_correlation);
  EXPECT_EQ(a.identity_preservation, b.identity_preservation);
}

// Sequence tracking runs every frame through one encoding and one evolution: the same bits as the
// frame-by-frame procedure, for frames of different sizes (empty ones included), a low threshold
// that matches and the tracker's own; a bad width anywhere is reported before anything runs.
TEST(PhaseTracker, SequenceTrackingEqualsTheFrameByFramePasses) {
  Seed seed(3, 9);
  // Bands of 4, 8 and 16 give 28 oscillators, with 5 discrete steps.
  tr::PhaseTracker t = tr::PhaseTrackerConfig::with_params(3, 4, 8, 16, 5, 0.3)->init(seed);
  const Tensor a = random_tensor({5, 3}, -1, 1, 21), b = random_tensor({7, 3}, -1, 1, 22);
  const Tensor c = random_tensor({12, 3}, -2, 2, 23), empty = Tensor::zeros({0, 3});
  const std::vector<std::vector<Tensor>> sequences = {
      {a, b, c, a, a}, {c}, {}, {a, empty, b, b, empty}, {c, c, c, c, c, c, c, c, c, c, c}};
  for (double threshold : {0.3, -2.0}) {
    // 0.3 is the tracker's own threshold and -2.0 the low one that matches; the plain copy is
    // taken after this is set.
    t.match_threshold = threshold;
    for (const auto& frames : sequences) {
      const tr::PhaseTracker plain = t.valid();
      // Without a graph, both sides run the same untracked arithmetic.
      ad::NoGrad off;
      expect_same_tracking(*t.track_sequence(frames), track_pair_by_pair(t, frames, true));
      expect_same_tracking(*plain.track_sequence(frames), track_pair_by_pair(plain, frames, true));
    }
  }
  // A 4-wide third frame must be reported before any frame is processed.
  auto bad = t.track_sequence({a, b, random_tensor({2, 4}, -1, 1, 24), a});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "detections expected shape [3], got [4]");
  // The static ablation shares the procedure (without phase correlations).
  Seed again(3, 9);
  // A seed with the same arguments as the tracker's; the reference runs without correlations, as
  // the ablation's results have none.
  tr::PhaseTrackerStatic s = tr::PhaseTrackerStatic::init(*tr::PhaseTrackerConfig::with_params(3, 4, 8, 16, 5, 0.3), again);
  for (double threshold : {0.3, -2.0}) {
    s.match_threshold = threshold;
    for (const auto& frames : sequences) {
      ad::NoGrad off;
      expect_same_tracking(*s.track_sequence(frames), track_pair_by_pair(s, frames, false));
    }
  }
}

TEST(PhaseTracker, RecordsRoundTripAndShapesAreCheckedInFull) {
  // Same shapes, different keys, so a load into b must take a's values.
  const tr::PhaseTracker a = make(3, 2, 3, 4, 1);
  const tr::PhaseTracker b = make(3, 2, 3, 4, 2);
  const std::vector<std::uint8_t> bytes = bytes_of(a);
  auto loaded = load(b, bytes);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Re-encoding the loaded tracker must reproduce the input bytes exactly.
  EXPECT_EQ(bytes_of(*loaded), bytes);
  // Trainable settings stay the receiver's.
  const tr::PhaseTracker frozen = b.valid();
  auto into_frozen = load(frozen, bytes);
  ASSERT_TRUE(into_frozen.has_value());
  // Loading into a frozen receiver keeps every parameter out of gradient tracking.
  into_frozen->for_each_param([](const ad::Param& p) { EXPECT_FALSE(p.requires_grad()); });

  // Bands of 2+2+2 give 6 oscillators, against the receiver's 9, so the first mismatching encoder
  // weight is named.
  EXPECT_EQ(refusal(load(b, bytes_of(make(3, 2, 2, 2)))), "det_to_phase[1].weight expected shape [64, 9], got [64, 6]");
  // The total is still 9 oscillators (3+2+4), but the band split differs, so the per-band shapes
  // are checked and not only the total.
  EXPECT_EQ(refusal(load(b, bytes_of(make(3, 3, 2, 4)))), "dynamics.delta_freq expected shape [2], got [3]");
  // The detection width is taken from the loaded record, so a tracker built for 5-wide detections
  // loads.
  EXPECT_TRUE(load(b, bytes_of(make(5, 2, 3, 4))).has_value());  // the detection width is free
  tr::PhaseTracker mixed = a;
  mixed.det_to_amp[0].weight = ad::Param(Tensor::zeros({5, 64}));
  // Here the amplitude encoder's width disagrees with the rest of the record, so it is refused.
  EXPECT_EQ(refusal(load(b, bytes_of(mixed))), "det_to_amp[0].weight expected shape [3, 64], got [5, 64]");
  tr::PhaseTracker no_bias = a;
  // A missing bias is reported with an empty shape.
  no_bias.det_to_amp[1].bias.reset();
  EXPECT_EQ(refusal(load(b, bytes_of(no_bias))), "det_to_amp[1].bias expected shape [9], got []");
  // Truncations at the start, inside and near the end of the record must all fail while decoding.
  for (std::size_t cut : {std::size_t{0}, std::size_t{150}, bytes.size() / 2, bytes.size() - 10})
    EXPECT_EQ(refusal(load(b, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut))), "malformed");
}

TEST(PhaseTracker, RecordedEvolutionTooLargeToHoldFailsBeforeStepping) {
  Seed seed(0, 0);
  // 2^50 discrete steps over 1000 rows cannot be held, so evolve must throw bad_alloc before it
  // steps.
  const tr::PhaseTracker t = tr::PhaseTrackerConfig::with_params(2, 1, 1, 1, std::size_t{1} << 50, 0.3)->init(seed);
  const Tensor phase = Tensor::zeros({1000, 3});
  EXPECT_THROW((void)t.evolve(phase, Tensor::ones({1000, 3})), std::bad_alloc);
}
