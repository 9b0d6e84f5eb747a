// The phase tracker bridge as other binding modules use it: a bridge around an existing tracker,
// the frame-list conversion, the Python form of a tracking result, and the constructor arguments,
// checkpoint load, matching and sequence tracking that the ablation trackers' bridges share.
#pragma once
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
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

// The Python TrackingResult: every phase-history tensor exported once as a capsule (handing over
// the storage it alone holds), the lists moved and the preservation copied.
pyb::object tracking_result_to_py(train::TrackingResult result);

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
  if constexpr (std::is_same_v<M, train::PhaseTracker>) m = unwrap(stoppable_forward([&] { return tracker.forward(t0, t1); }));
  else m = unwrap(stoppable_forward([&] { return tracker.match_frames(t0, t1); }));
  pyb::object sim = export_tensor(std::move(m.similarity));
  return pyb::make_tuple(int_list(m.matches), sim);
}

template <class M>
pyb::object track_sequence_call(const M& tracker, Args& a) {
  const std::vector<ad::Tensor> frames = decode_frame_sequence(a["frame_detections"]);
  train::TrackingResult r = unwrap(stoppable_forward([&] { return tracker.track_sequence(frames); }));
  return tracking_result_to_py(std::move(r));
}

// The three differentiable methods of a phase tracker's bridge (encode, evolve and
// phase_similarity) and their contexts, for the full tracker and the static ablation (M, the
// tracker type). Every method runs without recording a graph and returns its outputs with a
// context that keeps a frozen copy of the tracker and the detached inputs; each `backward` rebuilds
// gradient leaves over them, recomputes the operation and returns the gradients of the inputs
// only (never of the tracker's parameters), so it may be called any number of times.
template <class M>
struct TrackerEncodeCtx {
  M tracker;
  ad::Tensor detections;
  ad::Shape phase_shape, amp_shape;
};
template <class M>
struct TrackerEvolveCtx {
  M tracker;
  ad::Tensor phase, amplitude;
  ad::Shape phase_shape, amp_shape;
};
template <class M>
struct TrackerSimilarityCtx {
  M tracker;
  ad::Tensor phase_a, phase_b;
  ad::Shape out_shape;
};

// encode($self, detections), evolve($self, phase, amplitude), phase_similarity($self, phase_a,
// phase_b) of a bridge whose tracker is the member `Tracker`.
template <auto Tracker>
pyb::object tracker_encode_method(typename MemberOf<decltype(Tracker)>::Class& self, Args& a) {
  const auto& tracker = self.*Tracker;
  const ad::Tensor x = tensor_from_dlpack(a["detections"], 2);
  train::PhaseState out = unwrap(stoppable_forward([&] { return tracker.encode(x); }));
  ad::Shape phase_shape = out.phase.shape(), amp_shape = out.amplitude.shape();
  pyb::object phase = export_tensor(std::move(out.phase));
  pyb::object amp = export_tensor(std::move(out.amplitude));
  using M = std::remove_cvref_t<decltype(tracker)>;
  return pyb::make_tuple(phase, amp,
                         make(TrackerEncodeCtx<M>{frozen_copy(tracker), x, std::move(phase_shape), std::move(amp_shape)}));
}

template <auto Tracker>
pyb::object tracker_evolve_method(typename MemberOf<decltype(Tracker)>::Class& self, Args& a) {
  const auto& tracker = self.*Tracker;
  const ad::Tensor phase = tensor_from_dlpack(a["phase"], 2);
  const ad::Tensor amplitude = tensor_from_dlpack(a["amplitude"], 2);
  train::PhaseState out = unwrap(stoppable_forward([&] { return tracker.evolve(phase, amplitude); }));
  ad::Shape phase_shape = out.phase.shape(), amp_shape = out.amplitude.shape();
  pyb::object p = export_tensor(std::move(out.phase));
  pyb::object am = export_tensor(std::move(out.amplitude));
  using M = std::remove_cvref_t<decltype(tracker)>;
  return pyb::make_tuple(p, am, make(TrackerEvolveCtx<M>{frozen_copy(tracker), phase, amplitude, std::move(phase_shape),
                                                         std::move(amp_shape)}));
}

template <auto Tracker>
pyb::object tracker_similarity_method(typename MemberOf<decltype(Tracker)>::Class& self, Args& a) {
  const auto& tracker = self.*Tracker;
  const ad::Tensor pa = tensor_from_dlpack(a["phase_a"], 2);
  const ad::Tensor pb = tensor_from_dlpack(a["phase_b"], 2);
  ad::Tensor out = unwrap(stoppable_forward([&] { return tracker.phase_similarity(pa, pb); }));
  ad::Shape out_shape = out.shape();
  pyb::object sim = export_tensor(std::move(out));
  using M = std::remove_cvref_t<decltype(tracker)>;
  return pyb::make_tuple(sim, make(TrackerSimilarityCtx<M>{frozen_copy(tracker), pa, pb, std::move(out_shape)}));
}

inline bool all_zero(const ad::Tensor& t) {
  for (double v : t.values())
    if (v != 0.0) return false;
  return true;
}
inline bool all_finite(const ad::Tensor& t) {
  for (double v : t.values())
    if (!std::isfinite(v)) return false;
  return true;
}

template <class M>
pyb::object tracker_encode_backward(TrackerEncodeCtx<M>& self, Args& a) {
  const ad::Tensor gp = plain_tensor_from_dlpack(a["grad_phase"], self.phase_shape);
  const ad::Tensor ga = plain_tensor_from_dlpack(a["grad_amp"], self.amp_shape);
  // The recomputation of encode with its chain rule, written out (no graph to build).
  return export_tensor(stoppable_forward([&] {
    return train::encode_input_gradient(self.tracker.det_to_phase, self.tracker.det_to_amp, self.detections, gp, ga);
  }));
}

template <class M>
pyb::object tracker_evolve_backward(TrackerEvolveCtx<M>& self, Args& a) {
  const ad::Tensor gp = plain_tensor_from_dlpack(a["grad_phase_out"], self.phase_shape);
  const ad::Tensor ga = plain_tensor_from_dlpack(a["grad_amp_out"], self.amp_shape);
  const ad::Tensor phase = self.phase.require_grad();
  const ad::Tensor amplitude = self.amplitude.require_grad();
  // No cotangent on the amplitude (an unused output) and finite inputs: the amplitudes and gates
  // only carry exact zeros back, so the phases alone are recomputed (the amplitude's gradient is
  // zero).
  if (all_zero(ga) && all_finite(phase) && all_finite(amplitude))
    return vjp(dot(unwrap(recorded_stoppable([&] { return self.tracker.evolve_phase(phase); })), gp),
               ad::Tensor::ones({1}), {&phase, &amplitude});
  const train::PhaseState out = unwrap(recorded_stoppable([&] { return self.tracker.evolve(phase, amplitude); }));
  return vjp(ad::add(dot(out.phase, gp), dot(out.amplitude, ga)), ad::Tensor::ones({1}), {&phase, &amplitude});
}

template <class M>
pyb::object tracker_similarity_backward(TrackerSimilarityCtx<M>& self, Args& a) {
  const ad::Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  const ad::Tensor pa = self.phase_a.require_grad();
  const ad::Tensor pb = self.phase_b.require_grad();
  return vjp(unwrap(recorded_stoppable([&] { return self.tracker.phase_similarity(pa, pb); })), g, {&pa, &pb});
}

// Registers the three context classes "{prefix}EncodeCtx", "{prefix}EvolveCtx" and
// "{prefix}SimilarityCtx" of the bridge class `bridge`.
template <class M>
void add_tracker_contexts(pyb::module_& m, const std::string& prefix, const std::string& bridge) {
  Class<TrackerEncodeCtx<M>>(detail::keep(prefix + "EncodeCtx"), {},
                             detail::keep("Backward context of one " + bridge + ".encode call."))
      .thread_bound()
      .template method<tracker_encode_backward<M>>("backward($self, grad_phase, grad_amp)",
                                                   "Gradient with respect to the detections.")
      .add_to(m);
  Class<TrackerEvolveCtx<M>>(detail::keep(prefix + "EvolveCtx"), {},
                             detail::keep("Backward context of one " + bridge + ".evolve call."))
      .thread_bound()
      .template method<tracker_evolve_backward<M>>("backward($self, grad_phase_out, grad_amp_out)",
                                                   "Gradients with respect to the input phase and amplitude.")
      .add_to(m);
  Class<TrackerSimilarityCtx<M>>(detail::keep(prefix + "SimilarityCtx"), {},
                                 detail::keep("Backward context of one " + bridge + ".phase_similarity call."))
      .thread_bound()
      .template method<tracker_similarity_backward<M>>("backward($self, grad_output)",
                                                       "Gradients with respect to phase_a and phase_b.")
      .add_to(m);
}

}  // namespace velk::py
