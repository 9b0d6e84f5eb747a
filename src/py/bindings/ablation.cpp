// Binding module "ablation": the tracker ablation baselines. PhaseTrackerFrozenBridge (a full
// phase tracker whose band network is frozen) and PhaseTrackerStaticBridge (fixed-frequency
// phase advance) with the static tracker's three backward contexts.
//
// Every method runs without recording a graph. A context keeps a copy of the tracker and the
// detached inputs of its forward call; each `backward` rebuilds gradient leaves over them,
// recomputes the operation and returns the gradients of the inputs only, so it may be called any
// number of times.
#include <string>
#include <utility>
#include <vector>

#include "autodiff/record.hpp"
#include "dynamics/seed.hpp"
#include "py/bindings/phase_tracker.hpp"
#include "py/bindings/slot_attention.hpp"
#include "py/registry.hpp"
#include "py/train_support.hpp"
#include "train/ablation.hpp"

namespace velk::py {

using ad::Shape;
using ad::Tensor;
using train::PhaseTracker;
using train::PhaseTrackerStatic;

namespace {

// ---------------------------------------------------------------- frozen phase tracker

struct PhaseTrackerFrozenBridge {
  // Every method of this bridge forwards to this tracker, which is a train::PhaseTrackerFrozen.
  train::PhaseTrackerFrozen tracker;
};

// The seed is handed first to tracker_config and then to the initialiser, so the initialiser draws
// from whatever state tracker_config leaves it in.
PhaseTrackerFrozenBridge frozen_new(Args& a) {
  Seed seed(0, 0);
  const train::PhaseTrackerConfig config = tracker_config(a, seed);
  // Construction runs inside stoppable_forward, as it does for every bridge in this module.
  return {stoppable_forward([&] { return train::init_frozen_phase_tracker(config, seed); })};
}

// Each read wraps a new clone, so changes made through the returned bridge do not reach this
// tracker, and two reads never share state.
pyb::object frozen_inner(PhaseTrackerFrozenBridge& self) { return make_phase_tracker_bridge(self.tracker.clone()); }

// match_frames and track_sequence go through shared call helpers that take the tracker and the
// whole argument pack.
pyb::object frozen_match_frames(PhaseTrackerFrozenBridge& self, Args& a) { return match_frames_call(self.tracker, a); }
pyb::object frozen_track_sequence(PhaseTrackerFrozenBridge& self, Args& a) {
  return track_sequence_call(self.tracker, a);
}
// The argument pack is unused; the checkpoint covers the tracker alone.
pyb::object frozen_state_dict(PhaseTrackerFrozenBridge& self, Args&) { return state_dict(self.tracker); }
pyb::object frozen_load_state_dict(PhaseTrackerFrozenBridge& self, Args& a) {
  // Reads the "bytes" argument; the method is registered with Borrow::Exclusive below, so no other
  // borrow of the bridge is live while it runs.
  load_tracker_checkpoint(self.tracker, a["bytes"]);
  return pyb::none();
}

// ---------------------------------------------------------------- static phase tracker

struct PhaseTrackerStaticBridge {
  // Wraps a PhaseTrackerStatic, whose encode, evolve and phase_similarity are also exposed through
  // member-pointer method templates.
  PhaseTrackerStatic tracker;
};

PhaseTrackerStaticBridge static_new(Args& a) {
  Seed seed(0, 0);
  const train::PhaseTrackerConfig config = tracker_config(a, seed);
  // Built by the static member initialiser PhaseTrackerStatic::init, not a free init function as
  // with the frozen tracker.
  return {stoppable_forward([&] { return PhaseTrackerStatic::init(config, seed); })};
}

pyb::object static_match_frames(PhaseTrackerStaticBridge& self, Args& a) { return match_frames_call(self.tracker, a); }
pyb::object static_track_sequence(PhaseTrackerStaticBridge& self, Args& a) {
  return track_sequence_call(self.tracker, a);
}
// Uses the same state_dict helper as the other bridges, applied to the static tracker.
pyb::object static_state_dict(PhaseTrackerStaticBridge& self, Args&) { return state_dict(self.tracker); }
pyb::object static_load_state_dict(PhaseTrackerStaticBridge& self, Args& a) {
  // The same checkpoint loader as the frozen bridge, applied to the static tracker.
  load_tracker_checkpoint(self.tracker, a["bytes"]);
  return pyb::none();
}

// ---------------------------------------------------------------- slot attention without GRU

using train::SlotAttentionNoGRU;
using train::TemporalSlotAttentionMOT;
using train::TemporalSlotAttentionMOTConfig;

// Bridge over SlotAttentionNoGRU; its process_frame returns a backward context, unlike the
// phase-tracker bridges here.
struct SlotAttentionNoGRUBridge {
  SlotAttentionNoGRU tracker;
};

// Captured by nogru_process_frame. Its backward replays the forward from these fields alone, so
// the context does not depend on the bridge after it is made.
struct SlotAttentionNoGRUProcessFrameCtx {
  SlotAttentionNoGRU tracker;  // frozen
  Tensor detections;  // detached [N, detection_dim]
  Seed snapshot;      // the Seed's state before the forward call drew anything
  // The shape that grad_output must have in backward.
  Shape out_shape;
};

// The configuration both slot-attention bridges take, validated in the constructor's order.
TemporalSlotAttentionMOTConfig slot_config(Args& a, Seed& seed) {
  // detection_dim is required; the rest fall back to defaults that match the text of
  // VELK_SLOT_ARGS.
  const auto detection_dim = a.get<std::uint64_t>("detection_dim");
  const auto num_slots = a.get_or<std::uint64_t>("num_slots", 8);
  const auto slot_dim = a.get_or<std::uint64_t>("slot_dim", 64);
  const auto num_iterations = a.get_or<std::uint64_t>("num_iterations", 3);
  const double match_threshold = a.get_or<double>("match_threshold", 0.3);
  const auto counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const auto key = a.get_or<std::uint64_t>("seed_key", 0);
  // with_params validates the numeric arguments, and unwrap turns a failure into an error before
  // the seed below is touched.
  const auto config = unwrap(
      TemporalSlotAttentionMOTConfig::with_params(detection_dim, num_slots, slot_dim, num_iterations, match_threshold));
  // This assignment is reached only after the configuration was accepted; the seed comes from
  // seed_counter and seed_key.
  seed = Seed(counter, key);
  return config;
}

// Decode, load into a copy, check the copy's shapes, then commit; "checkpoint shape mismatch: {}".
template <class M>
void load_slot_checkpoint(M& live, pyb::handle obj) {
  // Delegates to load_checkpoint, with validated_shapes as the shape check.
  load_checkpoint(live, obj, "", validated_shapes);
}

// match_frames of both slot bridges; the Seed advances in place.
template <class M, auto Match>
pyb::object slot_match_frames(const M& tracker, Args& a) {
  // The caller's Seed is borrowed exclusively, because it is written back at the end.
  auto seed = borrow<Seed>(a, "seed", Borrow::Exclusive);
  const Tensor det_t = tensor_from_dlpack(a["detections_t"], 2);
  const Tensor det_t1 = tensor_from_dlpack(a["detections_t1"], 2);
  // The forward draws from a copy that is written back only after the call returns, so a failure
  // leaves the caller's seed as it was.
  Seed work = *seed;
  // Match is a member pointer (match_frames or forward) called on the const tracker; both frames
  // draw from the same `work` in turn.
  auto [matches, similarity] = unwrap(stoppable_forward([&] { return (tracker.*Match)(det_t, det_t1, work); }));
  *seed = work;
  // The match indices become a Python int list, and the similarity is exported as a tensor
  // capsule.
  pyb::list m = int_list(matches);
  return pyb::make_tuple(m, export_tensor(std::move(similarity)));
}

// The same construction pattern as the phase-tracker bridges, with the slot configuration instead.
SlotAttentionNoGRUBridge nogru_new(Args& a) {
  Seed seed(0, 0);
  const TemporalSlotAttentionMOTConfig config = slot_config(a, seed);
  return {stoppable_forward([&] { return SlotAttentionNoGRU::init(config, seed); })};
}

pyb::object nogru_process_frame(SlotAttentionNoGRUBridge& self, Args& a) {
  auto seed = borrow<Seed>(a, "seed", Borrow::Exclusive);
  const Tensor detections = tensor_from_dlpack(a["detections"], 2);
  // The seed's state before any draw; the context keeps it so that backward can reproduce the same
  // noise.
  const Seed snapshot = *seed;
  Seed work = snapshot;
  // The forward draws from `work`, which goes back to the caller only after the call succeeds.
  Tensor out = unwrap(stoppable_forward([&] { return self.tracker.process_frame(detections, work); }));
  *seed = work;
  // The shape is read before `out` is moved into the export.
  Shape out_shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  // The context gets its own frozen_copy of the tracker, so a later load_state_dict on the bridge
  // does not change what this context's backward recomputes.
  return pyb::make_tuple(capsule, make(SlotAttentionNoGRUProcessFrameCtx{frozen_copy(self.tracker), detections, snapshot,
                                                                         std::move(out_shape)}));
}

pyb::object nogru_process_frame_backward(SlotAttentionNoGRUProcessFrameCtx& self, Args& a) {
  // grad_output is accepted only in the forward output's shape.
  const Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  // A fresh gradient leaf over the stored detections on every call, so backward can be repeated.
  const Tensor det = self.detections.require_grad();
  // A copy of the snapshot keeps the stored seed unchanged, so each backward replays the same
  // draws.
  Seed replay = self.snapshot;
  // Unlike the forward, this recompute runs under recorded_stoppable, so that vjp has a graph to
  // walk.
  const Tensor out = unwrap(recorded_stoppable([&] { return self.tracker.process_frame(det, replay); }));
  // Only the detections are requested, so the single gradient is element 0.
  return vjp(out, g, {&det})[0];
}

// Instantiates the shared match helper with SlotAttentionNoGRU::match_frames.
pyb::object nogru_match_frames(SlotAttentionNoGRUBridge& self, Args& a) {
  return slot_match_frames<SlotAttentionNoGRU, &SlotAttentionNoGRU::match_frames>(self.tracker, a);
}
// The shared slot track_sequence helper, used by both slot bridges.
pyb::object nogru_track_sequence(SlotAttentionNoGRUBridge& self, Args& a) {
  return slot_track_sequence(self.tracker, a);
}
pyb::object nogru_state_dict(SlotAttentionNoGRUBridge& self, Args&) { return state_dict(self.tracker); }
pyb::object nogru_load_state_dict(SlotAttentionNoGRUBridge& self, Args& a) {
  // The slot loader, which applies validated_shapes, unlike the phase-tracker loader used above.
  load_slot_checkpoint(self.tracker, a["bytes"]);
  return pyb::none();
}

// ---------------------------------------------------------------- frozen slot-attention tracker

struct SlotAttentionFrozenBridge {
  TemporalSlotAttentionMOT tracker;  // every parameter untracked
};

// The configuration and seed handling match nogru_new; the tracker is passed through
// train::freeze_all before it is stored.
SlotAttentionFrozenBridge slot_frozen_new(Args& a) {
  Seed seed(0, 0);
  const TemporalSlotAttentionMOTConfig config = slot_config(a, seed);
  // The seed is consumed by config.init; train::freeze_all is then applied to the result inside
  // this expression.
  return {train::freeze_all(stoppable_forward([&] { return config.init(seed); }))};
}

// Each read wraps a new clone of the frozen tracker.
pyb::object slot_frozen_inner(SlotAttentionFrozenBridge& self) {
  return make_temporal_slot_attention_bridge(self.tracker.clone());
}
pyb::object slot_frozen_match_frames(SlotAttentionFrozenBridge& self, Args& a) {
  // TemporalSlotAttentionMOT::forward serves as the match operation.
  return slot_match_frames<TemporalSlotAttentionMOT, &TemporalSlotAttentionMOT::forward>(self.tracker, a);
}
pyb::object slot_frozen_track_sequence(SlotAttentionFrozenBridge& self, Args& a) {
  // The shared slot track_sequence helper, applied to the frozen tracker.
  return slot_track_sequence(self.tracker, a);
}
pyb::object slot_frozen_state_dict(SlotAttentionFrozenBridge& self, Args&) { return state_dict(self.tracker); }
// A slot checkpoint, loaded with the same shape validation as the NoGRU bridge.
pyb::object slot_frozen_load_state_dict(SlotAttentionFrozenBridge& self, Args& a) {
  load_slot_checkpoint(self.tracker, a["bytes"]);
  return pyb::none();
}

// Signature text joined to a class name by string-literal concatenation below; its defaults must
// stay in step with the get_or defaults in slot_config.
#define VELK_SLOT_ARGS \
    "(detection_dim, num_slots=8, slot_dim=64, num_iterations=3, match_threshold=0.3, seed_counter=0, seed_key=0)"

// Signature text shared by both phase-tracker bridges.
#define VELK_TRACKER_ARGS \
    "(detection_dim, n_delta=4, n_theta=8, n_gamma=16, n_discrete_steps=5, match_threshold=0.3, seed_counter=0, " \
    "seed_key=0)"

}  // namespace

// Every class registered directly here is thread_bound. Each load_state_dict method takes an
// exclusive borrow, while the other methods use the default.
void register_ablation(pyb::module_& m) {
  Class<PhaseTrackerFrozenBridge>(
      "PhaseTrackerFrozenBridge", "PhaseTrackerFrozenBridge" VELK_TRACKER_ARGS,
      "Phase tracker whose band network is frozen: the detection encoders train, the band-network parameters "
      "receive no gradient.")
      .init<frozen_new>()
      .thread_bound()
      .getter<frozen_inner>("inner",
                            "A new PhaseTrackerBridge over a copy of the frozen tracker (a fresh copy on every read).")
      .method<frozen_match_frames>("match_frames($self, detections_t, detections_t1)",
                                   "Matches the detections of two frames; returns (matched column per row of frame t, "
                                   "-1 for none; similarity [N_t, N_t1]).")
      .method<frozen_track_sequence>("track_sequence($self, frame_detections)",
                                     "Tracks a list of frames [N_t, detection_dim]; returns a TrackingResult.")
      .method<frozen_state_dict>("state_dict($self)", "Checkpoint bytes of the tracker.")
      .method<frozen_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the tracker from checkpoint bytes; on failure nothing changes.")
      .add_to(m);
  // Besides the frozen bridge's methods, this one exposes encode, evolve and phase_similarity
  // through templates keyed on the tracker member.
  Class<PhaseTrackerStaticBridge>(
      "PhaseTrackerStaticBridge", "PhaseTrackerStaticBridge" VELK_TRACKER_ARGS,
      "Static phase tracker: the phase tracker's encoder, similarity and matching, with every oscillator advancing "
      "at its band's fixed frequency instead of the band network.")
      .init<static_new>()
      .thread_bound()
      .getter<field<&PhaseTrackerStaticBridge::tracker, &PhaseTrackerStatic::n_osc>>("n_osc", "Total oscillator count.")
      .method<tracker_encode_method<&PhaseTrackerStaticBridge::tracker>>("encode($self, detections)",
                             "Encodes detections [N, detection_dim] into (phase, amplitude, "
                             "PhaseTrackerStaticEncodeCtx), each output [N, n_osc].")
      .method<tracker_evolve_method<&PhaseTrackerStaticBridge::tracker>>("evolve($self, phase, amplitude)",
                             "Advances phase [B, n_osc] by n_discrete_steps fixed-frequency steps; returns (phase, "
                             "amplitude unchanged, PhaseTrackerStaticEvolveCtx).")
      .method<tracker_similarity_method<&PhaseTrackerStaticBridge::tracker>>("phase_similarity($self, phase_a, phase_b)",
                                       "Phase-coherence similarity [N_a, N_b] of two phase sets of equal width; "
                                       "returns (similarity, PhaseTrackerStaticSimilarityCtx).")
      .method<static_match_frames>("match_frames($self, detections_t, detections_t1)",
                                   "Matches the detections of two frames; returns (matched column per row of frame t, "
                                   "-1 for none; similarity [N_t, N_t1]).")
      .method<static_track_sequence>("track_sequence($self, frame_detections)",
                                     "Tracks a list of frames [N_t, detection_dim]; returns a TrackingResult.")
      .method<static_state_dict>("state_dict($self)", "Checkpoint bytes of the tracker.")
      .method<static_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the tracker from checkpoint bytes; on failure nothing changes.")
      .add_to(m);
  // Registers the context classes named in the docstrings of encode, evolve and phase_similarity,
  // prefixed with PhaseTrackerStatic.
  add_tracker_contexts<PhaseTrackerStatic>(m, "PhaseTrackerStatic", "PhaseTrackerStaticBridge");
  // Unlike the phase-tracker bridges, process_frame, match_frames and track_sequence here take a
  // seed argument.
  Class<SlotAttentionNoGRUBridge>(
      "SlotAttentionNoGRUBridge", "SlotAttentionNoGRUBridge" VELK_SLOT_ARGS,
      "Slot attention without the frame-to-frame GRU: slots are drawn afresh for every frame and nothing is "
      "carried between frames.")
      .init<nogru_new>()
      .thread_bound()
      .method<nogru_process_frame>("process_frame($self, detections, seed)",
                                   "Slots [1, num_slots, slot_dim] of one frame from fresh noise; advances seed "
                                   "(unchanged on failure). Returns (slots, SlotAttentionNoGRUProcessFrameCtx).")
      .method<slot_similarity_method<&SlotAttentionNoGRUBridge::tracker>>("slot_similarity($self, slots_a, slots_b)",
                                     "Cosine similarity [K, K'] of slots_a [1, K, D] and slots_b [1, K', D]; returns "
                                     "(similarity, SlotAttentionNoGRUSimilarityCtx).")
      .method<nogru_match_frames>("match_frames($self, detections_t, detections_t1, seed)",
                                  "Matches the slots of two frames; returns (matched column per slot of frame t, -1 "
                                  "for none; similarity [num_slots, num_slots]). Advances seed by both frames' draws.")
      .method<nogru_track_sequence>("track_sequence($self, frame_detections, seed)",
                                    "Tracks a sequence of frames; returns (slot_history, identity_matches, "
                                    "identity_preservation, per_frame_similarity). Advances seed once per frame.")
      .method<nogru_state_dict>("state_dict($self)", "Checkpoint bytes of the tracker.")
      .method<nogru_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the tracker from checkpoint bytes; on failure nothing changes.")
      .add_to(m);
  // Given no constructor signature, so Python obtains it only from process_frame.
  Class<SlotAttentionNoGRUProcessFrameCtx>("SlotAttentionNoGRUProcessFrameCtx", {},
                                           "Backward context of one SlotAttentionNoGRUBridge.process_frame call.")
      .thread_bound()
      .method<nogru_process_frame_backward>("backward($self, grad_output)",
                                            "Gradient with respect to the detections, recomputed with the same noise.")
      .add_to(m);
  // This Python name must match the one given in slot_similarity's docstring above.
  Class<SlotSimilarityCtx<SlotAttentionNoGRU>>("SlotAttentionNoGRUSimilarityCtx", {},
                                         "Backward context of one SlotAttentionNoGRUBridge.slot_similarity call.")
      .thread_bound()
      .method<slot_similarity_backward<SlotAttentionNoGRU>>("backward($self, grad_output)",
                                         "Gradients with respect to slots_a and slots_b.")
      .add_to(m);
  // The same seeded match and track methods as the NoGRU bridge; inner hands out clones for
  // process_frame and slot_similarity.
  Class<SlotAttentionFrozenBridge>(
      "SlotAttentionFrozenBridge", "SlotAttentionFrozenBridge" VELK_SLOT_ARGS,
      "Temporal slot-attention tracker with every parameter frozen: the untrained baseline.")
      .init<slot_frozen_new>()
      .thread_bound()
      .getter<slot_frozen_inner>("inner",
                                 "A fresh [`PyTemporalSlotAttentionMOTBridge`] over a clone of the\n"
                                 "wrapped, fully-frozen tracker \u2014 use for `process_frame`/\n"
                                 "`slot_similarity`.")
      .method<slot_frozen_match_frames>("match_frames($self, detections_t, detections_t1, seed)",
                                        "Matches the slots of two frames; returns (matched column per slot of frame "
                                        "t, -1 for none; similarity [num_slots, num_slots]). Advances seed.")
      .method<slot_frozen_track_sequence>("track_sequence($self, frame_detections, seed)",
                                          "Tracks a sequence of frames; returns (slot_history, identity_matches, "
                                          "identity_preservation, per_frame_similarity). Advances seed.")
      .method<slot_frozen_state_dict>("state_dict($self)", "Checkpoint bytes of the tracker.")
      .method<slot_frozen_load_state_dict, Borrow::Exclusive>(
          "load_state_dict($self, bytes)", "Restores the tracker from checkpoint bytes; on failure nothing changes.")
      .add_to(m);
}

}  // namespace velk::py

