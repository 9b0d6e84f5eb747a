// The phase tracker bridge as other binding modules use it: a bridge around an existing tracker,
// the frame-list conversion and the Python form of a tracking result.
#pragma once
#include <vector>

#include "autodiff/tensor.hpp"
#include "py/core.hpp"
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

}  // namespace velk::py
