// Adversarial evaluation of the trackers: how much identity preservation drops when each frame's
// detections are pushed by a gradient attack (FGSM or PGD) that raises the tracker's own
// two-frame matching loss.
//
//   AdversarialEvalConfig config;            // the defaults: FGSM, 4 sequences of 20 frames, 4 × 4
//   config.epsilon = 0.1;
//   config.attack = "pgd";
//   auto r = adversarial_evaluate(phase_tracker, config);          // or a TemporalSlotAttentionMOT
//   r->clean_ip, r->adv_ip, r->degradation, r->per_seq_clean, r->per_seq_adv
//
// Every sequence s is generated from the Seed (seed + s, key 0) with the dataset generator's
// default configuration. Its adversarial copy replaces frame t − 1 (t = 1 … T − 1) by its
// perturbation against the clean frame t and keeps the last frame clean; both copies are scored
// by the tracker's own track_sequence. PGD starts from a uniform draw in [−ε, ε] per element from
// the Seed (seed + 100·s + t, key 0) and takes steps of ε/4 along the gradient's sign, clamped
// into [−ε, ε]. The slot tracker draws its slot noise from (seed + 100000·s, key 0) for the clean
// sequence, (seed + 100000·s + 1, key 0) for the adversarial one and (seed + 100·s + t + 1, key 1)
// for all forward passes of pair t. Counters are added in unsigned 128-bit arithmetic.
//
// The tracker is only read. The attack runs on a plain copy of its parameters (no parameter
// gradients are recorded), encodes the clean frame of a pair once, and takes the gradients of all
// frame pairs of a group of sequences in one forward and backward pass per step (the phase tracker
// evolving phases only, which its loss alone reads); every pair's gradient, and so every result,
// has the bits of perturbing that pair on its own with the tracker's two-frame forward pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/dataset.hpp"
#include "train/error.hpp"

namespace velk::train {

struct PhaseTracker;
struct TemporalSlotAttentionMOT;

struct AttackKind {
  enum class Type : std::uint8_t { Fgsm, Pgd };
  Type type = Type::Fgsm;
  std::size_t pgd_steps = 0;  // Pgd only, at least 1

  static AttackKind fgsm() { return {Type::Fgsm, 0}; }
  static AttackKind pgd(std::size_t steps) { return {Type::Pgd, steps}; }
  friend bool operator==(const AttackKind&, const AttackKind&) = default;
};

// What stops an evaluation: its own argument checks, a training-library error (dataset
// configuration, budget, detection width, a failing forward pass), or the caller's interrupt.
struct AdversarialError {
  enum class Kind : std::uint8_t { InvalidAttack, InvalidPgdSteps, NoSequences, Train, Interrupted };
  Kind kind = Kind::InvalidAttack;
  TrainError train;  // Train only

  // An interrupted training-library call is the evaluation's own Interrupted.
  static AdversarialError from(TrainError e) {
    if (e.is_interrupted()) return {Kind::Interrupted, {}};
    return {Kind::Train, std::move(e)};
  }
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  // "attack must be 'fgsm' or 'pgd'", "pgd_steps must be positive", "n_sequences must be
  // positive", the training error's text, or "interrupted".
  std::string message() const;
};

template <class T>
using AdversarialResult = std::expected<T, AdversarialError>;

struct AdversarialEvalResult {
  double clean_ip = 0.0;
  double adv_ip = 0.0;
  double degradation = 0.0;  // clean_ip − adv_ip
  std::vector<double> per_seq_clean;
  std::vector<double> per_seq_adv;
};

struct AdversarialEvalConfig {
  double epsilon = 0.0;
  std::string_view attack = "fgsm";
  std::uint64_t pgd_steps = 20;
  std::size_t n_sequences = 4;
  std::size_t n_objects = 4;
  std::size_t n_frames = 20;
  std::size_t detection_dim = 4;
  u128 seed = 0;
};

// The attack loss's gradient with respect to a candidate first frame (a fresh gradient leaf of the
// frame's shape), as row-major values; nullopt when no gradient reaches the candidate.
using LossGradient = std::function<Result<std::optional<std::vector<double>>>(const ad::Tensor& candidate)>;

// Leading and trailing Unicode white space stripped, ASCII letters lower-cased: "fgsm" is Fgsm
// whatever pgd_steps is, "pgd" is Pgd for pgd_steps > 0 and InvalidPgdSteps otherwise, anything
// else InvalidAttack. A text that is not valid UTF-8 is InvalidAttack.
AdversarialResult<AttackKind> attack_kind(std::string_view attack, std::uint64_t pgd_steps);

// NoSequences for n_sequences = 0, then the dataset configuration's own checks (EmptyBand
// "n_objects", EmptyBand "n_frames", InvalidStepCount "det_dim"). Throws std::bad_alloc, before
// anything is drawn, when the result lists or one sequence cannot be held.
AdversarialResult<TemporalClevrNConfig> evaluation_config(std::size_t n_sequences, std::size_t n_objects,
                                                          std::size_t n_frames, std::size_t detection_dim);
// The evaluation's sequences: evaluation_config, then sequence s from the Seed (seed + s, key 0).
AdversarialResult<std::vector<SequenceData>> evaluation_dataset(std::size_t n_sequences, std::size_t n_objects,
                                                                std::size_t n_frames, std::size_t detection_dim,
                                                                u128 seed);

// InvalidPerturbationBudget "epsilon" unless ε is finite and > 0; for PGD then "alpha" when
// α = ε/4 is 0 or infinite.
Result<void> check_budget(const AttackKind& kind, double epsilon);

// sign(v): +1 above zero, −1 below, 0 for zero and NaN.
inline double attack_sign(double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0); }

// The PGD start: n values −ε + f·scale, f a uniform draw from `seed` per element in row-major
// order, scale = 2ε lowered one unit in the last place while −ε + scale·(1 − 2⁻⁵³) ≥ ε; all zeros
// and no draw when 2ε is not finite. ε must be finite and > 0.
std::vector<double> pgd_start(std::size_t n, double epsilon, Seed& seed);

// x + ε·sign(g) per element at x itself; x when no gradient reaches it.
Result<std::vector<double>> fgsm_perturbation(const ad::Tensor& x, double epsilon, const LossGradient& grad);
// `steps` steps from δ = pgd_start(…, start): g at x + δ, stop when there is none, otherwise
// δ ← clamp(δ + (ε/4)·sign(g), −ε, ε) (NaN stays NaN); returns x + δ. Interrupted when the
// interrupt probe, asked as the steps go, stops it.
Result<std::vector<double>> pgd_perturbation(const ad::Tensor& x, double epsilon, std::size_t steps, Seed start,
                                             const LossGradient& grad);

// The two-frame attack losses: the tracker's forward pass with the candidate as frame t and the
// clean frame t + 1 (a constant), the similarity scored by hungarian_similarity_loss with n. The
// slot tracker's loss draws its slot noise from `seed`, which it keeps advancing.
LossGradient phase_tracker_attack_loss(const PhaseTracker& tracker, const ad::Tensor& next_frame, std::size_t n);
LossGradient slot_tracker_attack_loss(const TemporalSlotAttentionMOT& tracker, const ad::Tensor& next_frame,
                                      std::size_t n, Seed seed);

// The whole evaluation. Errors in this order: NoSequences, the dataset configuration, the attack
// (InvalidAttack, InvalidPgdSteps), ShapeMismatch "detections" (expected [the tracker's detection
// width], got [detection_dim]), then the budget at the first perturbed pair; Interrupted when the
// interrupt probe (asked before every sequence's clean and adversarial scores and every batch of
// frame pairs, and during the attack's steps and the trackers' loops) says stop. A track_sequence
// failing otherwise scores its sequence 0.0.
AdversarialResult<AdversarialEvalResult> adversarial_evaluate(const PhaseTracker& tracker,
                                                              const AdversarialEvalConfig& config);
AdversarialResult<AdversarialEvalResult> adversarial_evaluate(const TemporalSlotAttentionMOT& tracker,
                                                              const AdversarialEvalConfig& config);

}  // namespace velk::train
