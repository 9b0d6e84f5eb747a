// Native state of the temporal slot-attention tracker bridge, shared with the binding modules that
// build one around a tracker of their own (the frozen slot-attention baseline).
#pragma once

#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "py/core.hpp"
#include "py/train_support.hpp"
#include "train/slot_attention.hpp"

namespace velk::py {

struct TemporalSlotAttentionMOTBridge {
  velk::train::TemporalSlotAttentionMOT tracker;
};

// A new Python TemporalSlotAttentionMOTBridge owning `tracker` (the class must be registered).
pyb::object make_temporal_slot_attention_bridge(velk::train::TemporalSlotAttentionMOT tracker);

// A saved rank-3 input rebuilt as a fresh gradient leaf: from a kept (detached) tensor, sharing its
// immutable values, or from a shape of three sizes and a copy of the row-major values.
ad::Tensor leaf3(const ad::Tensor& saved);
ad::Tensor leaf3(const ad::Shape& shape, std::span<const double> data);

// slot_similarity($self, slots_a, slots_b) of a slot tracker's bridge whose tracker is the member
// `Tracker`, and its context: the similarity reads no parameters, so the context keeps only the
// detached inputs (M, the tracker type, tells the contexts of the two bridges apart).
template <class M>
struct SlotSimilarityCtx {
  ad::Tensor slots_a, slots_b;  // detached, rank 3
  ad::Shape out_shape;
};

template <auto Tracker>
pyb::object slot_similarity_method(typename MemberOf<decltype(Tracker)>::Class& self, Args& a) {
  const ad::Tensor slots_a = tensor_from_dlpack(a["slots_a"], 3);
  const ad::Tensor slots_b = tensor_from_dlpack(a["slots_b"], 3);
  ad::Tensor out = unwrap(stoppable_forward([&] { return (self.*Tracker).slot_similarity(slots_a, slots_b); }));
  const ad::Shape shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  using M = std::remove_cvref_t<decltype(self.*Tracker)>;
  return pyb::make_tuple(capsule, make(SlotSimilarityCtx<M>{slots_a, slots_b, shape}));
}

template <class M>
pyb::object slot_similarity_backward(SlotSimilarityCtx<M>& self, Args& a) {
  const ad::Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  const ad::Tensor sa = leaf3(self.slots_a);
  const ad::Tensor sb = leaf3(self.slots_b);
  // The similarity reads no parameters: any tracker computes it.
  return vjp(unwrap(recorded_stoppable([&] { return M{}.slot_similarity(sa, sb); })), g, {&sa, &sb});
}

// track_sequence($self, frame_detections, seed) of a slot tracker: the frame list is taken as a
// list, the Seed is borrowed, then the frames are converted in order (so a frame's conversion
// cannot reach the Seed) and tracked with the Seed advancing in place. Returns (slot_history,
// identity_matches, identity_preservation, per_frame_similarity).
template <class M>
pyb::object slot_track_sequence(const M& tracker, Args& a) {
  std::vector<pyb::object> items = frame_items(a["frame_detections"], a.name_of("frame_detections"));
  auto seed = borrow<Seed>(a, "seed", Borrow::Exclusive);
  const std::vector<ad::Tensor> frames = frame_tensors(std::move(items));
  // Its products and element-wise operations ask the interrupt probe; the Seed moves only once
  // the whole sequence is tracked.
  Seed work = *seed;
  velk::train::SequenceTracking r = unwrap(stoppable_forward([&] { return tracker.track_sequence(frames, work); }));
  *seed = work;
  pyb::list history, matches, similarity;
  for (ad::Tensor& s : r.slot_history) history.append(export_tensor(std::move(s)));
  for (const auto& m : r.identity_matches) matches.append(int_list(m));
  for (double s : r.per_frame_similarity) similarity.append(pyb::float_(s));
  return pyb::make_tuple(history, matches, pyb::float_(r.identity_preservation), similarity);
}

}  // namespace velk::py
