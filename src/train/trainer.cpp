/*
 * Trains and validates the phase tracker on frame sequences. For each training sequence,
 * sequence_loss encodes the frames of its usable consecutive pairs once, evolves every pair's
 * earlier frame as one batch and scores all pairs from one batched similarity product.
 * train_phase_tracker then backpropagates that loss and takes one Adam step. After each epoch,
 * evaluate_checked scores the copy from model.valid() through score_sequence, which runs a greedy
 * tracking pass and the pair losses from one encoding and one evolution. The smoothed validation
 * loss drives early stopping and restoration of the best model. check_sequences must pass first,
 * because both loss paths panic if encoding fails.
 */
#include "train/trainer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <utility>

#include "autodiff/optim.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/panic.hpp"
#include "train/support.hpp"

namespace velk::train {

using ad::IntTensor;
using ad::Shape;
using ad::Tensor;

namespace {

// Divides the similarities before the row-wise log-softmax in pair_losses; a smaller value
// sharpens the softmax toward each row's largest entry.
constexpr double kTemperature = 0.1;
// Weight of the temporal consistency term that sequence_loss adds to the mean pair loss.
constexpr double kConsistencyWeight = 0.1;
// The smoothed validation loss must drop below the best so far by more than this to count as an
// improvement and reset the patience count.
constexpr double kImprovement = 1e-6;

// The frames of one sequence as one batch [F·N, D], frames in the given order.
Tensor stack_frames(const SequenceData& s, std::span<const std::size_t> frames) {
  // Each frame holds n_objects·det_dim values, so the i-th listed frame becomes rows [i·n_objects,
  // (i + 1)·n_objects); check_sequences guarantees that length.
  const std::size_t per = s.n_objects * s.det_dim;
  std::vector<double> flat;
  flat.reserve(frames.size() * per);
  for (std::size_t f : frames) flat.insert(flat.end(), s.frames[f].begin(), s.frames[f].end());
  return Tensor::from_vec({frames.size() * s.n_objects, s.det_dim}, std::move(flat));
}

// Rows [b·n, (b + 1)·n) of every block b listed, as one index.
IntTensor block_rows(std::span<const std::size_t> blocks, std::size_t n) {
  std::vector<std::int64_t> rows;
  rows.reserve(blocks.size() * n);
  for (std::size_t b : blocks)
    for (std::size_t i = 0; i < n; ++i) rows.push_back(static_cast<std::int64_t>(b * n + i));
  const std::size_t count = rows.size();
  return IntTensor::from_vec({count}, std::move(rows));
}

// Rows of the listed blocks: a plain view when they are 0 … K − 1 in order, else a selection.
Tensor select_blocks(const Tensor& t, std::span<const std::size_t> blocks, std::size_t n, std::size_t first) {
  bool consecutive = true;
  // A narrow is only correct when block k equals first + k. For example, {1, 2, 3} with first = 1
  // qualifies, while {0, 1, 3} falls back to index_select.
  for (std::size_t k = 0; k < blocks.size(); ++k) consecutive = consecutive && blocks[k] == first + k;
  if (consecutive) return ad::narrow(t, 0, first * n, blocks.size() * n);
  return ad::index_select(t, 0, block_rows(blocks, n));
}

// Phase coherence of K pairs of blocks of n rows: a [K·n, n_osc] against b [K·n, n_osc] gives
// [K, n, n], block k of a against block k of b (the tracker's phase_similarity per pair).
Tensor batched_similarity(const Tensor& a, const Tensor& b, std::size_t pairs, std::size_t n, std::size_t n_osc) {
  // Turning each phase into (cos, sin) features makes the dot product of two rows Σ cos(a − b)
  // over the oscillators, before division by phase_coherence_divisor(n_osc).
  const Tensor fa = ad::reshape(ad::cat({ad::cos(a), ad::sin(a)}, 1), {pairs, n, 2 * n_osc});
  const Tensor fb = ad::reshape(ad::cat({ad::cos(b), ad::sin(b)}, 1), {pairs, n, 2 * n_osc});
  return ad::div(ad::matmul_nt(fa, fb), phase_coherence_divisor(n_osc));
}

// The similarity loss of every pair [K]: k = min(n, n_objects); 0.0 for k = 0, else
// −mean_i log_softmax(S[:k, :k] / 0.1 along the row)[i, i].
Tensor pair_losses(const Tensor& sim, std::size_t pairs, std::size_t n, std::size_t n_objects) {
  // Only the leading min(n, n_objects) rows and columns are scored; with k = 0 each pair's loss is
  // a zero tensor not derived from sim.
  const std::size_t k = std::min(n, n_objects);
  if (k == 0) return Tensor::zeros({pairs});
  Tensor block = sim;
  if (k < n) block = ad::narrow(ad::narrow(sim, 1, 0, k), 2, 0, k);
  const Tensor logits = ad::log_softmax(block / kTemperature, -1);
  // Multiplying by the k×k identity keeps only log_softmax[i, i], so the loss rewards object i of
  // the earlier frame matching object i of the later frame.
  const Tensor diagonal = ad::sum_dim(logits * Tensor::eye(k), 2, false);  // [K, k]
  return -ad::mean_dim(diagonal, 1, false);
}

// The pairs (t − 1, t) whose frames are both usable, by their later frame t.
std::vector<std::size_t> used_pairs(const std::vector<bool>& usable) {
  // Example: usable = {1, 1, 0, 1, 1} gives t = 1 and 4, because frame 2 breaks the pairs (1, 2)
  // and (2, 3). Pairs come out in increasing t, which sequence_loss relies on.
  std::vector<std::size_t> out;
  for (std::size_t t = 1; t < usable.size(); ++t)
    if (usable[t - 1] && usable[t]) out.push_back(t);
  return out;
}

std::vector<bool> usable_frames(const SequenceData& s) {
  std::vector<bool> out(s.frames.size());
  for (std::size_t t = 0; t < s.frames.size(); ++t) out[t] = usable_frame(s.frames[t]);
  return out;
}

// One sequence's differentiable loss and the number of frame pairs it averages.
struct SequenceLoss {
  Tensor loss;  // [1]
  std::size_t pairs = 0;
};

// An evolution of shapes the trainer checked: only the interrupt probe can stop it.
Result<PhaseState> checked_evolve(const PhaseTracker& model, const Tensor& phase, const Tensor& amplitude) {
  // Any error other than an interrupt means the batched shapes disagree, which callers rule out by
  // construction, so it aborts instead of being returned.
  auto evolved = model.evolve(phase, amplitude);
  if (!evolved && !evolved.error().is_interrupted())
    panic("trainer: evolve of equal shapes: " + evolved.error().message());
  return evolved;
}

// The training loss of one sequence (nullopt without a used pair): the mean pair loss plus
// 0.1 × the mean over consecutive used pairs of mean((S_i − S_{i+1})²).
Result<std::optional<SequenceLoss>> sequence_loss(const PhaseTracker& model, const SequenceData& s) {
  const std::vector<std::size_t> pairs = used_pairs(usable_frames(s));
  if (pairs.empty()) return std::nullopt;
  const std::size_t n = s.n_objects, K = pairs.size();

  // Every frame in use once, in frame order; pair p reads blocks prev[p] and next[p].
  std::vector<std::size_t> frames, prev(K), next(K);
  for (std::size_t p = 0; p < K; ++p) {
    const std::size_t t = pairs[p];
    // A frame shared by adjacent pairs is stacked once. Example: pairs t = 2, 3, 5 give frames {1,
    // 2, 3, 4, 5}, prev {0, 1, 3} and next {1, 2, 4}. Pairs t = 1, 2, 3 give prev {0, 1, 2} and
    // next {1, 2, 3}, which select_blocks turns into plain narrows.
    if (frames.empty() || frames.back() != t - 1) frames.push_back(t - 1);
    prev[p] = frames.size() - 1;
    frames.push_back(t);
    next[p] = frames.size() - 1;
  }
  auto enc = model.encode(stack_frames(s, frames));
  if (!enc) panic("trainer: sequence shapes were checked before training: " + enc.error().message());
  const Tensor prev_phase = select_blocks(enc->phase, prev, n, 0);
  const Tensor prev_amp = select_blocks(enc->amplitude, prev, n, 0);
  const Tensor next_phase = select_blocks(enc->phase, next, n, 1);
  // Only earlier frames are evolved, with their own encoded amplitudes; the later frame enters as
  // its encoded phase.
  auto evolved = checked_evolve(model, prev_phase, prev_amp);
  if (!evolved) return std::unexpected(std::move(evolved.error()));
  const Tensor sim = batched_similarity(evolved->phase, next_phase, K, n, model.n_osc);  // [K, n, n]

  Tensor loss = ad::sum(pair_losses(sim, K, n, s.n_objects)) / static_cast<double>(K);
  if (K >= 2) {
    // Adjacent entries of the pair list need not be adjacent in time: with pairs t = 2, 3, 5 the
    // second difference spans the gap at frame 4. Each difference is averaged over its n·n
    // entries, then over the K − 1 differences.
    const Tensor d = ad::narrow(sim, 0, 0, K - 1) - ad::narrow(sim, 0, 1, K - 1);
    const Tensor per_pair = ad::mean_dim(ad::reshape(d * d, {K - 1, n * n}), 1, false);  // [K − 1]
    loss = loss + ad::mean(per_pair) * kConsistencyWeight;
  }
  return std::optional<SequenceLoss>{SequenceLoss{std::move(loss), K}};
}

// The defaults are what a sequence with fewer than two frames reports; fragmentation 1.0 matches
// fragmentation_rate's value without rows.
struct SequenceScore {
  double loss = 0.0;
  double identity_preservation = 0.0;
  double identity_switches = 0.0;
  double fragmentation = 1.0;
};

// One validation sequence on the plain tracker: the sequence-tracking pass (every frame encoded,
// frame t − 1 evolved with unit amplitude and matched greedily to frame t) and the pair losses,
// both from one encoding of the frames and one evolution of the stacked earlier frames.
Result<SequenceScore> score_sequence(const PhaseTracker& model, const SequenceData& s) {
  SequenceScore out;
  const std::size_t T = s.frames.size(), n = s.n_objects;
  // A single frame has no transition, so the defaults stand.
  if (T < 2) return out;
  std::vector<std::vector<std::int64_t>> rows(T - 1);
  // With no objects, no tracking or loss runs, and the score reduces to fragmentation_rate's
  // no-object value.
  if (n == 0) {
    out.fragmentation = fragmentation_rate(rows, n);
    return out;
  }
  // Unusable frames still take part in tracking; they drop out of the pair losses only.
  const std::vector<std::size_t> pairs = used_pairs(usable_frames(s));
  const std::size_t K = pairs.size(), transitions = T - 1;

  std::vector<std::size_t> all(T);
  for (std::size_t t = 0; t < T; ++t) all[t] = t;
  // Frames are stacked in order so frame t is block t, making earlier and later plain narrows of
  // frames 0…T−2 and 1…T−1.
  auto enc = model.encode(stack_frames(s, all));
  if (!enc) panic("trainer: sequence shapes were checked before validation: " + enc.error().message());
  const Tensor earlier = ad::narrow(enc->phase, 0, 0, transitions * n);
  const Tensor later = ad::narrow(enc->phase, 0, n, transitions * n);

  // Tracking rows first, then the earlier frames of the used pairs with their own amplitude.
  std::vector<std::size_t> prev(K);
  for (std::size_t p = 0; p < K; ++p) prev[p] = pairs[p] - 1;
  // Tracking rows get unit amplitude and loss rows keep their encoded amplitudes. Both go through
  // one evolve and are split again by row offset: [0, transitions·n) for tracking and
  // [transitions·n, (transitions + K)·n) for the losses.
  Tensor phase_in = earlier, amp_in = Tensor::ones(earlier.shape());
  if (K > 0) {
    phase_in = ad::cat({earlier, select_blocks(enc->phase, prev, n, 0)}, 0);
    amp_in = ad::cat({amp_in, select_blocks(enc->amplitude, prev, n, 0)}, 0);
  }
  auto evolved = checked_evolve(model, phase_in, amp_in);
  if (!evolved) return std::unexpected(std::move(evolved.error()));

  const Tensor track_sim =
      batched_similarity(ad::narrow(evolved->phase, 0, 0, transitions * n), later, transitions, n, model.n_osc);
  const std::span<const double> sv = track_sim.values();
  std::size_t matched = 0;
  for (std::size_t r = 0; r < transitions; ++r) {
    // Block r of track_sim is the n×n similarity of transition r; greedy_match gives one column or
    // −1 per object under the tracker's match_threshold.
    rows[r] = greedy_match(sv.subspan(r * n * n, n * n), n, n, model.match_threshold);
    for (std::int64_t m : rows[r]) matched += m >= 0 ? 1 : 0;
  }
  // The denominator counts every object of every transition, unusable frames included. Example: T
  // = 3, n = 2 and 3 matches give 3 / 4 = 0.75.
  out.identity_preservation = static_cast<double>(matched) / static_cast<double>(transitions * n);
  out.identity_switches = count_identity_switches(rows, n);
  out.fragmentation = fragmentation_rate(rows, n);

  if (K > 0) {
    std::vector<std::size_t> next(K);
    // Since frame t is block t, select_blocks with first = 1 becomes a narrow when the pairs are t
    // = 1 … K.
    for (std::size_t p = 0; p < K; ++p) next[p] = pairs[p];
    const Tensor loss_sim = batched_similarity(ad::narrow(evolved->phase, 0, transitions * n, K * n),
                                               select_blocks(enc->phase, next, n, 1), K, n, model.n_osc);
    const Tensor losses = pair_losses(loss_sim, K, n, s.n_objects);
    double total = 0.0;
    for (double v : losses.values()) total += v;
    // Mean pair loss, without the consistency term used in training.
    out.loss = total / static_cast<double>(K);
  }
  return out;
}

// Validation with the interrupt probe asked before every sequence (and during every evolution).
Result<EvaluationSummary> evaluate_checked(const PhaseTracker& model, const std::vector<SequenceData>& sequences) {
  EvaluationSummary sum;
  // Empty input returns zeros instead of dividing by zero.
  if (sequences.empty()) return sum;
  ad::NoGrad off;
  for (const SequenceData& s : sequences) {
    if (interrupt_requested()) return std::unexpected(TrainError::interrupted());
    auto scored = score_sequence(model, s);
    if (!scored) return std::unexpected(std::move(scored.error()));
    const SequenceScore& r = *scored;
    sum.loss += r.loss;
    sum.identity_preservation += r.identity_preservation;
    sum.identity_switches += r.identity_switches;
    sum.fragmentation += r.fragmentation;
  }
  // Each field is a plain mean over sequences, so a short sequence weighs as much as a long one.
  const double count = static_cast<double>(sequences.size());
  sum.loss /= count;
  sum.identity_preservation /= count;
  sum.identity_switches /= count;
  sum.fragmentation /= count;
  return sum;
}

Result<TrainingSnapshot> make_snapshot(std::size_t epoch, double train_loss, const EvaluationSummary& eval,
                                       double grad_norm, const PhaseTracker& model, const PhaseTracker& plain,
                                       Seed& seed) {
  TrainingSnapshot s;
  s.epoch = epoch;
  s.train_loss = train_loss;
  s.val_loss = eval.loss;
  s.val_ip = eval.identity_preservation;
  s.id_switches = static_cast<std::int64_t>(eval.identity_switches);
  s.grad_norm = grad_norm;
  // The norm comes from the trained model, while the coherence probe runs on the plain copy and
  // advances `seed` by its draws.
  s.param_norm = compute_param_norm(model);
  auto coherence = capture_phase_coherence(plain, seed);
  if (!coherence) return std::unexpected(std::move(coherence.error()));
  s.phase_coherence = *coherence;
  return s;
}

}  // namespace

// ---------------------------------------------------------------- configuration

Result<void> TemporalTrainerConfig::validate() const {
  // Checks run in this order and the first failure is returned.
  if (!std::isfinite(lr) || lr <= 0.0) return std::unexpected(TrainError::invalid_learning_rate(lr));
  if (!std::isfinite(weight_decay) || weight_decay < 0.0)
    return std::unexpected(TrainError::non_finite_parameter("weight_decay", weight_decay));
  if (max_epochs == 0) return std::unexpected(TrainError::invalid_step_count("max_epochs", 0));
  if (!std::isfinite(grad_clip) || grad_clip <= 0.0)
    return std::unexpected(TrainError::non_finite_parameter("grad_clip", grad_clip));
  return {};
}

double TemporalTrainerConfig::epoch_lr(std::size_t epoch) const {
  const std::size_t w = warmup_epochs;
  // The warm-up ramps from lr/W at epoch 0 to lr at epoch W − 1; with W = 0 it is skipped.
  if (epoch < w) return (lr * static_cast<double>(epoch + 1)) / static_cast<double>(w);
  const double lr_min = 0.01 * lr;
  // Example with lr = 3e-4, W = 5 and max_epochs = 100: T = 95, and epoch 5 gives cos 0 = 1, so
  // lr. From epoch 100 on, the min() holds cos π = −1, so lr_min = 3e-6.
  const std::size_t span = std::max<std::size_t>(max_epochs > w ? max_epochs - w : 0, 1);
  const double progress = static_cast<double>(std::min(epoch - w, span));
  return lr_min + (maths::cos(std::numbers::pi * progress / static_cast<double>(span)) + 1.0) * (lr - lr_min) * 0.5;
}

// ---------------------------------------------------------------- norms and probes

void ParamNormVisitor::operator()(const ad::Param& p) {
  double s = 0.0;
  for (double v : p.val().values()) s += v * v;
  total += s;
}

void GradNormVisitor::operator()(const ad::Param& p) {
  const std::optional<Tensor> g = grads.get(p.val());
  // A parameter the backward pass did not reach adds nothing.
  if (!g) return;
  double s = 0.0;
  for (double v : g->values()) s += v * v;
  total += s;
}

double compute_param_norm(const PhaseTracker& model) {
  ParamNormVisitor v;
  model.for_each_param([&](const ad::Param& p) { v(p); });
  return std::sqrt(v.total);
}

double compute_grad_norm(const PhaseTracker& model, const ad::Gradients& grads) {
  GradNormVisitor v{grads};
  model.for_each_param([&](const ad::Param& p) { v(p); });
  return std::sqrt(v.total);
}

Result<double> capture_phase_coherence(const PhaseTracker& model, Seed& seed) {
  const std::size_t n = model.n_osc;
  std::vector<double> phases(n);
  // Each call consumes n_osc draws, so successive snapshots probe different phases.
  for (double& p : phases) p = ad::kTwoPi * seed.next_f64();
  ad::NoGrad off;
  auto evolved = model.evolve(Tensor::from_vec({1, n}, std::move(phases)), Tensor::ones({1, n}));
  if (!evolved) {
    // Only an interrupt propagates; any other evolution failure scores 0.
    if (evolved.error().is_interrupted()) return std::unexpected(std::move(evolved.error()));
    return 0.0;
  }
  const std::span<const double> out = evolved->phase.values();
  if (out.empty()) return 0.0;
  double c = 0.0, s = 0.0;
  for (double v : out) {
    if (!std::isfinite(v)) return 0.0;
    c += maths::cos(v);
    s += maths::sin(v);
  }
  const double count = static_cast<double>(out.size());
  // Example: equal phases give a mean vector of length 1, and two phases π apart give 0. The clamp
  // absorbs rounding above 1.
  return std::min(std::hypot(c / count, s / count), 1.0);
}

// ---------------------------------------------------------------- validation

double count_identity_switches(const std::vector<std::vector<std::int64_t>>& rows, std::size_t n_objects) {
  double switches = 0.0;
  // Only rows r − 1 and r are compared, so an object matched to 2, then unmatched, then matched to
  // 3 counts no switch. Example: a = {2, −1, 0} and b = {3, 1, 0} give one switch, at k = 0.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto& a = rows[r - 1];
    const auto& b = rows[r];
    const std::size_t top = std::min({a.size(), b.size(), n_objects});
    for (std::size_t k = 0; k < top; ++k)
      if (a[k] >= 0 && b[k] >= 0 && a[k] != b[k]) switches += 1.0;
  }
  return switches;
}

double fragmentation_rate(const std::vector<std::vector<std::int64_t>>& rows, std::size_t n_objects) {
  if (rows.empty() || n_objects == 0) return 1.0;
  double total = 0.0;
  for (std::size_t k = 0; k < n_objects; ++k) {
    std::size_t runs = 0;
    bool inside = false;
    for (const auto& row : rows) {
      // Entries beyond a short row count as unmatched.
      const bool matched = k < row.size() && row[k] >= 0;
      if (matched && !inside) ++runs;
      inside = matched;
    }
    // An object never matched still counts one fragment. Example: matched in rows 0, 2 and 3 of
    // four gives two runs.
    total += static_cast<double>(std::max<std::size_t>(runs, 1));
  }
  return total / static_cast<double>(n_objects);
}


bool usable_frame(const std::vector<double>& frame) {
  if (frame.empty()) return false;
  double sum = 0.0;
  for (double v : frame) sum += std::fabs(v);
  return !(sum < 1e-8);
}

Result<void> check_sequences(const PhaseTracker& model, const std::vector<SequenceData>& sequences) {
  const std::size_t d = model.detection_dim();
  for (const SequenceData& s : sequences) {
    // det_dim is checked first, so a sequence failing both checks is reported as a detection
    // mismatch.
    if (s.det_dim != d) return std::unexpected(TrainError::shape_mismatch("detections", Shape{d}, Shape{s.det_dim}));
    std::size_t per = 0;
    // An overflowing n_objects·det_dim is reported with an empty shape as the got value, before
    // any frame is compared.
    if (__builtin_mul_overflow(s.n_objects, s.det_dim, &per))
      return std::unexpected(TrainError::shape_mismatch("frame", Shape{s.n_objects, s.det_dim}, Shape{}));
    for (const auto& f : s.frames)
      if (f.size() != per) return std::unexpected(TrainError::shape_mismatch("frame", Shape{per}, Shape{f.size()}));
  }
  return {};
}

Result<EvaluationSummary> evaluate_phase_tracker(const PhaseTracker& model, const std::vector<SequenceData>& sequences) {
  if (auto r = check_sequences(model, sequences); !r) return std::unexpected(std::move(r.error()));
  return evaluate_checked(model, sequences);
}

// ---------------------------------------------------------------- training

Result<TrainOutput> train_phase_tracker(PhaseTracker model, const TemporalTrainerConfig& config,
                                        const std::vector<SequenceData>& train_seqs,
                                        const std::vector<SequenceData>& val_seqs, Seed& seed) {
  if (auto r = config.validate(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_sequences(model, train_seqs); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_sequences(model, val_seqs); !r) return std::unexpected(std::move(r.error()));

  // The optimiser state persists over the whole run, and clipping happens inside it, so
  // compute_grad_norm sees the unclipped gradients.
  ad::Adam adam(ad::AdamConfig{.grad_clip = config.grad_clip});
  const auto start = std::chrono::steady_clock::now();
  const auto interrupted = [] { return std::unexpected(TrainError::interrupted()); };
  Seed probes = seed;  // the caller's seed advances only when the run completes

  TrainingResult result;
  // With +inf, any finite first smoothed loss counts as an improvement, since inf − kImprovement
  // stays inf.
  double best = std::numeric_limits<double>::infinity();
  // Stays empty when no epoch improves, and the last trained model is then returned.
  std::optional<PhaseTracker> best_model;
  std::size_t waited = 0;
  std::vector<double> past;
  const auto is_snapshot = [&](std::size_t e) {
    return std::find(config.snapshot_epochs.begin(), config.snapshot_epochs.end(), e) != config.snapshot_epochs.end();
  };

  for (std::size_t e = 0; e < config.max_epochs; ++e) {
    const double lr = config.epoch_lr(e);
    double loss_sum = 0.0, grad_norm = 0.0;
    for (const SequenceData& s : train_seqs) {
      if (interrupt_requested()) return interrupted();
      auto computed = sequence_loss(model, s);
      if (!computed) return std::unexpected(std::move(computed.error()));
      std::optional<SequenceLoss>& l = *computed;
      // A sequence without a usable pair takes no step, but it still counts in the epoch-mean
      // denominator below.
      if (!l) continue;
      loss_sum += l->loss.item();
      const ad::Gradients grads = ad::backward(l->loss);
      l.reset();  // the graph is no longer needed
      // Overwritten per sequence, so a snapshot records the norm of the last stepped sequence, or
      // 0.0 when none stepped.
      grad_norm = compute_grad_norm(model, grads);
      model.for_each_param([&](ad::Param& p) { adam.step(p, grads, lr); });
    }
    const double train_loss = loss_sum / static_cast<double>(std::max<std::size_t>(train_seqs.size(), 1));
    result.train_losses.push_back(train_loss);

    const PhaseTracker plain = model.valid();
    auto evaluated = evaluate_checked(plain, val_seqs);
    if (!evaluated) return std::unexpected(std::move(evaluated.error()));
    const EvaluationSummary& eval = *evaluated;
    result.val_losses.push_back(eval.loss);
    result.val_ips.push_back(eval.identity_preservation);
    if (is_snapshot(e)) {
      // Snapshots draw from `probes`, never from the caller's seed directly.
      auto snapshot = make_snapshot(e, train_loss, eval, grad_norm, model, plain, probes);
      if (!snapshot) return std::unexpected(std::move(snapshot.error()));
      result.snapshots.push_back(std::move(*snapshot));
    }

    // The smoothed loss is the mean of the last min(epochs run, window) validation losses, from the
    // first epoch on: a window that is still filling averages what it holds, so the step from
    // the raw loss to a full window's mean cannot pass for a loss that stopped falling. A window
    // of 1 gives the raw loss; a window of 0 gives 0/0 (NaN), which never improves.
    past.push_back(eval.loss);
    const std::size_t held = std::min(past.size(), config.smoothing_window);
    double total = 0.0;
    // Example: window 5 and losses 1.0, 0.8 give 0.9 at the second epoch.
    for (std::size_t k = past.size() - held; k < past.size(); ++k) total += past[k];
    const double smoothed = total / static_cast<double>(held);
    if (smoothed < best - kImprovement) {
      best = smoothed;
      result.best_epoch = e;
      waited = 0;
      // A copy is needed because `model` keeps training after this epoch.
      best_model = model.clone();
    } else {
      ++waited;
    }
    // With patience 0 this breaks after the first epoch; otherwise it breaks after that many
    // epochs in a row without improvement.
    if (waited >= config.patience) break;
  }

  if (best_model) model = std::move(*best_model);
  const PhaseTracker plain = model.valid();
  // The restored tracker is scored again, so final_val_loss can differ from the last entry of
  // val_losses.
  auto evaluated = evaluate_checked(plain, val_seqs);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  const EvaluationSummary& final_eval = *evaluated;
  result.final_train_loss = result.train_losses.empty() ? 0.0 : result.train_losses.back();
  result.final_val_loss = final_eval.loss;
  result.final_val_ip = final_eval.identity_preservation;
  result.best_val_loss = best;
  result.total_epochs = result.train_losses.size();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  result.elapsed_seconds = std::chrono::duration<double>(elapsed).count();
  // The last epoch run gets a snapshot if it lacked one, holding the restored model's values and
  // grad_norm 0.0.
  if (result.total_epochs > 0 && !is_snapshot(result.total_epochs - 1)) {
    auto snapshot =
        make_snapshot(result.total_epochs - 1, result.final_train_loss, final_eval, 0.0, model, plain, probes);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    result.snapshots.push_back(std::move(*snapshot));
  }
  // Reached only when nothing failed, so an error leaves the caller's seed where it was.
  seed = probes;
  return TrainOutput{std::move(model), std::move(result)};
}

}  // namespace velk::train
