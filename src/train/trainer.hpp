// End-to-end training of the phase tracker on synthetic CLEVR-N sequences.
//
//   TemporalTrainerConfig config;                       // lr 3e-4, 100 epochs, patience 10, ...
//   Seed seed(model_seed, 2);                           // the snapshots' phase-coherence probes
//   auto out = train_phase_tracker(std::move(tracker), config, train_seqs, val_seqs, seed);
//   if (!out) ...              // an invalid hyper-parameter or shape, or Interrupted
//   else use(out->model, out->result);
//
// Every training sequence with a usable frame pair takes one Adam step (per-tensor gradient
// clipping) on the mean pair loss plus 0.1 × the temporal consistency of its similarity
// matrices. Each epoch follows a linear warm-up then a cosine decay to 0.01·lr, is validated on
// the plain copy of the tracker, feeds a smoothed validation loss (the mean of the last
// min(epochs run, smoothing_window) validation losses) to early stopping, and the best tracker
// is restored at the end.
//
// A sequence's frames are processed together: the frames in use are encoded as one batch, the
// earlier frame of every used pair is evolved as one batch and the pairs' similarity matrices
// come out of one batched product. The band network and the encoders act row by row, so this
// is the two-frame pass of every pair, computed once per frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "autodiff/module.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/dataset.hpp"
#include "train/error.hpp"
#include "train/phase_tracker.hpp"

namespace velk::train {

struct TemporalTrainerConfig {
  std::vector<std::size_t> snapshot_epochs;  // epochs after which a snapshot is recorded
  double lr = 3e-4;                          // peak learning rate
  double weight_decay = 0.0;                 // validated, not applied
  std::size_t max_epochs = 100;
  std::size_t patience = 10;          // epochs without improvement before stopping
  std::size_t smoothing_window = 5;   // at most this many latest validation losses averaged
  std::size_t warmup_epochs = 5;      // length of the linear warm-up
  double grad_clip = 1.0;             // gradient-norm limit of each parameter tensor

  // InvalidLearningRate (lr finite and > 0), NonFiniteParameter "weight_decay" (finite, >= 0),
  // InvalidStepCount "max_epochs" (>= 1), NonFiniteParameter "grad_clip" (finite, > 0).
  Result<void> validate() const;
  // The learning rate of epoch e: (lr·(e + 1)) / W during the warm-up, then
  // lr_min + (cos(π·min(e − W, T) / T) + 1)·(lr − lr_min)·0.5 with lr_min = 0.01·lr and
  // T = max(max_epochs − W, 1).
  double epoch_lr(std::size_t epoch) const;
};

// Validation of a tracker over a list of sequences; every value is a mean over the sequences.
struct EvaluationSummary {
  double loss = 0.0;                   // mean pair loss (no consistency term)
  double identity_preservation = 0.0;  // of the sequence-tracking pass
  double identity_switches = 0.0;
  double fragmentation = 0.0;
};

struct TrainingSnapshot {
  std::size_t epoch = 0;
  double train_loss = 0.0;
  double val_loss = 0.0;
  double val_ip = 0.0;
  std::int64_t id_switches = 0;  // the mean, truncated toward zero
  double grad_norm = 0.0;        // of the epoch's last step (0.0 without a step; 0.0 when final)
  double param_norm = 0.0;
  double phase_coherence = 0.0;
};

struct TrainingResult {
  std::vector<TrainingSnapshot> snapshots;
  std::vector<double> train_losses;
  std::vector<double> val_losses;
  std::vector<double> val_ips;
  double final_train_loss = 0.0;  // last training loss, 0.0 without epochs
  double final_val_loss = 0.0;    // of the returned (best-restored) tracker
  double final_val_ip = 0.0;
  double best_val_loss = 0.0;     // +inf when no epoch improved
  std::size_t best_epoch = 0;
  std::size_t total_epochs = 0;
  double elapsed_seconds = 0.0;
};

struct TrainOutput {
  PhaseTracker model;
  TrainingResult result;
};

// Adds the sum of squares of every visited parameter's value.
struct ParamNormVisitor {
  double total = 0.0;
  void operator()(const ad::Param& p);
};

// Adds the sum of squares of every visited parameter's gradient, when the pass recorded one.
struct GradNormVisitor {
  const ad::Gradients& grads;
  double total = 0.0;
  void operator()(const ad::Param& p);
};

// √(sum of squares of every parameter entry), parameters in declaration order.
double compute_param_norm(const PhaseTracker& model);
// The global gradient norm of one backward pass, taken before any clipping.
double compute_grad_norm(const PhaseTracker& model, const ad::Gradients& grads);

// The Kuramoto order parameter, clamped to at most 1, of n_osc phases 2π·u drawn from `seed`
// (advanced by n_osc draws) after `evolve` with unit amplitudes; 0.0 when the evolution fails
// or gives a non-finite phase, Interrupted when the interrupt probe stops it.
Result<double> capture_phase_coherence(const PhaseTracker& model, Seed& seed);

// Whether a frame takes part in the pair losses: non-empty and Σ|x| not below 1e-8 (a NaN sum
// counts as usable).
bool usable_frame(const std::vector<double>& frame);

// Over the match rows of a tracking pass (one row per transition, entry = matched column or
// −1): the identity switches (object k < min(len a, len b, n_objects) matched in consecutive
// rows a, b to different columns) and the fragmentation rate (per object the number of runs of
// consecutive rows in which it is matched, at least 1, averaged; 1.0 without rows or objects).
double count_identity_switches(const std::vector<std::vector<std::int64_t>>& rows, std::size_t n_objects);
double fragmentation_rate(const std::vector<std::vector<std::int64_t>>& rows, std::size_t n_objects);

// Checks that every sequence can be fed to `model`: det_dim equal to the tracker's detection
// width (ShapeMismatch "detections", expected [detection_dim], got [det_dim]) and every frame
// holding n_objects·det_dim values (ShapeMismatch "frame").
Result<void> check_sequences(const PhaseTracker& model, const std::vector<SequenceData>& sequences);

// Validation of `model` (normally the plain copy) over `sequences`; ShapeMismatch as
// `check_sequences` reports it, Interrupted when the interrupt probe stops an evolution. With no
// sequences every value is 0.0.
Result<EvaluationSummary> evaluate_phase_tracker(const PhaseTracker& model, const std::vector<SequenceData>& sequences);

// Trains `model` (gradient-tracking parameters). Returns the error of `config.validate()` or of
// `check_sequences`, Interrupted when the interrupt probe (asked before every sequence and
// during every evolution) stops the run, else the (best-restored) tracker and its history.
// `seed` is the trainer's seed, advanced by the snapshots' probes only when the run completes.
Result<TrainOutput> train_phase_tracker(PhaseTracker model, const TemporalTrainerConfig& config,
                                        const std::vector<SequenceData>& train_seqs,
                                        const std::vector<SequenceData>& val_seqs, Seed& seed);

}  // namespace velk::train
