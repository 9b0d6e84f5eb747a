#include "train/adversarial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <utility>

#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "train/losses.hpp"
#include "train/phase_tracker.hpp"
#include "train/slot_attention.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The UTF-8 text decoded into code points; nullopt for text that is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t c = 0, min = 0;
    if (b0 < 0x80) {
      len = 1, c = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (s.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += len;
  }
  return out;
}

// Σ_p hungarian_similarity_loss(S_p, n) over similarities [P, r, c]: per pair the same operations on
// the same values, so each candidate's gradient is its own pair's (k ≥ 1).
Tensor batched_attack_loss(const Tensor& similarity, std::size_t n) {
  const std::size_t k = std::min({n, similarity.dim(1), similarity.dim(2)});
  const Tensor block = ad::narrow(ad::narrow(similarity, 1, 0, k), 2, 0, k);
  const Tensor logits = ad::log_softmax(block / 0.1, 2);
  const Tensor diagonal = ad::sum_dim(logits * Tensor::eye(k), 2, false);  // [P, k]
  return ad::sum(-ad::mean_dim(diagonal, 1, false));
}

// The gradient of the attack loss of a pair's similarity matrix [r, c], or of the sum of the losses of
// a batch of pairs [P, r, c], with respect to the candidate; nullopt when none reaches it.
Result<std::optional<std::vector<double>>> loss_gradient(const Tensor& similarity, std::size_t n,
                                                         const Tensor& candidate) {
  const bool batch = similarity.rank() == 3;
  const std::size_t k = std::min({n, similarity.dim(batch ? 1 : 0), similarity.dim(batch ? 2 : 1)});
  if (k == 0) return std::optional<std::vector<double>>{};
  const Tensor loss = batch ? batched_attack_loss(similarity, n) : hungarian_similarity_loss(similarity, n);
  if (!loss.requires_grad()) return std::optional<std::vector<double>>{};
  const ad::Gradients grads = ad::backward(loss);
  std::optional<Tensor> g = grads.get(candidate);
  if (!g) return std::optional<std::vector<double>>{};
  return std::optional<std::vector<double>>{g->to_vec()};
}

// clamp(v, lo, hi) that keeps a NaN.
double clamp_keep_nan(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// base + stride·index + extra: the counter of a derived seed, in unsigned 128-bit arithmetic.
u128 offset(u128 base, u128 stride, u128 index, u128 extra = 0) { return base + stride * index + extra; }

// ---------------------------------------------------------------- batches of frame pairs

// Candidate rows the attack batches together (about 2.5 MB of candidates and their gradients).
constexpr std::size_t kAttackBatchRows = 4096;

// The gradients of the attack losses of a batch of P frame pairs, each of `rows` detections, as one
// LossGradient: its candidate holds the first frames of all pairs (pair p's rows at p·rows …), its
// gradient every pair's own loss's with respect to its rows.

// The phase tracker's pairs: every candidate encoded and evolved (phases only: the attack loss reads
// no amplitude) in one pass, each pair's similarity to its next frame's phases (encoded once) as
// one batched product.
LossGradient phase_tracker_batch_loss(const PhaseTracker& tracker, const Tensor& next_frames, std::size_t pairs,
                                       std::size_t n) {
  const std::size_t rows = pairs == 0 ? 0 : next_frames.dim(0) / pairs;
  Tensor next;
  {
    ad::NoGrad off;
    next = *encode_detection_phase(tracker.det_to_phase, next_frames);  // widths checked by the evaluation
  }
  return [&tracker, next, pairs, rows, n](const Tensor& x) -> Result<std::optional<std::vector<double>>> {
    auto a = encode_detection_phase(tracker.det_to_phase, x);
    if (!a) return std::unexpected(std::move(a.error()));
    auto evolved = tracker.evolve_phase(*a);
    if (!evolved) return std::unexpected(std::move(evolved.error()));
    const std::size_t k = tracker.n_osc;
    const Tensor fa = ad::reshape(ad::cat({ad::cos(*evolved), ad::sin(*evolved)}, 1), {pairs, rows, 2 * k});
    const Tensor fb = ad::reshape(ad::cat({ad::cos(next), ad::sin(next)}, 1), {pairs, rows, 2 * k});
    return loss_gradient(ad::div(ad::matmul_nt(fa, fb), phase_coherence_divisor(k)), n, x);
  };
}

// Every row of x [P, K, D] divided by its Euclidean norm, as l2_normalize does for one pair.
Tensor l2_normalize_rows(const Tensor& x) { return x / ad::sqrt(ad::sum_dim(ad::mul(x, x), 2, true)); }

// The slot tracker's pairs: both frames of every pair bound in one pass each (pair p's slot noise
// from its own Seed, first frame then second frame, as its two-frame forward pass draws it), the
// second frame's slots carried from the first's, the cosine similarities as one batched product.
LossGradient slot_tracker_batch_loss(const TemporalSlotAttentionMOT& tracker, const Tensor& next_frames,
                                     std::size_t pairs, std::size_t n, std::vector<Seed> seeds) {
  const std::size_t rows = pairs == 0 ? 0 : next_frames.dim(0) / pairs, width = next_frames.dim(1);
  const Tensor next = ad::reshape(next_frames, {pairs, rows, width});
  return [&tracker, next, pairs, rows, width, n,
          seeds = std::move(seeds)](const Tensor& x) mutable -> Result<std::optional<std::vector<double>>> {
    const std::size_t per = size_product({tracker.num_slots, tracker.slot_dim});
    std::vector<double> second;
    auto draw = [&] {
      std::vector<double> first;
      first.reserve(pairs * per);
      second.reserve(pairs * per);
      for (Seed& s : seeds) {
        const std::vector<double> a = slot_noise(per, s), b = slot_noise(per, s);
        first.insert(first.end(), a.begin(), a.end());
        second.insert(second.end(), b.begin(), b.end());
      }
      return first;
    };
    tracker.slot_attention.check_batch(pairs, rows);  // both passes, before any draw
    auto a = bind_frames(tracker, ad::reshape(x, {pairs, rows, width}), draw);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = bind_frames(tracker, next, [&] { return std::move(second); });
    if (!b) return std::unexpected(std::move(b.error()));
    const Tensor sim = ad::matmul_nt(l2_normalize_rows(*a), l2_normalize_rows(tracker.carry(*b, *a)));
    return loss_gradient(sim, n, x);
  };
}

// ---------------------------------------------------------------- the two trackers

// A sequence's identity preservation; 0.0 for a tracking pass that fails, except an interrupted one.
template <class Tracking>
Result<double> sequence_score(const Result<Tracking>& r) {
  if (r) return r->identity_preservation;
  if (r.error().is_interrupted()) return std::unexpected(r.error());
  return 0.0;
}

// What the evaluation needs of a tracker: its detection width, the score of a sequence and the
// attack losses of a batch of frame pairs.
struct PhaseTrackerTarget {
  const PhaseTracker& tracker;
  PhaseTracker plain;

  explicit PhaseTrackerTarget(const PhaseTracker& t) : tracker(t), plain(t.valid()) {}
  std::size_t detection_dim() const { return tracker.detection_dim(); }
  Result<double> score(const std::vector<Tensor>& frames, u128, std::size_t, bool) const {
    ad::NoGrad off;
    return sequence_score(plain.track_sequence(frames));
  }
  LossGradient batch_loss(const Tensor& next_frames, std::size_t pairs, std::size_t n, u128,
                           std::span<const std::pair<std::size_t, std::size_t>>) const {
    return phase_tracker_batch_loss(plain, next_frames, pairs, n);
  }
  // The values a batch of pairs of `rows` detections holds at its peak: per candidate row its
  // detections, the next frame's, the perturbed values and the gradient with their copies (10 per
  // feature), the encoder's hidden layers with their gradients (8 per hidden unit), the band
  // network's record and backward (as evolve counts them); per pair its similarities and their
  // gradients.
  std::size_t batch_values(std::size_t pairs, std::size_t rows) const {
    const std::size_t record = size_sum({size_product({plain.n_discrete_steps, plain.dynamics.sizes().recorded_step_values()}),
                                         size_product({plain.n_osc, 10})});
    const std::size_t per_row = size_sum({size_product({detection_dim(), 10}), size_product({kTrackerHidden, 8}), record});
    return size_sum({size_product({pairs, rows, per_row}), size_product({pairs, rows, rows, 6})});
  }
};

struct SlotTrackerTarget {
  const TemporalSlotAttentionMOT& tracker;
  TemporalSlotAttentionMOT plain;

  explicit SlotTrackerTarget(const TemporalSlotAttentionMOT& t) : tracker(t), plain(t.inner()) {}
  std::size_t detection_dim() const { return tracker.detection_dim(); }
  Result<double> score(const std::vector<Tensor>& frames, u128 seed, std::size_t s, bool adversarial) const {
    ad::NoGrad off;
    Seed noise(offset(seed, 100000, s, adversarial ? 1 : 0), 0);
    return sequence_score(plain.track_sequence(frames, noise));
  }
  LossGradient batch_loss(const Tensor& next_frames, std::size_t pairs, std::size_t n, u128 seed,
                           std::span<const std::pair<std::size_t, std::size_t>> ids) const {
    std::vector<Seed> seeds;
    seeds.reserve(ids.size());
    for (auto [s, t] : ids) seeds.emplace_back(offset(seed, 100, s, t + 1), 1);
    return slot_tracker_batch_loss(plain, next_frames, pairs, n, std::move(seeds));
  }
  // The values a batch of pairs holds at its peak: per candidate row its detections, the next
  // frame's, the perturbed values and the gradient with their copies (10 per feature); both frames'
  // encoders and slot attention, the first recorded, the carried slots (30 per slot value); per
  // pair its similarities and their gradients.
  std::size_t batch_values(std::size_t pairs, std::size_t rows) const {
    const SlotAttentionModule& sa = plain.slot_attention;
    const std::size_t all = size_product({pairs, rows}), d = detection_dim(), sd = plain.slot_dim;
    return size_sum({size_product({all, d, 10}), detection_encoder_values(all, d, sd, true),
                     detection_encoder_values(all, d, sd, false), sa.forward_values(pairs, rows, true),
                     sa.forward_values(pairs, rows, false), size_product({pairs, plain.num_slots, sd, 30}),
                     size_product({pairs, plain.num_slots, plain.num_slots, 6})});
  }
};

// A step of the attack on one frame pair is one forward and backward pass of a tracker over a pair
// of small frames (0.1–1 ms): the probe is asked every 16 such steps.
constexpr std::uint64_t kInterruptStepsPerPair = kInterruptWork / 16;

// The steps of pgd_perturbation from a given start δ (one value per element of x), the interrupt
// probe counting `step_work` units per step.
Result<std::vector<double>> pgd_steps(const Tensor& x, std::vector<double> delta, double epsilon, std::size_t steps,
                                      const LossGradient& grad, std::uint64_t step_work) {
  const std::span<const double> xv = x.values();
  const double alpha = 0.25 * epsilon;
  std::vector<double> candidate(xv.size());
  InterruptCounter stop;
  for (std::size_t step = 0; step < steps; ++step) {
    if (stop.tick(step_work)) return std::unexpected(TrainError::interrupted());
    for (std::size_t i = 0; i < xv.size(); ++i) candidate[i] = xv[i] + delta[i];
    auto g = grad(Tensor::leaf(x.shape(), candidate));
    if (!g) return std::unexpected(std::move(g.error()));
    if (!*g) break;
    const std::vector<double>& gv = **g;
    for (std::size_t i = 0; i < delta.size(); ++i)
      delta[i] = clamp_keep_nan(delta[i] + alpha * attack_sign(gv[i]), -epsilon, epsilon);
  }
  for (std::size_t i = 0; i < xv.size(); ++i) candidate[i] = xv[i] + delta[i];
  return candidate;
}

// The perturbed first frames of a batch of pairs (s, t) of `frames` (indexed from sequence
// `first`), each frame t − 1 attacked against frame t: every gradient evaluation covers all pairs;
// per pair the same steps, draws and values as perturbing it on its own.
template <class Target>
Result<std::vector<std::vector<double>>> attack_pairs(const Target& target, const AttackKind& kind,
                                                      const AdversarialEvalConfig& config,
                                                      const std::vector<std::vector<Tensor>>& frames, std::size_t first,
                                                      std::span<const std::pair<std::size_t, std::size_t>> ids,
                                                      std::size_t n) {
  const std::size_t pairs = ids.size();
  const std::size_t per = pairs == 0 ? 0 : frames[ids[0].first - first][ids[0].second].numel();
  std::vector<double> x, next;
  x.reserve(pairs * per);
  next.reserve(pairs * per);
  for (auto [s, t] : ids) {
    const std::span<const double> a = frames[s - first][t - 1].values(), b = frames[s - first][t].values();
    x.insert(x.end(), a.begin(), a.end());
    next.insert(next.end(), b.begin(), b.end());
  }
  const std::size_t width = config.detection_dim, all_rows = next.size() / width;
  const LossGradient grad =
      target.batch_loss(Tensor::from_vec({all_rows, width}, std::move(next)), pairs, n, config.seed, ids);
  const Tensor first_frames = Tensor::from_vec({all_rows, width}, std::move(x));
  Result<std::vector<double>> perturbed;
  if (kind.type == AttackKind::Type::Fgsm) {
    perturbed = fgsm_perturbation(first_frames, config.epsilon, grad);
  } else {
    std::vector<double> delta;
    delta.reserve(first_frames.numel());
    for (auto [s, t] : ids) {
      Seed start(offset(config.seed, 100, s, t), 0);
      const std::vector<double> d = pgd_start(per, config.epsilon, start);
      delta.insert(delta.end(), d.begin(), d.end());
    }
    // A step is one forward and backward pass of every pair.
    perturbed = pgd_steps(first_frames, std::move(delta), config.epsilon, kind.pgd_steps, grad,
                          interrupt_work({pairs, kInterruptStepsPerPair}));
  }
  if (!perturbed) return std::unexpected(std::move(perturbed.error()));
  const std::vector<double>& out = *perturbed;
  std::vector<std::vector<double>> split(pairs);
  for (std::size_t p = 0; p < pairs; ++p) split[p].assign(out.begin() + p * per, out.begin() + (p + 1) * per);
  return split;
}

template <class Target>
AdversarialResult<AdversarialEvalResult> evaluate(const Target& target, const AdversarialEvalConfig& config) {
  auto dataset = evaluation_config(config.n_sequences, config.n_objects, config.n_frames, config.detection_dim);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  auto kind = attack_kind(config.attack, config.pgd_steps);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (const std::size_t w = target.detection_dim(); w != config.detection_dim)
    return std::unexpected(
        AdversarialError::from(TrainError::shape_mismatch("detections", Shape{w}, Shape{config.detection_dim})));
  const AdversarialError interrupt{AdversarialError::Kind::Interrupted, {}};

  AdversarialEvalResult out;
  out.per_seq_clean.reserve(config.n_sequences);
  out.per_seq_adv.reserve(config.n_sequences);
  bool budget_checked = false;
  // Sequences go in groups whose frame pairs are attacked together.
  const std::size_t pair_rows = size_product({std::max<std::size_t>(config.n_frames, 2) - 1, config.n_objects});
  const std::size_t group = std::max<std::size_t>(1, kAttackBatchRows / std::max<std::size_t>(pair_rows, 1));
  for (std::size_t first = 0; first < config.n_sequences; first += group) {
    const std::size_t last = std::min(config.n_sequences, first + std::min(group, config.n_sequences - first));
    std::vector<std::vector<Tensor>> frames;
    std::vector<std::pair<std::size_t, std::size_t>> ids;
    std::size_t n = 0;
    for (std::size_t s = first; s < last; ++s) {
      if (interrupt_requested()) return std::unexpected(interrupt);
      Seed data_seed(config.seed + static_cast<u128>(s), 0);
      const SequenceData sequence = generate_temporal_clevr_n(*dataset, data_seed);
      frames.push_back(sequence.frame_tensors());
      n = sequence.n_objects;
      auto clean = target.score(frames.back(), config.seed, s, false);
      if (!clean) return std::unexpected(AdversarialError::from(std::move(clean.error())));
      out.per_seq_clean.push_back(*clean);
      for (std::size_t t = 1; t < frames.back().size(); ++t) ids.emplace_back(s, t);
    }
    if (!ids.empty() && !budget_checked) {
      if (auto r = check_budget(*kind, config.epsilon); !r) return std::unexpected(AdversarialError::from(r.error()));
      budget_checked = true;
    }
    if (interrupt_requested()) return std::unexpected(interrupt);
    std::vector<std::vector<double>> perturbed;
    if (!ids.empty()) {
      require_memory(target.batch_values(ids.size(), n), sizeof(double));
      auto attacked = attack_pairs(target, *kind, config, frames, first, ids, n);
      if (!attacked) return std::unexpected(AdversarialError::from(std::move(attacked.error())));
      perturbed = std::move(*attacked);
    }
    std::size_t p = 0;
    for (std::size_t s = first; s < last; ++s) {
      if (interrupt_requested()) return std::unexpected(interrupt);
      std::vector<Tensor> adversarial = frames[s - first];
      for (std::size_t t = 1; t < adversarial.size(); ++t, ++p)
        adversarial[t - 1] = Tensor::from_vec(adversarial[t - 1].shape(), std::move(perturbed[p]));
      auto attacked = target.score(adversarial, config.seed, s, true);
      if (!attacked) return std::unexpected(AdversarialError::from(std::move(attacked.error())));
      out.per_seq_adv.push_back(*attacked);
    }
  }
  double clean = 0.0, adv = 0.0;
  for (double v : out.per_seq_clean) clean += v;
  for (double v : out.per_seq_adv) adv += v;
  const auto count = static_cast<double>(config.n_sequences);
  out.clean_ip = clean / count;
  out.adv_ip = adv / count;
  out.degradation = out.clean_ip - out.adv_ip;
  return out;
}

}  // namespace

// ---------------------------------------------------------------- errors and arguments

std::string AdversarialError::message() const {
  switch (kind) {
    case Kind::InvalidAttack: return "attack must be 'fgsm' or 'pgd'";
    case Kind::InvalidPgdSteps: return "pgd_steps must be positive";
    case Kind::NoSequences: return "n_sequences must be positive";
    case Kind::Train: return train.message();
    case Kind::Interrupted: return "interrupted";
  }
  return "interrupted";
}

AdversarialResult<AttackKind> attack_kind(std::string_view attack, std::uint64_t pgd_steps) {
  const auto invalid = std::unexpected(AdversarialError{AdversarialError::Kind::InvalidAttack, {}});
  const auto decoded = decode_utf8(attack);
  if (!decoded) return invalid;
  std::u32string_view text = *decoded;
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  std::u32string lower(text);
  for (char32_t& c : lower)
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  if (lower == U"fgsm") return AttackKind::fgsm();
  if (lower == U"pgd") {
    if (pgd_steps == 0) return std::unexpected(AdversarialError{AdversarialError::Kind::InvalidPgdSteps, {}});
    return AttackKind::pgd(static_cast<std::size_t>(pgd_steps));
  }
  return invalid;
}

AdversarialResult<TemporalClevrNConfig> evaluation_config(std::size_t n_sequences, std::size_t n_objects,
                                                          std::size_t n_frames, std::size_t detection_dim) {
  if (n_sequences == 0) return std::unexpected(AdversarialError{AdversarialError::Kind::NoSequences, {}});
  auto config = TemporalClevrNConfig::with_params(n_objects, n_frames, detection_dim);
  if (!config) return std::unexpected(AdversarialError::from(std::move(config.error())));
  // The two result lists, and one sequence at a time: per object and frame its detections,
  // positions, velocities and visibility flag, the frame tensors and the adversarial copy. (The
  // attack's graph of a frame pair checks its own memory.)
  const std::size_t per_object = size_sum({size_product({detection_dim, 3}), 5});
  require_memory(size_sum({size_product({n_sequences, 2}), size_product({n_frames, n_objects, per_object})}),
                 sizeof(double));
  return *std::move(config);
}

AdversarialResult<std::vector<SequenceData>> evaluation_dataset(std::size_t n_sequences, std::size_t n_objects,
                                                                std::size_t n_frames, std::size_t detection_dim,
                                                                u128 seed) {
  auto config = evaluation_config(n_sequences, n_objects, n_frames, detection_dim);
  if (!config) return std::unexpected(std::move(config.error()));
  return generate_dataset(n_sequences, *config, seed);
}

Result<void> check_budget(const AttackKind& kind, double epsilon) {
  if (!(std::isfinite(epsilon) && epsilon > 0.0))
    return std::unexpected(TrainError::invalid_perturbation_budget("epsilon", epsilon));
  if (kind.type == AttackKind::Type::Pgd) {
    const double alpha = 0.25 * epsilon;
    if (alpha == 0.0 || std::isinf(alpha))
      return std::unexpected(TrainError::invalid_perturbation_budget("alpha", alpha));
  }
  return {};
}

// ---------------------------------------------------------------- perturbations

std::vector<double> pgd_start(std::size_t n, double epsilon, Seed& seed) {
  invariant(std::isfinite(epsilon) && epsilon > 0.0, "the budget is checked before the PGD start");
  std::vector<double> delta(n, 0.0);
  if (!std::isfinite(2.0 * epsilon)) return delta;
  const double scale = Seed::range_scale(-epsilon, epsilon);
  for (double& d : delta) d = seed.next_scaled(-epsilon, scale);
  return delta;
}

Result<std::vector<double>> fgsm_perturbation(const Tensor& x, double epsilon, const LossGradient& grad) {
  std::vector<double> out = x.to_vec();
  auto g = grad(Tensor::leaf(x.shape(), out));
  if (!g) return std::unexpected(std::move(g.error()));
  if (!*g) return out;
  const std::vector<double>& gv = **g;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] + epsilon * attack_sign(gv[i]);
  return out;
}

Result<std::vector<double>> pgd_perturbation(const Tensor& x, double epsilon, std::size_t steps, Seed start,
                                             const LossGradient& grad) {
  return pgd_steps(x, pgd_start(x.numel(), epsilon, start), epsilon, steps, grad, kInterruptStepsPerPair);
}

// ---------------------------------------------------------------- attack losses

LossGradient phase_tracker_attack_loss(const PhaseTracker& tracker, const Tensor& next_frame, std::size_t n) {
  // Frame t + 1 is a constant: its phases are the same in every gradient evaluation of the pair.
  std::optional<Tensor> next_phase;
  std::optional<TrainError> next_error;
  {
    ad::NoGrad off;
    auto b = tracker.encode(next_frame);
    if (b)
      next_phase = std::move(b->phase);
    else
      next_error = std::move(b.error());
  }
  return [&tracker, next_phase = std::move(next_phase), next_error = std::move(next_error),
          n](const Tensor& candidate) -> Result<std::optional<std::vector<double>>> {
    // The order of the tracker's forward pass: both frames' widths before anything else.
    auto a = tracker.encode(candidate);
    if (!a) return std::unexpected(std::move(a.error()));
    if (next_error) return std::unexpected(*next_error);
    auto evolved = tracker.evolve(a->phase, a->amplitude);
    if (!evolved) return std::unexpected(std::move(evolved.error()));
    auto similarity = tracker.phase_similarity(evolved->phase, *next_phase);
    if (!similarity) return std::unexpected(std::move(similarity.error()));
    return loss_gradient(*similarity, n, candidate);
  };
}

LossGradient slot_tracker_attack_loss(const TemporalSlotAttentionMOT& tracker, const Tensor& next_frame, std::size_t n,
                                      Seed seed) {
  return [&tracker, next_frame, n, seed](const Tensor& candidate) mutable -> Result<std::optional<std::vector<double>>> {
    auto forward = tracker.forward(candidate, next_frame, seed);
    if (!forward) return std::unexpected(std::move(forward.error()));
    return loss_gradient(forward->second, n, candidate);
  };
}

// ---------------------------------------------------------------- evaluation

AdversarialResult<AdversarialEvalResult> adversarial_evaluate(const PhaseTracker& tracker,
                                                              const AdversarialEvalConfig& config) {
  return evaluate(PhaseTrackerTarget(tracker), config);
}

AdversarialResult<AdversarialEvalResult> adversarial_evaluate(const TemporalSlotAttentionMOT& tracker,
                                                              const AdversarialEvalConfig& config) {
  return evaluate(SlotTrackerTarget(tracker), config);
}

}  // namespace velk::train
