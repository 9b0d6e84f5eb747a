// Binding module "trainer": TrainingResult and train_phase_tracker, which builds a phase tracker,
// generates its training and validation sequences, trains it and hands it back as a
// PhaseTrackerBridge.
#include <Python.h>

#include <cstdint>
#include <vector>

#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "dynamics/seed.hpp"
#include "py/bindings/phase_tracker.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/dataset.hpp"
#include "train/trainer.hpp"

namespace velk::py {

namespace {

// The nine fields of a training run that Python sees; immutable, not thread-bound.
struct TrainingResultObject {
  // The scalars are copied from the run's result and only read back through getters.
  double final_train_loss = 0.0;
  double final_val_loss = 0.0;
  double final_val_ip = 0.0;
  double best_val_loss = 0.0;
  std::uint64_t best_epoch = 0;
  std::uint64_t total_epochs = 0;
  // The per-epoch histories are kept as C++ vectors and become Python lists only when read.
  std::vector<double> train_losses;
  std::vector<double> val_losses;
  std::vector<double> val_ips;
};

// Each access builds a new Python list, so changing it does not change the stored history.
pyb::object result_train_losses(TrainingResultObject& self) { return to_pylist(self.train_losses); }
pyb::object result_val_losses(TrainingResultObject& self) { return to_pylist(self.val_losses); }
pyb::object result_val_ips(TrainingResultObject& self) { return to_pylist(self.val_ips); }

// Sequence i from the seed (base + i, key 0), with the interrupt probe asked before each one.
std::vector<train::SequenceData> generate_sequences(std::uint64_t count, const train::TemporalClevrNConfig& config,
                                                    u128 base) {
  // Space for every sequence is reserved up front; the memory for both sets was already checked by
  // the caller.
  std::vector<train::SequenceData> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The probe is asked before each sequence, so an interrupt raises between sequences and the
    // partial list is discarded.
    if (velk::interrupt_requested()) raise_interrupted();
    // Seeds run as consecutive counters with key 0: base 42 and count 3 give counters 42, 43 and
    // 44.
    Seed seed(base + static_cast<u128>(i), 0);
    out.push_back(train::generate_temporal_clevr_n(config, seed));
  }
  return out;
}

pyb::object train_phase_tracker(Args& a) {
  // detection_dim has no default and must be given.
  const std::uint64_t detection_dim = a.get<std::uint64_t>("detection_dim");
  const std::uint64_t n_delta = a.get_or<std::uint64_t>("n_delta", 4);
  const std::uint64_t n_theta = a.get_or<std::uint64_t>("n_theta", 8);
  const std::uint64_t n_gamma = a.get_or<std::uint64_t>("n_gamma", 16);
  const std::uint64_t n_steps = a.get_or<std::uint64_t>("n_discrete_steps", 5);
  const double match_threshold = a.get_or<double>("match_threshold", 0.3);
  const std::uint64_t n_objects = a.get_or<std::uint64_t>("n_objects", 4);
  const std::uint64_t n_frames = a.get_or<std::uint64_t>("n_frames", 20);
  const std::uint64_t det_dim = a.get_or<std::uint64_t>("det_dim", 4);
  const std::uint64_t train_seqs = a.get_or<std::uint64_t>("train_seqs", 50);
  const std::uint64_t val_seqs = a.get_or<std::uint64_t>("val_seqs", 10);
  const std::uint64_t dataset_seed = a.get_or<std::uint64_t>("dataset_seed", 42);
  train::TemporalTrainerConfig config;
  // The snapshot epochs are fixed here and are not taken from the arguments.
  config.snapshot_epochs = {0, 10, 25, 50, 100};
  config.lr = a.get_or<double>("lr", 3e-4);
  config.weight_decay = a.get_or<double>("weight_decay", 0.0);
  config.max_epochs = a.get_or<std::uint64_t>("max_epochs", 100);
  config.patience = a.get_or<std::uint64_t>("patience", 10);
  config.smoothing_window = a.get_or<std::uint64_t>("smoothing_window", 5);
  config.warmup_epochs = a.get_or<std::uint64_t>("warmup_epochs", 5);
  config.grad_clip = a.get_or<double>("grad_clip", 1.0);
  const std::uint64_t model_seed = a.get_or<std::uint64_t>("model_seed", 0);

  // Both configs are validated before the width check and before any work; unwrap raises
  // ValueError on a refused hyper-parameter.
  const train::PhaseTrackerConfig tracker_config = unwrap(
      train::PhaseTrackerConfig::with_params(detection_dim, n_delta, n_theta, n_gamma, n_steps, match_threshold));
  const train::TemporalClevrNConfig data_config =
      unwrap(train::TemporalClevrNConfig::with_params(n_objects, n_frames, det_dim));
  // Every frame is fed to the tracker's encoder: refuse a width it cannot take before any work.
  if (det_dim != detection_dim)
    raise_error(train::TrainError::shape_mismatch("detections", ad::Shape{detection_dim}, ad::Shape{det_dim}));
  train::require_dataset_memory(velk::size_sum({train_seqs, val_seqs}), data_config);  // both sets are held at once

  // Tracker and trainer share the model_seed counter but use keys 1 and 2, so their draws come
  // from different seeds.
  Seed tracker_seed(model_seed, 1);
  train::PhaseTracker tracker = tracker_config.init(tracker_seed);
  const std::vector<train::SequenceData> train_data = generate_sequences(train_seqs, data_config, dataset_seed);
  // The sum is taken in u128, so a dataset_seed near the uint64 limit cannot wrap. With defaults
  // the training counters are 42..91 and the validation counters 9042..9051, which stay apart as
  // long as train_seqs is at most 9000.
  const std::vector<train::SequenceData> val_data =
      generate_sequences(val_seqs, data_config, static_cast<u128>(dataset_seed) + 9000);

  Seed trainer_seed(model_seed, 2);
  // The tracker is moved into training, and the output carries both the trained model and the
  // result.
  train::TrainOutput out = unwrap(train::train_phase_tracker(std::move(tracker), config, train_data, val_data, trainer_seed));

  const train::TrainingResult& r = out.result;
  // The histories are copied out of the result, field by field in declaration order.
  TrainingResultObject result{r.final_train_loss, r.final_val_loss, r.final_val_ip, r.best_val_loss,
                              r.best_epoch,       r.total_epochs,   r.train_losses, r.val_losses,
                              r.val_ips};
  // The trained model is handed back as a bridge, like one built from Python.
  pyb::object bridge = make_phase_tracker_bridge(std::move(out.model));
  // The tuple order is (bridge, result), as the docstring states.
  return pyb::make_tuple(bridge, make(std::move(result)));
}

constexpr const char* kTrainDoc =
    "Construct a `PhaseTracker`, generate temporal CLEVR-N training and validation data,\n"
    "and train it end to end.\n\n"
    "Returns `(trained_bridge, result)`: the trained model as a `PhaseTrackerBridge`, usable\n"
    "for further inference and checkpointing exactly like a freshly constructed bridge, and\n"
    "the full training history as a `TrainingResult`.\n\n"
    "The dataset perturbations (occlusion, swap, reversal, noise) are fixed at the reference\n"
    "defaults, which disable them.\n\n"
    "Early stopping: after every epoch the validation loss is smoothed as the mean of the\n"
    "last min(epochs run, `smoothing_window`) validation losses, one rule from the first\n"
    "epoch on (a window of 1 gives the raw loss; a window of 0 gives NaN, so that no epoch\n"
    "improves and the last tracker is returned). An epoch improves when its smoothed loss is\n"
    "more than 1e-6 below the best so far; training stops after `patience` epochs in a row\n"
    "without improvement, or at `max_epochs`, and the tracker of the best epoch is restored\n"
    "(`result.best_epoch`, `result.best_val_loss`).\n\n"
    "Raises `ValueError` for any invalid hyper-parameter (see\n"
    "`PhaseTrackerConfig::with_params`, `TemporalClevrNConfig::with_params` and\n"
    "`TemporalTrainerConfig::validate`), and for a `det_dim` that differs from\n"
    "`detection_dim`; `MemoryError` when the datasets cannot be held; `KeyboardInterrupt`\n"
    "when interrupted (nothing is returned).";

}  // namespace

void register_trainer(pyb::module_& m) {
  // Only getters are registered, so every field is read-only from Python.
  Class<TrainingResultObject>("TrainingResult", {},
                              "Python-facing mirror of [`velk_train::trainer::TrainingResult`].")
      .getter<field<&TrainingResultObject::final_train_loss>>("final_train_loss", "Final epoch's mean training loss.")
      .getter<field<&TrainingResultObject::final_val_loss>>("final_val_loss", "Final (best-restored) validation loss.")
      .getter<field<&TrainingResultObject::final_val_ip>>(
          "final_val_ip", "Final (best-restored) validation identity preservation, `[0, 1]`.")
      .getter<field<&TrainingResultObject::best_val_loss>>("best_val_loss", "Best smoothed validation loss observed.")
      .getter<field<&TrainingResultObject::best_epoch>>(
          "best_epoch", "Epoch at which the best smoothed validation loss was observed.")
      .getter<field<&TrainingResultObject::total_epochs>>(
          "total_epochs", "Total epochs actually run (may be less than `max_epochs` on early\nstop).")
      .getter<result_train_losses>("train_losses", "Per-epoch mean training loss.")
      .getter<result_val_losses>("val_losses", "Per-epoch validation loss.")
      .getter<result_val_ips>("val_ips", "Per-epoch validation identity preservation.")
      .add_to(m);
  // The function is registered at module level with its full keyword signature and kTrainDoc.
  def<train_phase_tracker>(m,
                           "train_phase_tracker(detection_dim, n_delta=4, n_theta=8, n_gamma=16, n_discrete_steps=5, "
                           "match_threshold=0.3, n_objects=4, n_frames=20, det_dim=4, train_seqs=50, val_seqs=10, "
                           "dataset_seed=42, lr=3e-4, weight_decay=0.0, max_epochs=100, patience=10, "
                           "smoothing_window=5, warmup_epochs=5, grad_clip=1.0, model_seed=0)",
                           kTrainDoc);
}

}  // namespace velk::py
