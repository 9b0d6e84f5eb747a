// Binding module "slot_attention": the slot-attention module bridge and the temporal
// slot-attention tracker bridge, with their backward contexts.
//
// Methods that draw slot noise take a Python Seed. A method that returns a backward context draws
// from a working copy of the Seed's state and writes it back only when the call succeeds; the
// context keeps the state from before the call, and every `backward` replays the forward pass
// from a fresh copy of it, so it redraws exactly the forward call's noise and leaves the caller's
// Seed alone. Methods without a context advance the Seed in place as they draw.
#include "py/bindings/slot_attention.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/support.hpp"

namespace velk::py {

using ad::Shape;
using ad::Tensor;
using velk::train::SlotAttentionModule;
using velk::train::SlotAttentionModuleConfig;
using velk::train::TemporalSlotAttentionMOT;
using velk::train::TemporalSlotAttentionMOTConfig;

// The rank check holds here because every saved rank-3 input already passed its rank check in the
// forward call. `require_grad` makes it a fresh gradient leaf over the saved values.
Tensor leaf3(const Tensor& saved) {
  velk::invariant(saved.rank() == 3, "leaf3 rebuilds a rank-3 input");
  return saved.require_grad();
}

// The values are copied into a new leaf. The shape must have exactly three sizes whose product
// equals the data length: for example, {1, 4, 8} needs 32 values.
Tensor leaf3(const Shape& shape, std::span<const double> data) {
  velk::invariant(shape.size() == 3 && ad::shape_numel(shape) == data.size(), "leaf3 takes three sizes and their values");
  return Tensor::leaf(shape, std::vector<double>(data.begin(), data.end()));
}

namespace {

// Recomputation runs on inputs that the saved forward call already accepted. A shape error during
// recomputation is therefore treated as impossible, and this is its stated reason.
constexpr const char* kShapeValidated = "shape already validated by the saved forward call";

// ---------------------------------------------------------------- slot attention module

struct SlotAttentionModuleBridge {
  SlotAttentionModule module;
};

// `snapshot` is the Seed state from before the forward call. `out_shape` checks the shape of
// `grad_output` in `backward`.
struct SlotAttentionModuleCtx {
  SlotAttentionModule module;  // frozen: only the inputs are differentiated
  Tensor inputs;  // detached
  Seed snapshot;
  Shape out_shape;
};

// If `hidden_dim` is omitted it becomes max(slot_dim, 128), so slot_dim 64 gives 128 and slot_dim
// 256 gives 256. An explicit `hidden_dim=0` is refused. The checks run in this order: num_slots,
// slot_dim, input_dim, hidden_dim, then num_iterations.
SlotAttentionModuleBridge slot_new(Args& a) {
  const auto num_slots = a.get<std::uint64_t>("num_slots");
  const auto slot_dim = a.get<std::uint64_t>("slot_dim");
  const auto input_dim = a.get<std::uint64_t>("input_dim");
  const auto num_iterations = a.get_or<std::uint64_t>("num_iterations", 3);
  const auto hidden_dim = a.get_opt<std::uint64_t>("hidden_dim");
  const double eps = a.get_or<double>("eps", 1e-8);
  const auto counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const auto key = a.get_or<std::uint64_t>("seed_key", 0);
  using velk::train::TrainError;
  const std::uint64_t hidden = hidden_dim.value_or(std::max<std::uint64_t>(slot_dim, 128));
  if (num_slots == 0) raise_error(TrainError::empty_band("num_slots"));
  if (slot_dim == 0) raise_error(TrainError::empty_band("slot_dim"));
  if (input_dim == 0) raise_error(TrainError::empty_band("input_dim"));
  if (hidden == 0) raise_error(TrainError::empty_band("hidden_dim"));
  if (num_iterations == 0) raise_error(TrainError::invalid_step_count("num_iterations", 0));
  // This seed exists only for the initialisation draws. It is separate from the Seed objects that
  // later calls take.
  Seed seed(counter, key);
  const SlotAttentionModuleConfig config{num_slots, slot_dim, input_dim, num_iterations, hidden, eps};
  return {stoppable_forward([&] { return config.init(seed); })};
}

pyb::object slot_forward(SlotAttentionModuleBridge& self, Args& a) {
  // The Seed is borrowed exclusively because the call may write it back.
  auto seed = borrow<Seed>(a, "seed", Borrow::Exclusive);
  const Tensor inputs = tensor_from_dlpack(a["inputs"], 3);
  const Seed snapshot = *seed;
  Seed work = snapshot;
  // The forward pass draws from `work` only. A failure therefore leaves the caller's Seed exactly
  // as it was.
  Tensor out = unwrap(stoppable_forward([&] { return self.module.forward(inputs, work); }));
  *seed = work;
  // The shape is read before the tensor is moved into its capsule. It is needed for the context.
  Shape out_shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  return pyb::make_tuple(capsule,
                         make(SlotAttentionModuleCtx{frozen_copy(self.module), inputs, snapshot, std::move(out_shape)}));
}

// `grad_output` must have the saved output's shape. Each call replays from its own copy of the
// snapshot, so repeated calls redraw the same noise and return the same gradient.
pyb::object slot_ctx_backward(SlotAttentionModuleCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  // The recomputed pass refuses, before anything is drawn, a graph that cannot fit.
  const Tensor x = leaf3(self.inputs);
  Seed replay = self.snapshot;
  const Tensor out = unwrap_recomputed(recorded_stoppable([&] { return self.module.forward(x, replay); }), kShapeValidated);
  // `vjp` returns one gradient per leaf. Only the gradient of the inputs is taken.
  return vjp(out, g, {&x})[0];
}

// A failed load raises with this configuration in the message. According to the registered
// docstring, the module keeps its old parameters in that case.
pyb::object slot_load_state_dict(SlotAttentionModuleBridge& self, Args& a) {
  const SlotAttentionModule& m = self.module;
  load_checkpoint(self.module, a["bytes"],
                  "this module is configured for num_slots=" + std::to_string(m.num_slots) +
                      ", slot_dim=" + std::to_string(m.slot_dim),
                  validated_shapes);
  return pyb::none();
}

// ---------------------------------------------------------------- temporal tracker

struct ProcessFrameCtx {
  TemporalSlotAttentionMOT tracker;   // frozen
  Tensor detections;                  // detached [N, detection_dim]
  // This field is empty when the forward call had no previous slots. `backward` then returns None
  // in its place.
  std::optional<Tensor> prev_slots;  // detached, rank 3
  Seed snapshot;
  Shape out_shape;
};

// `with_params` validates the arguments and their defaults before the tracker is initialised from
// the seed.
TemporalSlotAttentionMOTBridge temporal_new(Args& a) {
  const auto detection_dim = a.get<std::uint64_t>("detection_dim");
  const auto num_slots = a.get_or<std::uint64_t>("num_slots", 8);
  const auto slot_dim = a.get_or<std::uint64_t>("slot_dim", 64);
  const auto num_iterations = a.get_or<std::uint64_t>("num_iterations", 3);
  const double match_threshold = a.get_or<double>("match_threshold", 0.3);
  const auto counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const auto key = a.get_or<std::uint64_t>("seed_key", 0);
  const auto config =
      unwrap(TemporalSlotAttentionMOTConfig::with_params(detection_dim, num_slots, slot_dim, num_iterations,
                                                          match_threshold));
  Seed seed(counter, key);
  return {stoppable_forward([&] { return config.init(seed); })};
}

pyb::object temporal_process_frame(TemporalSlotAttentionMOTBridge& self, Args& a) {
  auto seed = borrow<Seed>(a, "seed", Borrow::Exclusive);
  const Tensor detections = tensor_from_dlpack(a["detections"], 2);
  std::optional<Tensor> prev;
  // An explicit None and an omitted argument both mean no previous slots. Any other value must be
  // rank 3.
  if (!a.is_none("prev_slots")) prev = tensor_from_dlpack(a["prev_slots"], 3);
  const Seed snapshot = *seed;
  Seed work = snapshot;
  Tensor out = unwrap(stoppable_forward([&] { return self.tracker.process_frame(detections, prev, work); }));
  *seed = work;
  Shape out_shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  return pyb::make_tuple(capsule, make(ProcessFrameCtx{frozen_copy(self.tracker), detections, std::move(prev), snapshot,
                                                       std::move(out_shape)}));
}

pyb::object process_frame_backward(ProcessFrameCtx& self, Args& a) {
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  // The recomputed frame refuses, before anything is drawn, a graph that cannot fit.
  const Tensor det = self.detections.require_grad();
  std::optional<Tensor> prev;
  if (self.prev_slots) prev = leaf3(*self.prev_slots);
  Seed replay = self.snapshot;
  const Tensor out = unwrap_recomputed(recorded_stoppable([&] { return self.tracker.process_frame(det, prev, replay); }), kShapeValidated);
  // Without previous slots, the result is still a pair (detections gradient, None), matching the
  // shape of the two-leaf case.
  if (!prev) return pyb::make_tuple(vjp(out, g, {&det})[0], pyb::none());
  return vjp(out, g, {&det, &*prev});
}

// No context is made here, so no snapshot is kept. The Seed advances by both frames' draws, but
// only when the call succeeds.
pyb::object temporal_match_frames(TemporalSlotAttentionMOTBridge& self, Args& a) {
  auto seed = borrow<Seed>(a, "seed", Borrow::Exclusive);
  const Tensor det_t = tensor_from_dlpack(a["detections_t"], 2);
  const Tensor det_t1 = tensor_from_dlpack(a["detections_t1"], 2);
  Seed work = *seed;
  auto [matches, similarity] = unwrap(stoppable_forward([&] { return self.tracker.forward(det_t, det_t1, work); }));
  *seed = work;
  pyb::list m = int_list(matches);
  return pyb::make_tuple(m, export_tensor(std::move(similarity)));
}

pyb::object temporal_track_sequence(TemporalSlotAttentionMOTBridge& self, Args& a) {
  // The sequence decoding, the Seed handling and the result conversion are left to the shared
  // `slot_track_sequence`.
  return slot_track_sequence(self.tracker, a);
}

pyb::object temporal_load_state_dict(TemporalSlotAttentionMOTBridge& self, Args& a) {
  const TemporalSlotAttentionMOT& t = self.tracker;
  load_checkpoint(self.tracker, a["bytes"],
                  "this tracker is configured for num_slots=" + std::to_string(t.num_slots) +
                      ", slot_dim=" + std::to_string(t.slot_dim),
                  validated_shapes);
  return pyb::none();
}

using SlotBridge = SlotAttentionModuleBridge;
using TemporalBridge = TemporalSlotAttentionMOTBridge;

}  // namespace

// The new Python object owns `tracker` and behaves as one made by the constructor.
pyb::object make_temporal_slot_attention_bridge(TemporalSlotAttentionMOT tracker) {
  return make(TemporalSlotAttentionMOTBridge{std::move(tracker)});
}

// Each bridge and each context class is registered as thread-bound. Each method that loads a
// checkpoint borrows its object exclusively.
void register_slot_attention(pyb::module_& m) {
  Class<SlotAttentionModuleBridge>(
      "SlotAttentionModuleBridge",
      "SlotAttentionModuleBridge(num_slots, slot_dim, input_dim, num_iterations=3, hidden_dim=None, eps=1e-8, "
      "seed_counter=0, seed_key=0)",
      "Slot attention: binds a set of input vectors into num_slots slot vectors by iterative competitive "
      "attention, a GRU update and a residual perceptron. hidden_dim defaults to max(slot_dim, 128).")
      .init<slot_new>()
      .thread_bound()
      .method<slot_forward>(
          "forward($self, inputs, seed)",
          "Runs slot attention on inputs [B, N, input_dim]; consumes (advances) seed for fresh slot-initialisation "
          "noise. Returns (slots [B, num_slots, slot_dim], SlotAttentionModuleCtx). Raises ValueError on a shape "
          "mismatch, leaving seed unchanged.")
      .method<state_dict_method<&SlotBridge::module>>("state_dict($self)", "Serialize parameters to checkpoint bytes.")
      .method<slot_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)",
          "Restores the parameters from checkpoint bytes; rejects a shape mismatch and leaves the object unchanged "
          "on failure.")
      .getter<field<&SlotBridge::module, &SlotAttentionModule::num_slots>>("num_slots", "Number of slots.")
      .getter<field<&SlotBridge::module, &SlotAttentionModule::slot_dim>>("slot_dim", "Slot dimensionality.")
      .add_to(m);
  // This registers the backward context of `forward` under the name `SlotAttentionModuleCtx`.
  add_context<SlotAttentionModuleCtx, slot_ctx_backward>(
      m, "SlotAttentionModuleCtx", "SlotAttentionModuleBridge", "backward($self, grad_output)",
      "Gradient with respect to the inputs; re-draws the same slot-initialisation noise as the saved forward call.");

  Class<TemporalSlotAttentionMOTBridge>(
      "TemporalSlotAttentionMOTBridge",
      "TemporalSlotAttentionMOTBridge(detection_dim, num_slots=8, slot_dim=64, num_iterations=3, "
      "match_threshold=0.3, seed_counter=0, seed_key=0)",
      "Temporal slot-attention multi-object tracker: detections are encoded, bound into slots, carried from frame "
      "to frame through a GRU and matched by the cosine similarity of the slots.")
      .init<temporal_new>()
      .thread_bound()
      .method<temporal_process_frame>(
          "process_frame($self, detections, seed, prev_slots=None)",
          "Slots [1, num_slots, slot_dim] of one frame of detections [N, detection_dim], carried from prev_slots when "
          "given; consumes (advances) seed. Returns (slots, TemporalSlotAttentionMOTProcessFrameCtx).")
      .method<slot_similarity_method<&TemporalSlotAttentionMOTBridge::tracker>>(
          "slot_similarity($self, slots_a, slots_b)",
          "Cosine similarity [K_a, K_b] of two slot sets [1, K_a, D] and [1, K_b, D]; returns (similarity, "
          "TemporalSlotAttentionMOTSimilarityCtx).")
      .method<temporal_match_frames>(
          "match_frames($self, detections_t, detections_t1, seed)",
          "Matches the slots of two frames greedily by cosine similarity; returns (matches, similarity "
          "[num_slots, num_slots]). Advances seed by both frames' draws.")
      .method<temporal_track_sequence>(
          "track_sequence($self, frame_detections, seed)",
          "Tracks slot identities through a list of frames; returns (slot_history, identity_matches, "
          "identity_preservation, per_frame_similarity). Advances seed once per frame.")
      .method<state_dict_method<&TemporalBridge::tracker>>("state_dict($self)",
                                                          "Serialize parameters to checkpoint bytes.")
      .method<temporal_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)",
          "Restores the parameters from checkpoint bytes; rejects a shape mismatch and leaves the object unchanged "
          "on failure.")
      .getter<field<&TemporalBridge::tracker, &TemporalSlotAttentionMOT::num_slots>>("num_slots",
                                                                                    "Number of object slots.")
      .getter<field<&TemporalBridge::tracker, &TemporalSlotAttentionMOT::slot_dim>>("slot_dim", "Slot dimensionality.")
      .getter<field<&TemporalBridge::tracker, &TemporalSlotAttentionMOT::match_threshold>>(
          "match_threshold", "Minimum similarity for a valid identity match.")
      .add_to(m);
  Class<ProcessFrameCtx>("TemporalSlotAttentionMOTProcessFrameCtx", {},
                         "Backward context of one TemporalSlotAttentionMOTBridge.process_frame call.")
      .thread_bound()
      .method<process_frame_backward>(
          "backward($self, grad_output)",
          "Gradients (detections, prev_slots or None); re-draws the same slot-initialisation noise as the saved call.")
      .add_to(m);
  // The similarity context type is the shared template instantiated for the temporal tracker. Its
  // `backward` is the matching template function.
  Class<SlotSimilarityCtx<TemporalSlotAttentionMOT>>("TemporalSlotAttentionMOTSimilarityCtx", {},
                       "Backward context of one TemporalSlotAttentionMOTBridge.slot_similarity call.")
      .thread_bound()
      .method<slot_similarity_backward<TemporalSlotAttentionMOT>>("backward($self, grad_output)",
                                                                  "Gradients (slots_a, slots_b).")
      .add_to(m);
}

}  // namespace velk::py
