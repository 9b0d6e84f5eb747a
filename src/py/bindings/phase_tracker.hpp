// The phase tracker bridge as other binding modules use it: a bridge around an existing tracker,
// the frame-list conversion, the Python form of a tracking result, and the constructor arguments,
// checkpoint load, matching and sequence tracking that the ablation trackers' bridges share.
#pragma once
#include <string>
#include <type_traits>
#include <vector>

#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "py/core.hpp"
#include "py/train_support.hpp"
#include "train/phase_tracker.hpp"

namespace velk::py {

// The Python class PhaseTrackerBridge: one tracker, bound to the thread that made the object.
struct PhaseTrackerBridge {
  train::PhaseTracker tracker;
};

// A new PhaseTrackerBridge object owning `tracker` (it behaves as one made by the constructor).
pyb::object make_phase_tracker_bridge(train::PhaseTracker tracker);

// A Python list of frames as constant rank-2 tensors, in order (argument name "frame_detections").
std::vector<ad::Tensor> decode_frame_sequence(pyb::handle frames);

// The Python TrackingResult: every phase-history tensor exported once as a capsule, the lists
// and the preservation copied.
pyb::object tracking_result_to_py(const train::TrackingResult& result);

// The tracker configuration of a phase-tracker bridge's constructor (detection_dim, band sizes,
// n_discrete_steps, match_threshold), validated in that order, and the seed of seed_counter and
// seed_key.
train::PhaseTrackerConfig tracker_config(Args& a, Seed& seed);

// load_state_dict of a phase tracker (or a tracker of the same fields): a load or shape error is
// "checkpoint shape mismatch: this tracker is configured for n_osc={} ({})".
template <class M>
void load_tracker_checkpoint(M& live, pyb::handle obj) {
  load_checkpoint(live, obj, "this tracker is configured for n_osc=" + std::to_string(live.n_osc), validated_shapes);
}

// match_frames and track_sequence of a phase tracker's bridge, without recording a graph.
template <class M>
pyb::object match_frames_call(const M& tracker, Args& a) {
  const ad::Tensor t0 = tensor_from_dlpack(a["detections_t"], 2);
  const ad::Tensor t1 = tensor_from_dlpack(a["detections_t1"], 2);
  train::FrameMatch m;
  {
    ad::NoGrad off;
    if constexpr (std::is_same_v<M, train::PhaseTracker>) m = unwrap(tracker.forward(t0, t1));
    else m = unwrap(tracker.match_frames(t0, t1));
  }
  pyb::object sim = export_tensor(m.similarity);
  return pyb::make_tuple(int_list(m.matches), sim);
}

template <class M>
pyb::object track_sequence_call(const M& tracker, Args& a) {
  const std::vector<ad::Tensor> frames = decode_frame_sequence(a["frame_detections"]);
  train::TrackingResult r;
  {
    ad::NoGrad off;
    r = unwrap(tracker.track_sequence(frames));
  }
  return tracking_result_to_py(r);
}

}  // namespace velk::py
